/*
 * Maps a press in the frameless chat window to a resize border or the client area, with the border
 * width scaled from the close box height.
 */
#include "platform/hit_zone.h"

#include <algorithm>

namespace quorin {

// Example: a close box 30 pixels high gives 5; one of 12 gives 2, raised to 3.
int resize_border(int close_height) { return std::max(close_height / 6, 3); }

HitZone hit_zone(int x, int y, int w, int h, int b, bool chat_caption, bool maximised) {
    if (!chat_caption || maximised || x < 0 || y < 0 || x >= w || y >= h) return HitZone::Client;
    const bool left = x < b, right = x >= w - b;
    // Corners win over edges: a point within b of both the top and the left is TopLeft.
    if (y < b) return left ? HitZone::TopLeft : right ? HitZone::TopRight : HitZone::Top;
    if (y >= h - b) return left ? HitZone::BottomLeft : right ? HitZone::BottomRight : HitZone::Bottom;
    if (left) return HitZone::Left;
    if (right) return HitZone::Right;
    return HitZone::Client;
}

}  // namespace quorin
