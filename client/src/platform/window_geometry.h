// Positions, sizes and rectangles of windows, shared by the start-up modes,
// the window layer and the screens that lay windows out.
#pragma once

namespace quorin {

struct WindowPosition {
    float x = 0;
    float y = 0;
    bool operator==(const WindowPosition&) const = default;
};

struct WindowSize {
    float width = 0;
    float height = 0;
    bool operator==(const WindowSize&) const = default;
};

struct IntRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const IntRect&) const = default;
};

// Centres `window` on `work_area`, shrinking it to the work area where larger.
IntRect centre_in_work_area(IntRect window, IntRect work_area);

}  // namespace quorin
