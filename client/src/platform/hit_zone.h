// Where a press on the frameless chat window lands: one of its resize
// borders or the client area. A pure function of the point and the sizes,
// so the window layer only maps the answer to a window-manager request.
#pragma once

#include <cstdint>

namespace quorin {

// Values are the directions of _NET_WM_MOVERESIZE.
enum class HitZone : int {
    TopLeft = 0,
    Top = 1,
    TopRight = 2,
    Right = 3,
    BottomRight = 4,
    Bottom = 5,
    BottomLeft = 6,
    Left = 7,
    Move = 8,
    Client = -1,
};

// The border width in pixels for a close box `close_height` pixels high:
// a sixth of it, at least 3.
int resize_border(int close_height);

// The zone of client point (x, y) in a client area of w x h pixels. Only a
// chat window that is not maximised has borders; otherwise Client.
HitZone hit_zone(int x, int y, int w, int h, int border, bool chat_caption, bool maximised);

}  // namespace quorin
