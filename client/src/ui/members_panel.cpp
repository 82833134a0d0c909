/*
 * Lists every account with an online mark, for the side panel and the drawer. member_list builds a
 * set of the ids in app.members, then lets an ImGui list clipper lay out only the visible rows of
 * app.accounts. member_row draws each row as an avatar, a presence dot and a fitted name, with
 * tooltips. The clipper's row step relies on member_row always advancing by kMemberRowHeight.
 */
#include "ui/members_panel.h"

#include "design/cursor.h"
#include "design/one_line.h"
#include "design/theme.h"
#include "ui/channels_panel.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <unordered_set>

namespace quorin {

namespace {

constexpr float kMemberAvatarSize = 27.0f;
// Tooltips show at most this much of a name.
constexpr std::size_t kTooltipNameLimit = 200;

// Wraps at 30 font sizes, so long names break into several lines.
void tooltip(const std::string& text) {
    ImGui::BeginTooltip();
    ImGui::PushTextWrapPos(ImGui::GetFontSize() * 30.0f);
    ImGui::TextUnformatted(text.c_str());
    ImGui::PopTextWrapPos();
    ImGui::EndTooltip();
}

}  // namespace

void members_panel(const ClientApp& app) {
    ImGui::Dummy(ImVec2(ImGui::GetContentRegionAvail().x, 0));
    title_label("Участники", 20.0f);
    member_list(app);
}

void member_list(const ClientApp& app) {
    set_cursor_pos_y(ImGui::GetCursorPosY() + 8.0f);
    std::unordered_set<std::uint64_t> online;
    online.reserve(app.members.size());
    // An account counts as online when its id is among the members; the set keeps each row's
    // lookup cheap.
    for (const Member& member : app.members) online.insert(member.id);
    if (ImGui::BeginChild("##member-list", ImVec2(0, 0))) {
        const std::vector<Account>& accounts = app.accounts;
        ImGuiListClipper clipper;
        // The clipper counts in int, so the count is capped at INT32_MAX; each step is the row
        // height plus item spacing, e.g. 30 + 4 = 34 with a 4-point spacing.
        clipper.Begin(static_cast<int>(std::min<std::size_t>(accounts.size(), INT32_MAX)),
                      kMemberRowHeight + ImGui::GetStyle().ItemSpacing.y);
        while (clipper.Step())
            for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
                const Account& account = accounts[static_cast<std::size_t>(i)];
                ImGui::PushID(i);
                member_row(account, online.contains(account.id));
                ImGui::PopID();
            }
    }
    // EndChild runs whether or not BeginChild returned true, as ImGui requires.
    ImGui::EndChild();
}

void member_row(const Account& account, bool online) {
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const float gap = ImGui::GetStyle().ItemSpacing.x;
    const float width = ImGui::GetContentRegionAvail().x;
    // The avatar.
    paint_avatar(ImGui::GetWindowDrawList(), ImVec2(at.x + kMemberAvatarSize / 2, at.y + kMemberRowHeight / 2),
                 account.id, account.name, kMemberAvatarSize);
    // The presence dot, named by its tooltip.
    const char* presence = online ? "В сети" : "Не в сети";
    const float dot_left = at.x + kMemberAvatarSize + gap;
    const ImVec2 dot_min(dot_left, at.y + (kMemberRowHeight - 10.0f) / 2);
    const ImVec2 dot_max(dot_min.x + 8.0f, dot_min.y + 10.0f);
    // The dot is drawn at the centre of an 8×10 box, and the same box serves as its hover area.
    ImGui::GetWindowDrawList()->AddCircleFilled(ImVec2((dot_min.x + dot_max.x) / 2, (dot_min.y + dot_max.y) / 2), 3.5f,
                                                to_im_u32(online ? colours::kPositive : colours::kSecondaryText), 12);
    set_cursor_screen_pos(dot_min);
    // Registering the box as an item is what lets IsItemHovered report the pointer over the dot.
    ImGui::ItemSize(ImVec2(8.0f, 10.0f));
    ImGui::ItemAdd(ImRect(dot_min, dot_max), ImGui::GetID("##dot"));
    if (ImGui::IsItemHovered()) tooltip(presence);
    // The name, fitted to one line.
    const float name_left = dot_max.x + gap;
    // Vertical centring for the name: a 15-point line in a 30-point row starts 7.5 down.
    const float line = font_for_size(15.0f) ? 15.0f : ImGui::GetFontSize();
    set_cursor_screen_pos(ImVec2(name_left, at.y + (kMemberRowHeight - line) / 2));
    // The width left to the row's right edge, never negative, is the limit fit_one_line shortens
    // the name to.
    LabelResponse name = colored_label(fit_one_line(account.name, 15.0f, std::max(at.x + width - name_left, 0.0f)),
                                       15.0f, online ? colours::kMainText : colours::kSecondaryText);
    if (name.hovered) tooltip(clip_scalars(account.name, kTooltipNameLimit) + " · " + presence);
    // The row's height for the layout.
    set_cursor_screen_pos(at);
    ImGui::Dummy(ImVec2(1.0f, kMemberRowHeight));
}

Actions drawer_contents(Drawer choice, const ClientApp& app, ChatWidgets& widgets, Clock::time_point now,
                        const Repainter& repaint) {
    if (choice == Drawer::Members) {
        member_list(app);
        return {};
    }
    return side_panel_scroll(app, widgets, now, repaint);
}

}  // namespace quorin
