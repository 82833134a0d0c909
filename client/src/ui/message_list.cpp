#include "ui/message_list.h"

#include "client_chat/edit_conflict.h"
#include "client_chat/outbox.h"
#include "design/cursor.h"
#include "design/floating_window.h"
#include "design/paint_text.h"
#include "design/theme.h"
#include "ui/message_dialogs.h"
#include "ui/reactions.h"

#include <quorin/text.h>

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>

namespace quorin {

namespace {

constexpr float kAvatarSize = 36.0f;
constexpr float kRowGap = 6.0f;

// From one loaded line's bottom to the next one's top: the row's 6 points
// of space come on top of the item spacing. The list, its scroll target
// and its predicted end all step by it.
float row_step() { return ImGui::GetStyle().ItemSpacing.y + kRowGap; }
constexpr float kNameSize = 16.0f;
constexpr float kTimeSize = 12.0f;
constexpr float kPendingSize = 13.0f;
constexpr float kEmptyTitleSize = 23.0f;
constexpr float kEmptyHintSize = 15.0f;
// The header row is as high as its buttons.
constexpr float kHeaderHeight = kInteractiveHeight;

bool sending_allowed(const ClientApp& app) { return app.link.connected && app.link.account_id.has_value(); }

// A label placed so that its middle meets the middle of a header row.
void centred_label(std::string_view text, float size, Rgba colour, float row_top) {
    set_cursor_screen_pos(ImVec2(ImGui::GetCursorScreenPos().x, row_top + (kHeaderHeight - size) / 2));
    // After SameLine the line keeps the text offset of what stood before (a
    // button's frame padding), which would put the label that much lower.
    ImGui::GetCurrentWindow()->DC.CurrLineTextBaseOffset = 0.0f;
    colored_label(text, size, colour);
}

void centre_next_button(float row_top) {
    set_cursor_screen_pos(ImVec2(ImGui::GetCursorScreenPos().x, row_top + (kHeaderHeight - kInteractiveHeight) / 2));
}

// A link in the hyperlink colour, underlined while hovered, with the hand.
bool link(std::string_view text, float size, Rgba colour) {
    LabelResponse response = colored_label(text, size, colour);
    if (response.hovered) {
        ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
        ImGui::GetWindowDrawList()->AddLine(ImVec2(min.x, max.y - 1), ImVec2(max.x, max.y - 1), to_im_u32(colour), 1.0f);
        ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    }
    return response.clicked;
}

Actions message_header(const ClientApp& app, std::uint64_t channel, const ChatLine& line,
                       std::span<const Reaction> reactions) {
    Actions out;
    const float top = ImGui::GetCursorScreenPos().y;
    const float left = ImGui::GetCursorScreenPos().x;
    const bool own = app.link.account_id && *app.link.account_id == line.user;
    // One row that runs past the edge rather than breaking: the list's wrap
    // width is for the body.
    ImGui::PushTextWrapPos(-1.0f);
    centred_label(line.name, kNameSize, own ? colours::kAccent : colours::kMainText, top);
    ImGui::SameLine();
    centred_label(message_time_text(line.time), kTimeSize, colours::kSecondaryText, top);
    if (sending_allowed(app) && !line.deleted) {
        ImGui::SameLine();
        centre_next_button(top);
        if (auto command = reaction_picker_button(line, reactions))
            out.push_back(actions::SendReaction{std::move(*command)});
    }
    if (line.revision > 0 && !line.deleted) {
        ImGui::SameLine();
        centred_label("изменено", kTimeSize, colours::kSecondaryText, top);
    }
    if (!line.deleted) {
        ImGui::SameLine();
        centre_next_button(top);
        if (ButtonTextScope button_text; ImGui::Button("...##actions")) ImGui::OpenPopup("actions-menu");
        if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", "Действия с сообщением");
        // Kept beside its message while the list scrolls: what it does acts
        // on that message.
        place_popup_under_item("actions-menu");
        if (ImGui::BeginPopup("actions-menu")) {
            MenuChoice choice = message_menu(line, app.link.account_id, app.link.connected);
            if (choice.reply) out.push_back(actions::SetReplyTarget{channel, choice.reply});
            if (choice.dialog) out.push_back(actions::OpenMessageDialog{std::move(*choice.dialog)});
            ImGui::EndPopup();
        }
    }
    ImGui::PopTextWrapPos();
    set_cursor_screen_pos(ImVec2(left, top));
    // The header row's height, its items having been laid out beside each other.
    ImGui::Dummy(ImVec2(1.0f, kHeaderHeight));
    return out;
}

// The body as shown: cut after kShownBodyScalars characters.
std::string_view shown_body(const std::string& body, bool& cut) {
    std::size_t bytes = body.size() > kShownBodyScalars ? prefix_bytes(body, kShownBodyScalars) : body.size();
    cut = bytes < body.size();
    return std::string_view(body).substr(0, bytes);
}

Actions message_content(const ClientApp& app, std::uint64_t channel, const ChatLine& line,
                        std::span<const Reaction> reactions) {
    Actions out = message_header(app, channel, line, reactions);
    if (line.reply_to && !line.deleted) {
        ImGui::PushID("quote");
        if (link(reply_preview_text(app.room.loaded_lines, *line.reply_to), kPendingSize, colours::kAccent))
            out.push_back(actions::OpenQuote{channel, *line.reply_to});
        ImGui::PopID();
    }
    if (line.deleted) {
        colored_label("Сообщение удалено", kBodyTextSize, colours::kSecondaryText, FontFace::oblique);
        return out;
    }
    bool cut = false;
    std::string_view body = shown_body(line.body, cut);
    ImFont* font = font_for_size(kBodyTextSize);
    if (font) ImGui::PushFont(font, kBodyTextSize);
    ImGui::TextUnformatted(body.data(), body.data() + body.size());
    if (cut) ImGui::TextUnformatted("…");
    if (font) ImGui::PopFont();
    if (auto command = show_popup_with(line, reactions, sending_allowed(app)))
        out.push_back(actions::SendReaction{std::move(*command)});
    return out;
}

// What changes a row's height besides its text: the row is measured again
// when this differs from the last measurement.
std::uint32_t line_shape(const ChatLine& line, std::span<const Reaction> reactions, float width, bool allowed) {
    ImGuiID key = ImHashData(&line.room, sizeof line.room);
    key = ImHashData(&line.revision, sizeof line.revision, key);
    key = ImHashData(&width, sizeof width, key);
    key = ImHashData(&allowed, sizeof allowed, key);
    for (const Reaction& r : reactions) {
        key = ImHashData(&r.count, sizeof r.count, key);
        key = ImHashData(&r.mine, sizeof r.mine, key);
        key = ImHashStr(r.emoji.data(), r.emoji.size(), key);
    }
    return key;
}

std::uint32_t entry_shape(const OutboxEntry& entry, const std::string& status, float width) {
    ImGuiID key = ImHashStr(status.data(), status.size());
    key = ImHashData(&width, sizeof width, key);
    const bool attempted = entry.attempted;
    return ImHashData(&attempted, sizeof attempted, key);
}

// Where the rows go: their left edge, the right edge the bodies wrap at, and
// the width a row's measurement depends on.
struct ListGeometry {
    float left = 0;
    float wrap_right = 0;
    float row_width = 0;
    float wrap_local = 0;  // wrap_right in the window's own coordinates
};

ListGeometry list_geometry(float area_width) {
    ListGeometry geometry;
    // Room for the scroll bar, but never narrower than a short line.
    geometry.row_width = std::max(area_width - 14.0f, 100.0f);
    geometry.left = ImGui::GetCursorScreenPos().x;
    geometry.wrap_right = geometry.left + geometry.row_width;
    geometry.wrap_local = geometry.wrap_right - ImGui::GetCurrentWindow()->Pos.x;
    return geometry;
}

// Shown while the server has older lines; clicking asks for the page before
// the first loaded line. Once it went without lines put in front, its room
// stays empty, so the rows do not move up.
constexpr float kOlderButtonGap = 8.0f;

bool older_block_shown(const RoomView& room) { return room.more_history || room.older_button_room; }

Actions older_history_button(const ClientApp& app, std::uint64_t channel) {
    if (!older_block_shown(app.room)) return {};
    if (!app.room.more_history) {
        ButtonTextScope button_text;
        ImGui::Dummy(ImVec2(1.0f, ImGui::GetFrameHeight()));
        add_space(kOlderButtonGap);
        return {};
    }
    Actions actions;
    ImGui::BeginDisabled(!app.link.connected || app.room.older_request.has_value());
    if (ButtonTextScope button_text;
        ImGui::Button(app.room.older_request ? "Загрузка…###older" : "Предыдущие сообщения###older") &&
        !app.room.loaded_lines.empty())
        actions.push_back(actions::RequestOlder{channel, app.room.loaded_lines.front().id});
    ImGui::EndDisabled();
    add_space(kOlderButtonGap);
    return actions;
}

// How far the button (or its room) puts the rows down.
float older_block_height() {
    ButtonTextScope button_text;
    return ImGui::GetFrameHeight() + ImGui::GetStyle().ItemSpacing.y + kOlderButtonGap;
}

// No lines yet: an invitation to write once the channel is loaded, a wait
// note before.
void empty_channel_notice(const RoomView& room, std::uint64_t channel) {
    if (!room.loaded_lines.empty()) return;
    add_space(22.0f);
    // Sentences: in a narrow panel they wrap rather than run past its edge.
    ImGui::PushTextWrapPos(0.0f);
    if (room.loaded_room == channel) {
        colored_label("Здесь пока тихо", kEmptyTitleSize, colours::kAccent);
        colored_label("Напиши первое сообщение в этот канал.", kEmptyHintSize, colours::kSecondaryText);
    } else {
        colored_label("Загрузка переписки…", kEmptyTitleSize, colours::kAccent);
    }
    ImGui::PopTextWrapPos();
}

bool out_of_sight(ImVec2 top, float wrap_right, float height) {
    return height >= 0 && !ImGui::IsRectVisible(top, ImVec2(wrap_right, top.y + height));
}

// Draws one loaded line unless it was measured with the same shape and is
// out of sight: most rows of a long history then cost only a cursor move.
// Leaves the cursor at the row's bottom, on its left edge.
Actions loaded_line_row(const ClientApp& app, RowHeights& heights, const ListGeometry& geometry,
                        std::uint64_t channel, const ChatLine& line, bool allowed) {
    auto found = app.room.loaded_reactions.find(line.id);
    std::span<const Reaction> reactions;
    if (found != app.room.loaded_reactions.end()) reactions = found->second;
    const ImVec2 top = ImGui::GetCursorScreenPos();
    const std::uint32_t shape = line_shape(line, reactions, geometry.row_width, allowed);
    const float known = heights.line(line.id, shape).value_or(-1.0f);
    if (out_of_sight(top, geometry.wrap_right, known)) {
        set_cursor_screen_pos(ImVec2(geometry.left, top.y + known));
        return {};
    }
    push_message_id(line.id);
    Actions out = message_row(app, channel, line, reactions);
    ImGui::PopID();
    ImGui::PopID();
    const float height = std::max(ImGui::GetItemRectMax().y, top.y + kAvatarSize) - top.y;
    heights.keep_line(line.id, shape, height);
    set_cursor_screen_pos(ImVec2(geometry.left, top.y + height));
    return out;
}

// The reading position is the first row reaching into the view and the last
// row starting above its bottom.
void note_reading_position(actions::KeepReadingPosition& position, std::int64_t id, float top, float bottom,
                           float visible_top, float visible_bottom) {
    if (!position.anchor && bottom > visible_top) position.anchor = ScrollPoint{id, top - visible_top};
    if (position.anchor && top < visible_bottom) position.last_visible = id;
}

// Where the list must stand for the scroll target to show at its offset,
// from the heights measured in earlier passes: set before the list is
// drawn, the frame that changed the lines above the target already shows
// the rows where they stay (the toolkit moves a list only on the frame
// after it is asked to). None while a row above it has no height for its
// present shape yet, such as older lines just put in front.
std::optional<float> target_scroll_y(const ClientApp& app, const RowHeights& heights, float area_width) {
    const std::optional<ScrollPoint>& target = app.room.scroll_target;
    if (!target) return std::nullopt;
    std::optional<float> y = heights.list_top();
    if (!y) return std::nullopt;
    if (older_block_shown(app.room)) *y += older_block_height();
    const float row_width = std::max(area_width - 14.0f, 100.0f);
    const bool allowed = sending_allowed(app);
    for (const ChatLine& line : app.room.loaded_lines) {
        if (line.id == target->message_id) return std::max(0.0f, *y - target->offset);
        auto found = app.room.loaded_reactions.find(line.id);
        std::span<const Reaction> reactions;
        if (found != app.room.loaded_reactions.end()) reactions = found->second;
        const std::optional<float> height = heights.known_line(line.id, line_shape(line, reactions, row_width, allowed));
        if (!height) return std::nullopt;
        *y += *height + row_step();
    }
    return std::nullopt;
}

// The loaded lines, noting the reading position and scrolling the row that
// was kept before older lines came in back to where it was.
Actions loaded_rows(const ClientApp& app, RowHeights& heights, const ListGeometry& geometry, std::uint64_t channel,
                    actions::KeepReadingPosition& position) {
    const std::optional<ScrollPoint>& target = position.reached_target;
    const ImGuiWindow* window = ImGui::GetCurrentWindow();
    const float visible_top = ImGui::GetWindowPos().y;
    const float visible_bottom = visible_top + ImGui::GetWindowHeight();
    const bool allowed = sending_allowed(app);
    Actions out;
    ImGui::PushTextWrapPos(geometry.wrap_local);
    for (const ChatLine& line : app.room.loaded_lines) {
        const ImVec2 top = ImGui::GetCursorScreenPos();
        append(out, loaded_line_row(app, heights, geometry, channel, line, allowed));
        const float bottom = ImGui::GetCursorScreenPos().y;
        note_reading_position(position, line.id, top.y, bottom, visible_top, visible_bottom);
        if (target && target->message_id == line.id)
            ImGui::SetScrollFromPosY(top.y - window->Pos.y - target->offset, 0.0f);
        set_cursor_screen_pos(ImVec2(geometry.left, bottom + row_step()));
    }
    ImGui::PopTextWrapPos();
    return out;
}

// Newer lines were dropped and the reader has come down to the last one
// left: they come again, page by page.
bool newest_page_wanted(const ClientApp& app, const actions::KeepReadingPosition& position) {
    return app.room.newer_missing && !app.room.newest_request && !app.room.newer_request && !position.reached_target &&
           sending_allowed(app) && position.last_visible && *position.last_visible == app.room.loaded_lines.back().id;
}

// One pending entry: its quote, its text, its status and buttons; skipped
// like a loaded line when measured and out of sight. Leaves the cursor at
// its bottom, on the list's left edge.
Actions pending_entry_row(const ClientApp& app, RowHeights& heights, const ListGeometry& geometry,
                          const OutboxEntry& entry, int index) {
    const std::string status = outbox_status_text(app.store, entry);
    const ImVec2 top = ImGui::GetCursorScreenPos();
    const std::uint32_t shape = entry_shape(entry, status, geometry.row_width);
    const float known = heights.entry(entry.nonce, shape).value_or(-1.0f);
    if (out_of_sight(top, geometry.wrap_right, known)) {
        set_cursor_screen_pos(ImVec2(geometry.left, top.y + known));
        return {};
    }
    ImGui::PushID(index);
    ImGui::BeginGroup();
    spaced_separator();
    if (entry.reply_to)
        colored_label(reply_preview_text(app.room.loaded_lines, *entry.reply_to), kPendingSize, colours::kSecondaryText);
    ImGui::PushTextWrapPos(geometry.wrap_local);
    const std::string_view body = entry.body;
    ImGui::TextUnformatted(body.data(), body.data() + body.size());
    ImGui::PopTextWrapPos();
    Actions out = outbox_actions(status, entry, is_post_overdue(app.store, entry.nonce));
    ImGui::EndGroup();
    ImGui::PopID();
    const float height = ImGui::GetItemRectMax().y - top.y;
    heights.keep_entry(entry.nonce, shape, height);
    set_cursor_screen_pos(ImVec2(geometry.left, top.y + height));
    return out;
}

// The user's entries of this channel still in the outbox, below the loaded
// lines: they are not part of the history until the server confirms them.
Actions pending_rows(const ClientApp& app, RowHeights& heights, const ListGeometry& geometry,
                     std::uint64_t channel) {
    Actions out;
    int index = 0;
    for (const OutboxEntry& entry : app.store.outbox) {
        ++index;
        if (entry.room != channel) continue;
        append(out, pending_entry_row(app, heights, geometry, entry, index));
        const float bottom = ImGui::GetCursorScreenPos().y;
        set_cursor_screen_pos(ImVec2(geometry.left, bottom + ImGui::GetStyle().ItemSpacing.y));
    }
    return out;
}

// The rows' own extent as the list lays them out: each loaded line's
// height and the gap after it, each pending entry's height and the spacing
// after it. None while a row is not measured at its present shape.
std::optional<float> rows_extent(const ClientApp& app, RowHeights& heights, std::uint64_t channel, float row_width) {
    const bool allowed = sending_allowed(app);
    float extent = 0;
    for (const ChatLine& line : app.room.loaded_lines) {
        auto found = app.room.loaded_reactions.find(line.id);
        std::span<const Reaction> reactions;
        if (found != app.room.loaded_reactions.end()) reactions = found->second;
        const std::optional<float> height = heights.line(line.id, line_shape(line, reactions, row_width, allowed));
        if (!height) return std::nullopt;
        extent += *height + row_step();
    }
    for (const OutboxEntry& entry : app.store.outbox) {
        if (entry.room != channel) continue;
        const std::optional<float> height =
            heights.entry(entry.nonce, entry_shape(entry, outbox_status_text(app.store, entry), row_width));
        if (!height) return std::nullopt;
        extent += *height + ImGui::GetStyle().ItemSpacing.y;
    }
    return extent;
}

// Measures the rows not yet measured at their present shape where nothing
// shows: in a child one point high and as wide as the list's rows, below
// its clip, so that no item draws.
void measure_new_rows(const ClientApp& app, RowHeights& heights, std::uint64_t channel, float list_width,
                      float area_width) {
    const ImVec2 at = ImGui::GetCursorScreenPos();
    constexpr ImGuiWindowFlags kUnseen = ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoScrollbar |
                                         ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NoInputs |
                                         ImGuiWindowFlags_NoNav;
    if (ImGui::BeginChild("measure", ImVec2(list_width, 1.0f), ImGuiChildFlags_None, kUnseen)) {
        const ListGeometry geometry = list_geometry(area_width);
        const ImVec2 below(geometry.left, ImGui::GetWindowPos().y + 64.0f);
        const bool allowed = sending_allowed(app);
        ImGui::PushTextWrapPos(geometry.wrap_local);
        for (const ChatLine& line : app.room.loaded_lines) {
            set_cursor_screen_pos(below);
            (void)loaded_line_row(app, heights, geometry, channel, line, allowed);
        }
        ImGui::PopTextWrapPos();
        int index = 0;
        for (const OutboxEntry& entry : app.store.outbox) {
            ++index;
            if (entry.room != channel) continue;
            set_cursor_screen_pos(below);
            (void)pending_entry_row(app, heights, geometry, entry, index);
        }
    }
    ImGui::EndChild();
    ImGui::SetCursorScreenPos(at);
}

// The list's scroll area as the last frame left it; none before it was
// first drawn. Called where the list is about to be drawn.
const ImGuiWindow* list_window() {
    const ImGuiWindow* parent = ImGui::GetCurrentWindow();
    const ImGuiID id = ImGui::GetID("messages");
    char name[512];
    ImFormatString(name, sizeof name, "%s/%s_%08X", parent->Name, "messages", id);
    return ImGui::FindWindowByName(name);
}

// Where the list must stand for the scroll target, measuring first the rows
// above it that have no height yet (an older page just put in front): else
// the frame that takes the page would show the list where it stood, its new
// first rows and the button in sight, and move to the reader's row only on
// the frame after.
std::optional<float> target_scroll_y_measured(const ClientApp& app, RowHeights& heights, std::uint64_t channel,
                                              ImVec2 size) {
    if (!app.room.scroll_target) return std::nullopt;
    if (const std::optional<float> y = target_scroll_y(app, heights, size.x)) return y;
    const ImGuiWindow* list = list_window();
    if (!list) return std::nullopt;
    measure_new_rows(app, heights, channel, size.x - list->ScrollbarSizes.x, size.x);
    return target_scroll_y(app, heights, size.x);
}

// For a reader at the end of the list (as the last frame left it, with no
// scroll asked for since): the list's content height with this frame's
// rows, its new rows measured first. The list then opens at its new end,
// so that a new line shows in the frame that brings it. None otherwise.
std::optional<float> followed_end(const ClientApp& app, RowHeights& heights, std::uint64_t channel, ImVec2 size) {
    // With newer lines missing, the list's end is not the channel's: the
    // pages that fill the gap keep the reader's row instead.
    if (app.room.scroll_target || app.room.newer_missing || app.room.newer_request || app.room.newest_request ||
        !heights.rows_top())
        return std::nullopt;
    const ImGuiWindow* list = list_window();
    if (!list) return std::nullopt;
    // At the end with no scroll asked for since, or with only the list's
    // own request for its end.
    const bool stayed = list->ScrollTarget.y == FLT_MAX && list->Scroll.y >= list->ScrollMax.y - 1.0f;
    if (!stayed && list->ScrollTarget.y != heights.end_asked()) return std::nullopt;
    const float row_width = std::max(size.x - 14.0f, 100.0f);
    if (!rows_extent(app, heights, channel, row_width))
        measure_new_rows(app, heights, channel, size.x - list->ScrollbarSizes.x, size.x);
    const std::optional<float> extent = rows_extent(app, heights, channel, row_width);
    if (!extent) return std::nullopt;
    return std::floor(*heights.rows_top() + *extent);
}

}  // namespace

std::string message_time_text(std::int64_t unix_seconds) {
    if (unix_seconds < std::numeric_limits<std::time_t>::min() || unix_seconds > std::numeric_limits<std::time_t>::max())
        return {};
    std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm local{};
    if (!localtime_r(&t, &local)) return {};
    char text[64];
    std::size_t n = std::strftime(text, sizeof text, "%d.%m.%Y · %H:%M", &local);
    if (n == 0) return {};
    return std::string(text, n);
}

std::string outbox_status_text(const ChatStore& store, const OutboxEntry& entry) {
    if (entry.error) return "Не отправлено · " + *entry.error;
    if (is_post_overdue(store, entry.nonce)) return "Подтверждение пока не получено";
    if (store.in_flight.contains(entry.nonce)) return "Отправляется…";
    return "В очереди";
}

void push_message_id(std::int64_t id) {
    const auto bits = static_cast<std::uint64_t>(id);
    ImGui::PushID(static_cast<int>(static_cast<std::uint32_t>(bits >> 32)));
    ImGui::PushID(static_cast<int>(static_cast<std::uint32_t>(bits)));
}

Actions message_row(const ClientApp& app, std::uint64_t channel, const ChatLine& line,
                    std::span<const Reaction> reactions) {
    const ImVec2 top = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(kAvatarSize, kAvatarSize));
    // Painted shapes are not clipped away like items: rows out of sight
    // (measured once) would fill the draw list's 16-bit vertex range.
    if (ImGui::IsItemVisible())
        paint_avatar(ImGui::GetWindowDrawList(), ImVec2(top.x + kAvatarSize / 2, top.y + kAvatarSize / 2), line.user,
                 line.name, kAvatarSize);
    ImGui::SameLine();
    ImGui::BeginGroup();
    Actions out = message_content(app, channel, line, reactions);
    ImGui::EndGroup();
    return out;
}

Actions outbox_actions(const std::string& status, const OutboxEntry& entry, bool overdue) {
    Actions out;
    const bool retry = entry.error || overdue, cancel = !entry.attempted || entry.error;
    // With buttons, the status stands in the middle of their height.
    const ImVec2 top = ImGui::GetCursorScreenPos();
    if (retry || cancel) set_cursor_screen_pos(ImVec2(top.x, top.y + (kInteractiveHeight - kPendingSize) / 2));
    colored_label(status, kPendingSize, colours::kSecondaryText);
    auto beside = [&] {
        ImGui::SameLine();
        set_cursor_screen_pos(ImVec2(ImGui::GetCursorScreenPos().x, top.y));
    };
    if (retry) {
        beside();
        ButtonTextScope button_text;
        if (ImGui::Button("Повторить")) out.push_back(actions::RetryPost{entry.room, entry.nonce});
    }
    if (cancel) {
        beside();
        ButtonTextScope button_text;
        if (ImGui::Button("Отменить")) out.push_back(actions::CancelPost{entry.room, entry.nonce});
    }
    return out;
}

Actions message_list(const ClientApp& app, RowHeights& heights, std::uint64_t channel, float area_width,
                     std::optional<bool> at_end) {
    heights.begin_pass();
    const ImGuiWindow* window = ImGui::GetCurrentWindow();
    heights.keep_list_top(ImGui::GetCursorScreenPos().y - window->Pos.y + window->Scroll.y);
    const ListGeometry geometry = list_geometry(area_width);
    Actions actions = older_history_button(app, channel);
    empty_channel_notice(app.room, channel);
    actions::KeepReadingPosition position;
    position.reached_target = app.room.scroll_target;
    position.at_end = at_end;
    append(actions, loaded_rows(app, heights, geometry, channel, position));
    if (newest_page_wanted(app, position)) actions.push_back(actions::RequestNewest{channel});
    actions.push_back(std::move(position));
    append(actions, pending_rows(app, heights, geometry, channel));
    heights.end_pass();
    return actions;
}

Actions message_scroll(const ClientApp& app, RowHeights& heights, std::uint64_t channel, ImVec2 size,
                       const Repainter& repaint) {
    Actions actions;
    ImGui::PushID(static_cast<int>(static_cast<std::uint32_t>(channel >> 32)));
    ImGui::PushID(static_cast<int>(static_cast<std::uint32_t>(channel)));
    if (const std::optional<float> y = target_scroll_y_measured(app, heights, channel, size)) {
        // Rows put above the target make the list longer than the toolkit
        // knows yet: it would hold the scroll within the old height.
        const std::optional<float> extent = rows_extent(app, heights, channel, std::max(size.x - 14.0f, 100.0f));
        if (extent && heights.rows_top())
            ImGui::SetNextWindowContentSize(ImVec2(0.0f, std::floor(*heights.rows_top() + *extent)));
        ImGui::SetNextWindowScroll(ImVec2(-1.0f, *y));
    }
    const std::optional<float> end = followed_end(app, heights, channel, size);
    if (end) {
        ImGui::SetNextWindowContentSize(ImVec2(0.0f, *end));
        ImGui::SetNextWindowScroll(ImVec2(-1.0f, *end));
    }
    if (ImGui::BeginChild("messages", size, false)) {
        const bool at_end = ImGui::GetScrollY() >= ImGui::GetScrollMaxY() - 1.0f;
        const bool had_target = app.room.scroll_target.has_value();
        actions = message_list(app, heights, channel, size.x, at_end);
        ImGui::Dummy(ImVec2(0, 0));
        ImGuiWindow* window = ImGui::GetCurrentWindow();
        const float content_height = std::floor(window->DC.CursorMaxPos.y - window->DC.CursorStartPos.y);
        // Opened at its predicted end, the list is where it belongs unless
        // the prediction missed.
        const bool grew_or_shrank = std::abs(content_height - window->ContentSize.y) >= 1.0f;
        heights.keep_end_asked(std::nullopt);
        if (at_end && !had_target && grew_or_shrank) {
            ImGui::SetScrollHereY(1.0f);
            heights.keep_end_asked(window->ScrollTarget.y);
        }
        // Otherwise the toolkit moves the view on the next frame: draw it
        // now rather than at the next refresh, so the reader does not see
        // this frame's shifted rows for long.
        if (had_target || (at_end && grew_or_shrank)) repaint.request();
        if (!end || grew_or_shrank) {
            const std::optional<float> extent = rows_extent(app, heights, channel, std::max(size.x - 14.0f, 100.0f));
            heights.keep_rows_top(extent ? std::optional<float>(content_height - *extent) : std::nullopt);
        }
    }
    ImGui::EndChild();
    ImGui::PopID();
    ImGui::PopID();
    return actions;
}

}  // namespace quorin
