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

ScaledWindow rescale_window(const ScaledWindow& window, FrameSize frame, float from, float to, IntRect work) {
    const int frame_width = frame.left + frame.right, frame_height = frame.top + frame.bottom;
    const WindowSize points = window.wanted.value_or(
        WindowSize{to_points(window.outer.width - frame_width, from), to_points(window.outer.height - frame_height, from)});
    IntRect grown{window.outer.x, window.outer.y, to_pixels(points.width, to) + frame_width,
                  to_pixels(points.height, to) + frame_height};
    if (work.width <= 0 || work.height <= 0) return {grown, std::nullopt};
    if (grown.width > work.width || grown.height > work.height) return {centre_in_work_area(grown, work), points};
    grown.x = std::clamp(grown.x, work.x, work.x + work.width - grown.width);
    grown.y = std::clamp(grown.y, work.y, work.y + work.height - grown.height);
    return {grown, std::nullopt};
}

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
