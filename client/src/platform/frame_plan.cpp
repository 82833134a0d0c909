/*
 * Decides, each time the loop wakes, whether to draw a whole frame, only an animation tick over
 * the kept frame, or nothing, and when a whole frame asked for by a repaint may run. Frames are
 * kept at least one refresh apart, but the start is pulled earlier so that no request waits past
 * kLongestFrameWait.
 */
#include "platform/frame_plan.h"

#include <algorithm>

namespace quorin {

FrameKind plan_frame(const FrameReasons& reasons, bool shown, bool kept) {
    // Every reason but animation forces a whole frame, even while the window is hidden.
    if (reasons.input || reasons.repaint || reasons.timer || reasons.fonts) return FrameKind::Full;
    // Nobody sees a hidden fox; it asks again from the first whole frame shown.
    if (!reasons.animation || !shown) return FrameKind::Nothing;
    // A tick draws over the kept frame, so without one kept at the present size the tick becomes a
    // whole frame.
    return kept ? FrameKind::Animation : FrameKind::Full;
}

Clock::duration frame_spacing(int refresh_hz, bool software_renderer) {
    using namespace std::chrono;
    const auto slowest = duration_cast<Clock::duration>(duration<double>(1.0 / 30));
    if (software_renderer) return slowest;
    if (refresh_hz <= 0) refresh_hz = 60;  // not reported: the common rate
    // Example: 144 Hz gives about 6.9 ms; 20 Hz would give 50 ms, cut to the 33.3 ms cap.
    return std::min(slowest, duration_cast<Clock::duration>(duration<double>(1.0 / refresh_hz)));
}

std::optional<Clock::time_point> spaced_frame_at(std::optional<Clock::time_point> requested,
                                                 Clock::time_point last_full_frame, Clock::duration spacing,
                                                 Clock::duration last_cost) {
    if (!requested) return std::nullopt;
    // Example: last_cost 20 ms puts latest at request + 30 ms; a last cost of 50 ms or more clamps
    // it to the request itself.
    const Clock::time_point latest = *requested + std::max<Clock::duration>(kLongestFrameWait - last_cost, {});
    // Never before the request. Example: last frame at 0, spacing 16.7 ms, request at 5 ms, latest
    // at 35 ms gives 16.7 ms.
    return std::max(*requested, std::min(last_full_frame + spacing, latest));
}

// Plain substring search, so any GL_RENDERER text containing one of these names counts.
bool is_software_renderer(std::string_view gl_renderer) {
    return gl_renderer.find("llvmpipe") != std::string_view::npos ||
           gl_renderer.find("softpipe") != std::string_view::npos ||
           gl_renderer.find("Software Rasterizer") != std::string_view::npos;
}

}  // namespace quorin
