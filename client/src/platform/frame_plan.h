// What the event loop draws when it wakes: a whole frame of the toolkit,
// only the next picture of an animation over the last whole frame, or
// nothing; and how closely frames asked for by other threads may follow
// each other.
#pragma once

#include "platform/repaint.h"

#include <optional>
#include <string_view>

namespace quorin {

// Why the loop woke.
struct FrameReasons {
    bool input = false;      // input, a change of the window, a close, a key going up
    bool repaint = false;    // a whole frame was asked for and is due
    bool timer = false;      // the tick while hidden or minimised
    bool fonts = false;      // the font atlas changed
    bool animation = false;  // an animated picture's next image is due
};

enum class FrameKind {
    Nothing,
    Full,       // the toolkit's frame, drawn whole
    Animation,  // the last whole frame again with new animation pictures
};

// `shown`: the window is visible and not minimised. `kept`: the last whole
// frame is kept at the window's present size.
FrameKind plan_frame(const FrameReasons& reasons, bool shown, bool kept);

// The shortest time between two whole frames that repaint requests cause:
// one display refresh (60 Hz when unknown), or a thirtieth of a second under a software renderer.
// Never longer than that thirtieth, so a request waits at most that long.
Clock::duration frame_spacing(int refresh_hz, bool software_renderer);

// The longest a request may wait until its frame is shown.
inline constexpr std::chrono::milliseconds kLongestFrameWait{50};

// When a whole frame asked for at `requested` runs: `spacing` after the last
// one, but early enough that a frame costing what the last one did
// (`last_cost`) is shown within kLongestFrameWait of the request.
std::optional<Clock::time_point> spaced_frame_at(std::optional<Clock::time_point> requested,
                                                 Clock::time_point last_full_frame, Clock::duration spacing,
                                                 Clock::duration last_cost);

// GL_RENDERER of Mesa's renderers that draw on the CPU.
bool is_software_renderer(std::string_view gl_renderer);

}  // namespace quorin
