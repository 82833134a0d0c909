#include "platform/display_scale.h"

#include <imgui_internal.h>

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

namespace {

// The backend queues the pointer's moves in window pixels; each is turned
// into points once (a queued event may wait for a later frame).
void scale_queued_pointer(float pixels_per_point) {
    static const ImGuiContext* context = nullptr;
    static ImU32 scaled_up_to = 0;
    ImGuiContext* g = ImGui::GetCurrentContext();
    if (!g) return;
    if (g != context) {
        context = g;
        scaled_up_to = 0;
    }
    for (ImGuiInputEvent& event : g->InputEventsQueue) {
        if (event.EventId <= scaled_up_to) continue;
        scaled_up_to = event.EventId;
        if (event.Type != ImGuiInputEventType_MousePos) continue;
        // The toolkit marks "no pointer" with a huge negative position.
        if (event.MousePos.PosX > -256000.0f && event.MousePos.PosY > -256000.0f) {
            event.MousePos.PosX /= pixels_per_point;
            event.MousePos.PosY /= pixels_per_point;
        }
    }
}

}  // namespace

float display_points(float pixels, float pixels_per_point) {
    const float exact = pixels / pixels_per_point;
    const float whole = std::round(exact);
    // A float quotient a hair off a whole number is that number.
    return std::abs(exact - whole) < 1e-3f ? whole : std::ceil(exact);
}

void apply_pixels_per_point(ImGuiIO& io, float pixels_per_point) {
    scale_queued_pointer(pixels_per_point);
    if (pixels_per_point == 1.0f) return;
    io.DisplaySize = ImVec2(display_points(io.DisplaySize.x, pixels_per_point),
                            display_points(io.DisplaySize.y, pixels_per_point));
    io.DisplayFramebufferScale = ImVec2(io.DisplayFramebufferScale.x * pixels_per_point,
                                        io.DisplayFramebufferScale.y * pixels_per_point);
    // io.MousePos is the toolkit's own, in points already: only the queued
    // moves are the backend's.
}

}  // namespace quorin
