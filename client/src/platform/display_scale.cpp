#include "platform/display_scale.h"

#include <algorithm>
#include <cmath>

namespace quorin {

float pixels_per_point(float content_scale_x, float content_scale_y) {
    (void)content_scale_y;  // X11 gives one dpi for both axes
    if (!std::isfinite(content_scale_x) || content_scale_x <= 0.0f) return 1.0f;
    return std::clamp(content_scale_x, 0.5f, 4.0f);
}

int to_pixels(float points, float pixels_per_point) {
    return static_cast<int>(std::lround(static_cast<double>(points) * pixels_per_point));
}

float to_points(int pixels, float pixels_per_point) { return static_cast<float>(pixels) / pixels_per_point; }

void apply_pixels_per_point(ImGuiIO& io, float pixels_per_point) {
    if (pixels_per_point == 1.0f) return;
    io.DisplaySize = ImVec2(io.DisplaySize.x / pixels_per_point, io.DisplaySize.y / pixels_per_point);
    io.DisplayFramebufferScale = ImVec2(io.DisplayFramebufferScale.x * pixels_per_point,
                                        io.DisplayFramebufferScale.y * pixels_per_point);
    // The toolkit marks "no pointer" with a huge negative position.
    if (io.MousePos.x > -256000.0f && io.MousePos.y > -256000.0f)
        io.MousePos = ImVec2(io.MousePos.x / pixels_per_point, io.MousePos.y / pixels_per_point);
}

}  // namespace quorin
