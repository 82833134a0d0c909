#include "ui/channels_panel.h"

#include "design/one_line.h"
#include "design/theme.h"
#include "ui/account_footer.h"
#include "ui/channel_manager.h"
#include "ui/client_state.h"
#include "ui/floating_windows.h"
#include "ui/sidebar.h"
#include "ui/voice_controls.h"

#include <quorin/text.h>

#include <imgui.h>
#include "ui/text_field.h"

#include <algorithm>
#include <string_view>

namespace quorin {

namespace {

// Fixed ids of the two scroll areas.
constexpr const char* kListArea = "##channel-list";
constexpr const char* kPanelArea = "##channels-scroll";
constexpr const char* kFooterArea = "##account-footer";

constexpr const char* kVoiceRoomNames[] = {"Гостиная", "За игрой"};

// A row of the channel list is 35 points high.
constexpr float kSidebarRowHeight = 35.0f;

void section_label(const char* text) { colored_label(text, 12.0f, colours::kSecondaryText); }

bool update_bar_room(const UpdateState& update) {
    return update.release.has_value() || is_update_work(update.update_screen.phase);
}

// Rows of the text channels: only the visible ones are laid out.
Actions text_channel_rows(const ClientApp& app, const std::string& query) {
    const std::vector<TextChannel>& channels = app.channel_panel.channels;
    std::vector<std::size_t> shown;
    const bool all = query.empty();
    if (!all)
        for (std::size_t i = 0; i < channels.size(); ++i)
            if (lower_full(channels[i].name).find(query) != std::string::npos) shown.push_back(i);
    const std::size_t count = all ? channels.size() : shown.size();
    std::optional<std::uint64_t> clicked;
    ImGui::PushID("text");
    ImGuiListClipper clipper;
    clipper.Begin(static_cast<int>(std::min<std::size_t>(count, INT32_MAX)),
                  kSidebarRowHeight + ImGui::GetStyle().ItemSpacing.y);
    while (clipper.Step()) {
        for (int row = clipper.DisplayStart; row < clipper.DisplayEnd; ++row) {
            const std::size_t index = all ? static_cast<std::size_t>(row) : shown[static_cast<std::size_t>(row)];
            const TextChannel& channel = channels[index];
            // Positions are the ids: channel ids may repeat in what a server sends.
            ImGui::PushID(static_cast<int>(index));
            const bool selected = app.room_selection.is_text_channel(channel.id);
            const auto badge = channel.private_ ? std::optional<std::string_view>("закр.") : std::nullopt;
            const std::string label = channel_row_label(channel.name);
            if (sidebar_row(label, "#", selected, badge)) clicked = channel.id;
            ImGui::PopID();
        }
    }
    ImGui::PopID();
    if (!clicked) return {};
    return {actions::SelectRoom{RoomKind::TextChannel, *clicked}};
}

}  // namespace

std::string channel_row_label(std::string_view name) {
    // Whole, on one line: only what lies far past any panel's edge is left out.
    return fit_one_line(name, 16.0f, FLT_MAX);
}

std::optional<std::string> voice_room_badge(const std::vector<Member>& members, std::uint64_t room) {
    std::size_t inside = 0;
    for (const Member& member : members)
        if (member.voice == room) ++inside;
    if (inside == 0) return std::nullopt;
    return std::to_string(inside);
}

Actions top_bar(const PanelLayout& layout, bool narrow) { return panel_toggles(layout, narrow); }

Actions panel_toggles(const PanelLayout& layout, bool narrow) {
    Actions out;
    if (panel_toggle(layout, narrow, Drawer::Channels, "Каналы"))
        out.push_back(actions::TogglePanel{Drawer::Channels, narrow});
    ImGui::SameLine();
    if (panel_toggle(layout, narrow, Drawer::Members, "Участники"))
        out.push_back(actions::TogglePanel{Drawer::Members, narrow});
    return out;
}

float channels_footer_reserve(const ClientApp& app) {
    float reserve = app.voice.voice_room ? 233.0f : 155.0f;
    if (update_bar_room(app.update)) reserve += 46.0f;
    return reserve;
}

Actions channels_panel(const ClientApp& app, ChatWidgets& widgets, Clock::time_point now, const Repainter& repaint) {
    const ImVec2 available = ImGui::GetContentRegionAvail();
    if (available.y < kChannelsPanelScrollBelow) return side_panel_scroll(app, widgets, now, repaint);
    Actions out;
    brand_header(widgets.fox_moving, now, repaint);
    add_space(6.0f);
    const float list_height = std::max(ImGui::GetContentRegionAvail().y - channels_footer_reserve(app), 72.0f);
    if (ImGui::BeginChild(kListArea, ImVec2(available.x, list_height))) append(out, channel_list(app, widgets));
    ImGui::EndChild();
    // The footer stands at the bottom edge, its first item lowest. It is laid
    // out to fit, not scrolled: in a frame where its height changed (its
    // first, a voice room joined) its items run past the bottom edge until
    // the next frame places them, and a scroll bar would show for that while.
    if (ImGui::BeginChild(kFooterArea, ImVec2(available.x, 0), ImGuiChildFlags_None,
                          ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse))
        append(out, account_footer(app, FooterOrder::BottomUp, repaint));
    ImGui::EndChild();
    return out;
}

Actions side_panel_scroll(const ClientApp& app, ChatWidgets& widgets, Clock::time_point now, const Repainter& repaint) {
    Actions out;
    if (ImGui::BeginChild(kPanelArea, ImVec2(0, 0))) out = channels_panel_contents(app, widgets, now, repaint);
    ImGui::EndChild();
    return out;
}

Actions channels_panel_contents(const ClientApp& app, ChatWidgets& widgets, Clock::time_point now,
                                const Repainter& repaint) {
    Actions out;
    brand_header(widgets.fox_moving, now, repaint);
    append(out, channel_list(app, widgets));
    spaced_separator();
    append(out, account_footer(app, FooterOrder::TopDown, repaint));
    return out;
}

std::string channel_filter_field(const ChannelPanel& panel, std::string& filter) {
    if (panel.channels.size() >= kChannelFilterFrom) {
        ImGui::SetNextItemWidth(-FLT_MIN);
        single_line_field("##channel-filter", filter, "Найти канал", kNoCharLimit);
    }
    return lower_full(trim_white_space(filter));
}

Actions channel_list(const ClientApp& app, ChatWidgets& widgets) {
    Actions out;
    // The text channels, narrowed by the filter field.
    add_space(14.0f);
    section_label("ТЕКСТОВЫЕ КАНАЛЫ");
    follow_channel_list(app.channel_panel, widgets.channel_fields);
    const std::string query = channel_filter_field(app.channel_panel, widgets.channel_fields.channel_filter);
    append(out, text_channel_rows(app, query));
    // The channel manager; its button and window show to the owner only.
    if (app.link.account_id) {
        const std::uint64_t selected =
            app.room_selection.kind == RoomKind::TextChannel ? app.room_selection.value : 0;
        append(out, channel_manager_window(app.channel_panel, widgets.channel_fields, selected, app.accounts,
                                           chat_floating_place(app.panel_layout, ImGui::GetIO().DisplaySize)));
    }
    // The voice rooms, each with who is in it.
    add_space(14.0f);
    section_label("ГОЛОСОВЫЕ КОМНАТЫ");
    ImGui::PushID("voice");
    for (std::uint64_t room = 0; room < 2; ++room) {
        const std::optional<std::string> badge = voice_room_badge(app.members, room);
        ImGui::PushID(static_cast<int>(room));
        if (sidebar_row(kVoiceRoomNames[room], "◉", app.room_selection == RoomSelection::voice_room(room),
                        badge ? std::optional<std::string_view>(*badge) : std::nullopt))
            out.push_back(actions::SelectRoom{RoomKind::VoiceRoom, room});
        // Who is in the room, in member-list order (the rows hold no widget ids).
        for (const Member& member : app.members)
            if (member.voice == room) mic_off_badge(member);
        ImGui::PopID();
    }
    ImGui::PopID();
    // The game room.
    add_space(14.0f);
    section_label("ИГРОТЕКА");
    ImGui::PushID("game");
    if (sidebar_row("Четыре в ряд", "◆", app.room_selection.kind == RoomKind::GameRoom, std::nullopt))
        out.push_back(actions::SelectRoom{RoomKind::GameRoom, 0});
    ImGui::PopID();
    return out;
}

Actions voice_room_frame(const ClientApp& app, std::uint64_t room, const Repainter& repaint) {
    add_space(12.0f);
    // The frame's height is its contents' height, known after the first frame.
    ImGuiStorage* storage = ImGui::GetStateStorage();
    const ImGuiID height_key = ImGui::GetID("##voice-frame-height");
    const float height = storage->GetFloat(height_key, 160.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(20.0f, 20.0f));
    ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, 13.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_ChildBorderSize, 0.0f);
    ImGui::PushStyleColor(ImGuiCol_ChildBg, to_im_u32(colours::kSecondaryFill));
    Actions out;
    if (ImGui::BeginChild("##voice-frame", ImVec2(0, height), ImGuiChildFlags_AlwaysUseWindowPadding,
                          ImGuiWindowFlags_NoScrollbar |
                              ImGuiWindowFlags_NoScrollWithMouse)) {
        const bool in_room = app.voice.voice_room == room;
        out = voice_room_panel(app, room, in_room, repaint);
        const float used = ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y + 20.0f;
        if (used != height) {
            storage->SetFloat(height_key, used);
            repaint.request();
        }
    }
    ImGui::EndChild();
    ImGui::PopStyleColor();
    ImGui::PopStyleVar(3);
    return out;
}

}  // namespace quorin
