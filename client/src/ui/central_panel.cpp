#include "ui/central_panel.h"

#include "design/theme.h"
#include "ui/apply_action.h"
#include "ui/composer.h"
#include "ui/message_dialogs.h"
#include "ui/message_list.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>

namespace quorin {

namespace {

constexpr float kCaptionSize = 13.0f;
constexpr float kTitleSize = 28.0f;
constexpr float kBannerTextSize = 14.0f;

bool listed(const ClientApp& app, std::uint64_t channel) {
    const auto& channels = app.channel_panel.channels;
    return std::any_of(channels.begin(), channels.end(), [&](const TextChannel& c) { return c.id == channel; });
}

// None of the text channel's actions needs the core's ports.
const CorePorts& no_ports() {
    static const CorePorts* ports = new CorePorts();
    return *ports;
}

bool is_reply_or_quote(const Action& action) {
    return std::holds_alternative<actions::SetReplyTarget>(action) || std::holds_alternative<actions::OpenQuote>(action);
}

void text_channel_body(ClientApp& app, std::uint64_t channel) {
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    const ImVec2 at = ImGui::GetCursorScreenPos();
    std::optional<std::int64_t> target;
    if (auto found = app.store.draft_replies.find(channel); found != app.store.draft_replies.end())
        target = found->second;
    const float composer_height = target ? 100.0f : 72.0f;
    const ImVec2 list_size(avail.x, std::max(avail.y - composer_height - 12.0f, 1.0f));

    Actions from_list = message_scroll(app, channel, list_size);
    // The reply and quote requests wait until both areas are drawn; the
    // reply goes just before the composer so that the focus follows it.
    auto requests = std::stable_partition(from_list.begin(), from_list.end(),
                                          [](const Action& a) { return !is_reply_or_quote(a); });
    Actions later(std::make_move_iterator(requests), std::make_move_iterator(from_list.end()));
    from_list.erase(requests, from_list.end());
    apply_actions(app, no_ports(), std::move(from_list));
    bool focus = false;
    for (auto it = later.begin(); it != later.end();) {
        if (auto* reply = std::get_if<actions::SetReplyTarget>(&*it)) {
            const std::int64_t wanted = *reply->target;
            apply_action(app, no_ports(), std::move(*it));
            auto set = app.store.draft_replies.find(channel);
            focus = set != app.store.draft_replies.end() && set->second == wanted;
            it = later.erase(it);
        } else {
            ++it;
        }
    }

    ImGui::SetCursorScreenPos(ImVec2(at.x, at.y + avail.y - composer_height));
    Actions from_composer;
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    if (ImGui::BeginChild("composer-area", ImVec2(avail.x, composer_height), false, ImGuiWindowFlags_NoScrollbar))
        from_composer = composer_panel(app, channel, target, focus);
    ImGui::EndChild();
    ImGui::PopStyleVar();
    apply_actions(app, no_ports(), std::move(from_composer));
    apply_actions(app, no_ports(), std::move(later));

    // 6. The quoted message of the open channel.
    if (app.editor_line && app.editor_line->room == channel && listed(app, channel)) {
        if (show_quoted_view(*app.editor_line)) apply_action(app, no_ports(), actions::CloseQuotedView{});
    }
    // 7. The message dialog; dropped when its channel is not the open one.
    if (app.message_action) {
        if (app.message_action->base.room != channel || !listed(app, channel)) {
            app.message_action.reset();
        } else {
            DialogOutcome outcome = show_fixed_id_area(*app.message_action, sending_allowed(app));
            if (outcome.close) apply_action(app, no_ports(), actions::CloseMessageDialog{});
            if (outcome.command) apply_action(app, no_ports(), actions::SendMessageDialog{std::move(*outcome.command)});
        }
    }
}

}  // namespace

bool sending_allowed(const ClientApp& app) { return app.connected && app.account_id.has_value(); }

RoomTitle room_title(const ClientApp& app) {
    const RoomSelection& room = app.room_selection;
    switch (room.kind) {
    case RoomKind::VoiceRoom:
        return {"Голосовая комната", room.value == 0 ? "Гостиная" : "За игрой"};
    case RoomKind::GameRoom:
        return {"Игротека", "Четыре в ряд"};
    case RoomKind::TextChannel:
        break;
    }
    const auto& channels = app.channel_panel.channels;
    auto found = std::find_if(channels.begin(), channels.end(), [&](const TextChannel& c) { return c.id == room.value; });
    return {"Текстовый канал", "# " + (found == channels.end() ? std::string("…") : found->name)};
}

void channel_title(std::string_view caption, std::string_view title) {
    ImGui::BeginGroup();
    colored_label(caption, kCaptionSize, colours::kSecondaryText);
    title_label(title, kTitleSize);
    ImGui::EndGroup();
}

bool status_banner(std::string_view text, bool error_style) {
    const std::uint32_t fill = error_style ? 0x2d2033 : 0x252033;
    const std::uint32_t border = error_style ? 0x634467 : 0x4d4163;
    const std::uint32_t accent = error_style ? 0xefb4d5 : 0xbaa8ff;
    const float width = std::max(ImGui::GetContentRegionAvail().x, 0.0f);
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const float text_left = at.x + 10 + 17 + 7;
    const float text_right = at.x + width - 10 - 24 - 7;
    ImFont* font = font_for_size(kBannerTextSize);
    const float wrap = std::max(text_right - text_left, 1.0f);
    const ImVec2 text_size = font ? font->CalcTextSizeA(kBannerTextSize, 1e9f, wrap, text.data(), text.data() + text.size())
                                  : ImVec2(0, kBannerTextSize);
    const float inner = std::max({text_size.y, 21.0f, 24.0f});
    const float height = inner + 12;
    ImDrawList* draw = ImGui::GetWindowDrawList();
    draw->AddRectFilled(at, ImVec2(at.x + width, at.y + height), rgb(fill), 8.0f);
    draw->AddRect(at, ImVec2(at.x + width, at.y + height), rgb(border), 8.0f, 0, 1.0f);
    const float middle = at.y + height / 2;
    const ImVec2 ring(at.x + 10 + 8.5f, middle);
    draw->AddCircle(ring, 7.3f, rgb(accent), 24, 1.2f);
    if (ImFont* letter_font = font_for_size(11.5f)) {
        const char* letter = error_style ? "!" : "i";
        ImVec2 size = letter_font->CalcTextSizeA(11.5f, 1e9f, 0, letter);
        draw->AddText(letter_font, 11.5f, ImVec2(ring.x - size.x / 2, ring.y - size.y / 2), rgb(accent), letter);
    }
    if (font)
        draw->AddText(font, kBannerTextSize, ImVec2(text_left, middle - text_size.y / 2), rgb(colours::kMainText),
                      text.data(), text.data() + text.size(), wrap);
    ImGui::SetCursorScreenPos(ImVec2(at.x + width - 10 - 24, middle - 12));
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);
    ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0, 0, 0, 0));
    ImGui::PushStyleColor(ImGuiCol_Text, rgb_vec(colours::kSecondaryText));
    ImFont* close_font = font_for_size(18.0f);
    if (close_font) ImGui::PushFont(close_font);
    const bool closed = ImGui::Button("×##close-notice", ImVec2(24, 24));
    if (close_font) ImGui::PopFont();
    ImGui::PopStyleColor(2);
    ImGui::PopStyleVar(2);
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", "Закрыть сообщение");
    ImGui::SetCursorScreenPos(at);
    ImGui::Dummy(ImVec2(width, height));
    // The text is painted, not laid out: the log of a frame still names it.
    if (ImGui::GetCurrentContext()->LogEnabled) ImGui::LogText("%.*s", static_cast<int>(text.size()), text.data());
    return closed;
}

void central_panel(ClientApp& app) {
    RoomTitle title = room_title(app);
    channel_title(title.caption, title.title);
    ImGui::Dummy(ImVec2(0, 2.0f - ImGui::GetStyle().ItemSpacing.y));
    ImGui::Separator();
    if (app.status_text && status_banner(*app.status_text, app.status_is_login_error))
        apply_action(app, no_ports(), actions::CloseStatus{});
    if (app.room_selection.kind != RoomKind::TextChannel) return;  // voice and game rooms draw elsewhere
    text_channel_body(app, app.room_selection.value);
}

}  // namespace quorin
