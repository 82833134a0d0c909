// Cursor moves that make room for themselves.
//
// A screen places some rows by moving the cursor (a row centred in its
// height, a gap before the composer). The toolkit no longer counts a moved
// cursor into its window's content unless an item follows, so a move that
// ends a window would leave the window's content size, scroll range and
// auto-height short of it, and a debug build would stop there. These move
// the cursor and count the place it reaches, so every screen keeps the
// sizes it was laid out with.
#pragma once

#include <imgui.h>

namespace quorin {

void set_cursor_screen_pos(ImVec2 pos);
// In window coordinates, like ImGui::SetCursorPosX/Y.
void set_cursor_pos_x(float x);
void set_cursor_pos_y(float y);

}  // namespace quorin
