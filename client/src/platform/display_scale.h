// The desktop's display scale. Every size the screens use is in points; the
// toolkit lays out in points and the window draws each point as
// pixels_per_point pixels, so a dense screen scales everything alike.
#pragma once

#include <imgui.h>

namespace quorin {

// GLFW's content scale (on X11 it follows Xft.dpi: dpi / 96) as pixels per
// point: 1 when unknown or absurd, else kept between 0.5 and 4.
float pixels_per_point(float content_scale_x, float content_scale_y);

// A length in points as whole window pixels, and back.
int to_pixels(float points, float pixels_per_point);
float to_points(int pixels, float pixels_per_point);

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
