/*
 * Draws the central panel each frame and gathers what the user did there as Actions for the frame
 * to apply. central_panel draws the header from room_title and channel_header, then the status
 * banner, then a body chosen by the selection's kind: the voice room frame in a child area, the
 * game table, or the text channel body. The text channel body puts the message list above a
 * composer pinned to the bottom and orders the list's reply and quote requests around the
 * composer's actions. It also draws or closes the quoted view and the message dialog, depending on
 * whether they belong to the open channel.
 */
#include "ui/central_panel.h"

#include "design/cursor.h"
#include "design/one_line.h"
#include "design/theme.h"
#include "ui/channels_panel.h"
#include "ui/composer.h"
#include "ui/floating_windows.h"
#include "ui/game_table.h"
#include "ui/message_dialogs.h"
#include "ui/message_list.h"
#include "ui/notices.h"
#include "ui/search_window.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <utility>

namespace quorin {

namespace {

constexpr float kCaptionSize = 13.0f;
constexpr float kTitleSize = 28.0f;

// True when some entry of the channel list has this id, so a view of a channel that has left the
// list is not kept.
bool listed(const ClientApp& app, std::uint64_t channel) {
    const auto& channels = app.channel_panel.channels;
    return std::any_of(channels.begin(), channels.end(), [&](const TextChannel& c) { return c.id == channel; });
}

bool is_reply_or_quote(const Action& action) {
    return std::holds_alternative<actions::SetReplyTarget>(action) || std::holds_alternative<actions::OpenQuote>(action);
}

Actions text_channel_body(const ClientApp& app, ChatWidgets& widgets, std::uint64_t channel, bool refocus,
                          const Repainter& repaint) {
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    const ImVec2 at = ImGui::GetCursorScreenPos();
    std::optional<std::int64_t> target;
    if (auto found = app.store.draft_replies.find(channel); found != app.store.draft_replies.end())
        target = found->second;
    // A reply target makes the composer taller, so the list is shortened to match.
    const float composer_height = target ? 100.0f : 72.0f;
    // The list gets what the composer and a 12-point gap leave, but never less than 1 point. For
    // example, 600 points available with no target gives 600 - 72 - 12 = 516.
    const ImVec2 list_size(avail.x, std::max(avail.y - composer_height - 12.0f, 1.0f));

    Actions out = message_scroll(app, widgets.row_heights, channel, list_size, repaint);
    // The reply and quote requests go after the composer's actions, except
    // a new reply target: that goes just before them, and the composer
    // shows it in this frame already with the focus in its field.
    auto requests =
        std::stable_partition(out.begin(), out.end(), [](const Action& a) { return !is_reply_or_quote(a); });
    // After the stable partition, every reply or quote request sits at the end in its original
    // order, and it is moved out here.
    Actions later(std::make_move_iterator(requests), std::make_move_iterator(out.end()));
    out.erase(requests, out.end());
    bool focus = refocus;
    for (auto it = later.begin(); it != later.end();) {
        if (auto* reply = std::get_if<actions::SetReplyTarget>(&*it)) {
            target = reply->target;
            // Only a target that is set takes the focus; a cleared target leaves the focus as
            // refocus had it.
            focus = focus || reply->target.has_value();
            out.push_back(std::move(*it));
            it = later.erase(it);
        } else {
            ++it;
        }
    }

    // The composer is placed from the region's bottom edge, not from where the list ended, so it
    // stays pinned to the bottom however tall the list's contents are.
    set_cursor_screen_pos(ImVec2(at.x, at.y + avail.y - composer_height));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    if (ImGui::BeginChild("composer-area", ImVec2(avail.x, composer_height), false, ImGuiWindowFlags_NoScrollbar))
        append(out, composer_panel(app, channel, target, focus));
    ImGui::EndChild();
    ImGui::PopStyleVar();
    // The remaining quote requests follow the composer's actions.
    append(out, std::move(later));

    // The quoted message, while its channel is the open one.
    if (app.room.editor_line && app.room.editor_line->room == channel && listed(app, channel)) {
        // The view is drawn only for the open, listed channel, and it reports its closing through
        // CloseQuotedView.
        if (show_quoted_view(*app.room.editor_line)) out.push_back(actions::CloseQuotedView{});
    }
    // The message dialog; dropped when its channel is not the open one.
    if (app.room.message_action) {
        // A dialog whose channel is not the open one, or whose channel has left the list, is
        // closed rather than drawn.
        if (app.room.message_action->base.room != channel || !listed(app, channel)) {
            out.push_back(actions::CloseMessageDialog{});
        } else {
            append(out, show_fixed_id_area(*app.room.message_action, widgets.message_edit, sending_allowed(app)));
        }
    }
    return out;
}

}  // namespace

// Both conditions are needed: a connection without an account id does not allow sending.
bool sending_allowed(const ClientApp& app) { return app.link.connected && app.link.account_id.has_value(); }

RoomTitle room_title(const ClientApp& app) {
    const RoomSelection& room = app.room_selection;
    switch (room.kind) {
    case RoomKind::VoiceRoom:
        // Room 0 has its own name; every other value shows the second name.
        return {"Голосовая комната", room.value == 0 ? "Гостиная" : "За игрой"};
    case RoomKind::GameRoom:
        return {"Игротека", "Четыре в ряд"};
    case RoomKind::TextChannel:
        break;
    }
    const auto& channels = app.channel_panel.channels;
    auto found = std::find_if(channels.begin(), channels.end(), [&](const TextChannel& c) { return c.id == room.value; });
    // A selected id that is missing from the list shows "…" in place of the name.
    return {"Текстовый канал", "# " + (found == channels.end() ? std::string("…") : found->name)};
}

void channel_title(std::string_view caption, std::string_view title) {
    ImGui::BeginGroup();
    colored_label(caption, kCaptionSize, colours::kSecondaryText);
    title_label(title, kTitleSize);
    ImGui::EndGroup();
}

Actions channel_header(std::string_view caption, std::string_view title, const ClientApp& app,
                       std::string& search_query, Clock::time_point now, const Repainter& repaint) {
    const float top = ImGui::GetCursorPosY();
    const RoomSelection& room = app.room_selection;
    const auto& channels = app.channel_panel.channels;
    auto found = channels.end();
    // The channel is looked up only for a text channel while sending is allowed; in every other
    // case found stays at end, so no search button is drawn.
    if (room.kind == RoomKind::TextChannel && sending_allowed(app))
        found = std::find_if(channels.begin(), channels.end(), [&](const TextChannel& c) { return c.id == room.value; });
    // The server's name is cut to the row, leaving room for "Поиск": drawn
    // whole, a huge name costs its full length in vertices every frame.
    float room_left = ImGui::GetContentRegionAvail().x;
    if (found != channels.end())
        room_left -= ImGui::CalcTextSize("Поиск").x + 2 * ImGui::GetStyle().FramePadding.x + ImGui::GetStyle().ItemSpacing.x;
    channel_title(caption, fit_one_line(title, kTitleSize, std::max(room_left, 0.0f)));
    const float title_height = ImGui::GetItemRectSize().y;
    // Without a button, the cursor stays where the group left it.
    if (found == channels.end()) return {};
    // The button sits on the title group's vertical centre.
    ImGui::SameLine();
    // For example, a title 50 points high and a frame 24 points high put the button 13 points
    // below the top.
    set_cursor_pos_y(top + std::max((title_height - ImGui::GetFrameHeight()) / 2, 0.0f));
    Actions out = search_button(app.search, search_query, found->id, found->name,
                                SearchFrame{now, &repaint,
                                            chat_floating_place(app.panel_layout, ImGui::GetIO().DisplaySize)});
    // Back under the taller of the two.
    set_cursor_pos_y(std::max(ImGui::GetCursorPosY(), top + title_height + ImGui::GetStyle().ItemSpacing.y));
    return out;
}

Actions central_panel(const ClientApp& app, ChatWidgets& widgets, Clock::time_point now, const Repainter& repaint) {
    follow_message_dialog(app.room.message_action, widgets.message_edit);
    RoomTitle title = room_title(app);
    Actions out = channel_header(title.caption, title.title, app, widgets.search_query, now, repaint);
    add_space(2);
    spaced_separator();
    // The banner returns true when the user dismisses it, and that becomes ClearStatus.
    if (app.link.status_text && notice_banner(*app.link.status_text, app.link.status_is_login_error))
        out.push_back(actions::ClearStatus{});
    const RoomSelection room = app.room_selection;
    switch (room.kind) {
    case RoomKind::VoiceRoom:
        // EndChild follows whether or not BeginChild returned true, as ImGui requires.
        if (ImGui::BeginChild("voice-room", ImVec2(0, 0))) append(out, voice_room_frame(app, room.value, repaint));
        ImGui::EndChild();
        break;
    case RoomKind::GameRoom:
        append(out, game_table(app.game_state, app.members, app.link.account_id));
        break;
    case RoomKind::TextChannel:
        // composer_refocus is passed on every frame; clearing it is left to the frame.
        append(out, text_channel_body(app, widgets, room.value, app.window.composer_refocus, repaint));
        break;
    }
    return out;
}

}  // namespace quorin
