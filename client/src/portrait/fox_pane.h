// The fox pane at the left of the compact windows: the large animation
// resting on the pane's bottom edge.
#pragma once

#include "portrait/fox_animation.h"

namespace quorin {

struct PaneRect {
    float left = 0, top = 0, right = 0, bottom = 0;
    bool operator==(const PaneRect&) const = default;
};

// The pane's rectangle within `area` and the square its picture fills.
struct FoxPaneLayout {
    PaneRect pane;
    PaneRect picture;
};
FoxPaneLayout fox_pane_layout(const PaneRect& area);

// Lays out and paints the pane into the current window; returns the pane.
PaneRect fox_pane(FoxAnimation& animation, const PaneRect& area, Clock::time_point now, const Repainter& repaint);

}  // namespace quorin
