/*
 * Draws the account footer with Dear ImGui and gathers the actions its buttons produce.
 * account_footer lists each row as a closure in one fixed order (logout, identity, sound buttons,
 * an optional sound-off note, a separator, then voice buttons and the room label when in a voice
 * room) and runs them in that order or reversed. Bottom-up, it pins the block to the bottom of the
 * free space using the height measured the frame before, kept in ImGui state storage, and requests
 * a repaint whenever that height changes.
 */
#include "ui/account_footer.h"

#include "design/cursor.h"
#include "design/one_line.h"
#include "design/theme.h"
#include "ui/voice_controls.h"

#include <imgui.h>

#include <algorithm>
#include <functional>
#include <vector>

namespace quorin {

namespace {

constexpr float kIdentityAvatar = 32.0f;

}  // namespace

// Rooms 0 and 1 have fixed names; any other id is shown by number, e.g. 7 gives "№7".
std::string voice_room_name(std::uint64_t room) {
    if (room == 0) return "Гостиная";
    if (room == 1) return "За игрой";
    return "№" + std::to_string(room);
}

void account_identity(std::string_view name, std::uint64_t account_id) {
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(kIdentityAvatar, kIdentityAvatar));
    paint_avatar(ImGui::GetWindowDrawList(), ImVec2(at.x + kIdentityAvatar / 2, at.y + kIdentityAvatar / 2),
                 account_id, name, kIdentityAvatar);
    ImGui::SameLine();
    // The name sits on the avatar's vertical centre.
    const float line = font_for_size(16.0f) ? 16.0f : ImGui::GetFontSize();
    // With the 16-pixel font available the name starts (32 − 16) / 2 = 8 pixels below the avatar's
    // top.
    set_cursor_screen_pos(ImVec2(ImGui::GetCursorScreenPos().x, at.y + (kIdentityAvatar - line) / 2));
    colored_label(fit_one_line(name, 16.0f, std::max(ImGui::GetContentRegionAvail().x, 0.0f)), 16.0f,
                  colours::kMainText);
    // Puts the cursor back at the row's left edge, under the avatar, so the next item is not drawn
    // beside the name.
    set_cursor_screen_pos(ImVec2(at.x, at.y + kIdentityAvatar + ImGui::GetStyle().ItemSpacing.y));
}

Actions account_footer(const ClientApp& app, FooterOrder order, const Repainter& repaint) {
    Actions out;
    // Moves the actions of a nested button group into this footer's result, keeping their order.
    auto add = [&out](Actions more) {
        for (Action& action : more) out.push_back(std::move(action));
    };
    // The footer's items in their own order; bottom-up they are drawn last first.
    std::vector<std::function<void()>> items;
    items.push_back([&] {
        if (ButtonTextScope button_text; ImGui::SmallButton("Выйти из аккаунта")) out.push_back(actions::AskLogout{});
    });
    items.push_back([&] { account_identity(app.sign_in.login_name, app.link.account_id.value_or(0)); });
    items.push_back([&] { add(sound_buttons(app.voice)); });
    if (app.voice.voice_room && app.voice.audio_panel.sound_off)
        items.push_back([] {
            // Wider than the default channels panel: wrapped, not cut.
            ImGui::PushTextWrapPos(0.0f);
            ImGui::TextUnformatted("Звук и микрофон выключены");
            ImGui::PopTextWrapPos();
        });
    items.push_back([] {
        spaced_separator();
    });
    if (app.voice.voice_room) {
        items.push_back([&] { add(voice_buttons(app.voice)); });
        items.push_back([&] {
            colored_label("Голос · " + voice_room_name(*app.voice.voice_room), 14.0f, colours::kPositive);
        });
    }

    if (order == FooterOrder::TopDown) {
        for (auto& item : items) item();
    } else {
        // Bottom-up: start where last frame's height ends at the bottom edge.
        ImGuiStorage* storage = ImGui::GetStateStorage();
        const ImGuiID height_key = ImGui::GetID("##footer-height");
        const float start = ImGui::GetCursorPosY();
        const float room = ImGui::GetContentRegionAvail().y;
        const float last_height = storage->GetFloat(height_key, 0.0f);
        // Example: 300 free and a last height of 120 start the block 180 lower; on the first frame
        // the stored height is 0, so the block starts at the bottom edge until it is measured.
        set_cursor_pos_y(start + std::max(room - last_height, 0.0f));
        const float top = ImGui::GetCursorPosY();
        for (auto it = items.rbegin(); it != items.rend(); ++it) (*it)();
        // Leaves out the spacing after the last item, so the block ends flush with the bottom
        // edge.
        const float height = ImGui::GetCursorPosY() - ImGui::GetStyle().ItemSpacing.y - top;
        // Placed by a height it no longer has: the next frame puts it right, at once.
        if (height != last_height) {
            storage->SetFloat(height_key, height);
            repaint.request();
        }
    }
    return out;
}

}  // namespace quorin
