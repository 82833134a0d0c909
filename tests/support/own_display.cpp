/*
 * Helpers for the window tests. It reads one pixel through Xlib, finds this process's window among
 * those marked "Quorin.Painted", builds an 8x8 picture of one colour, and takes a median.
 */
#include "own_display.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>

#include <unistd.h>

namespace quorin::test {

unsigned long pixel_at(Display* display, unsigned long window, int x, int y) {
    XImage* image = XGetImage(display, window, x, y, 1, 1, AllPlanes, ZPixmap);
    // Masking to 24 bits keeps 0xRRGGBB.
    unsigned long pixel = image ? XGetPixel(image, 0, 0) & 0xffffff : 0;
    if (image) XDestroyImage(image);
    return pixel;
}

unsigned long own_painted_window() {
    for (const FoundWindow& found : find_windows_with_property("Quorin.Painted"))
        if (static_cast<pid_t>(found.pid) == ::getpid()) return found.window;
    return 0;
}

RgbaImage solid(std::uint32_t rgb) {
    RgbaImage image{8, 8, {}};
    for (int i = 0; i < 64; ++i)
        image.rgba.insert(image.rgba.end(), {static_cast<std::uint8_t>(rgb >> 16), static_cast<std::uint8_t>(rgb >> 8),
                                             static_cast<std::uint8_t>(rgb), 255});
    return image;
}

int median_of(std::vector<int> values) {
    if (values.empty()) return 0;
    // A partial sort places the middle element: with 4 values it takes index 2, the upper of the
    // two middles.
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
    return values[values.size() / 2];
}

}  // namespace quorin::test
