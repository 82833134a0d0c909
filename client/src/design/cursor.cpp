/*
 * Each move calls the toolkit's own setter, then widens the current window's CursorMaxPos to the
 * new cursor position, on both axes or only on the axis moved.
 */
#include "design/cursor.h"

#include <imgui_internal.h>

namespace quorin {

void set_cursor_screen_pos(ImVec2 pos) {
    ImGui::SetCursorScreenPos(pos);
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    window->DC.CursorMaxPos = ImMax(window->DC.CursorMaxPos, window->DC.CursorPos);
}

void set_cursor_pos_x(float x) {
    ImGui::SetCursorPosX(x);
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    window->DC.CursorMaxPos.x = ImMax(window->DC.CursorMaxPos.x, window->DC.CursorPos.x);
}

void set_cursor_pos_y(float y) {
    ImGui::SetCursorPosY(y);
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    window->DC.CursorMaxPos.y = ImMax(window->DC.CursorMaxPos.y, window->DC.CursorPos.y);
}

}  // namespace quorin
