// The desktop's display scale. Every size the screens use is in points; the
// toolkit lays out in points and the window draws each point as
// pixels_per_point pixels, so a dense screen scales everything alike.
#pragma once

#include "platform/window_geometry.h"

#include <imgui.h>

#include <optional>

namespace quorin {

// GLFW's content scale (on X11 it follows Xft.dpi: dpi / 96) as pixels per
// point: 1 when unknown or absurd, else kept between 0.5 and 4.
float pixels_per_point(float content_scale_x, float content_scale_y);

// A length in points as whole window pixels, and back.
int to_pixels(float points, float pixels_per_point);
float to_points(int pixels, float pixels_per_point);

// A window across changes of the display scale: where it is and, while a
// work area holds it smaller, the inner size in points it had before.
struct ScaledWindow {
    IntRect outer;                     // pixels, the window manager's frame included
    std::optional<WindowSize> wanted;  // none while it is not held smaller
};

// What the window manager's frame adds on each side, in pixels.
struct FrameSize {
    int left = 0, top = 0, right = 0, bottom = 0;
};

// The window at `to` pixels per point, from `from`: its inner size in
// points (the one it had before a work area held it smaller, when it was)
// taken to the new scale from its top-left corner, and kept inside the work
// area: moved in when it fits, else held to the work area and centred
// there, as a window that does not fit is placed. A work area of no size
// holds nothing.
ScaledWindow rescale_window(const ScaledWindow& window, FrameSize frame, float from, float to, IntRect work);

// The display's length in points for a window `pixels` long: whole points,
// rounded up. The toolkit sizes its windows in whole points, so a window as
// large as a display of 853⅓ points (1280 pixels at 1.5) would end at 853,
// half a pixel short of the last column; the frame then runs up to a pixel
// past the window's edge, where nothing shows.
float display_points(float pixels, float pixels_per_point);

// After the backend's new-frame step, which reports window pixels: the
// display (display_points), the framebuffer scale and the pointer in points
// (the pointer's moves the backend queued for the toolkit too).
void apply_pixels_per_point(ImGuiIO& io, float pixels_per_point);

}  // namespace quorin
