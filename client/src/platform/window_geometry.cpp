/*
 * Fits and centres a window rectangle in a work area.
 */
#include "platform/window_geometry.h"

#include <algorithm>

namespace quorin {

IntRect centre_in_work_area(IntRect window, IntRect work) {
    IntRect placed;
    placed.width = std::min(window.width, work.width);
    placed.height = std::min(window.height, work.height);
    // Work x 0, width 1000, window width 600: x = 200.
    placed.x = work.x + (work.width - placed.width) / 2;
    placed.y = work.y + (work.height - placed.height) / 2;
    return placed;
}

}  // namespace quorin
