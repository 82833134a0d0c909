// Pixels read through a display connection of the test's own (the window
// under test runs on another thread with its own), and the plain pictures
// the in-process window tests draw.
#pragma once

#include "portrait/fox_animation.h"

#include <chrono>
#include <cstdint>

typedef struct _XDisplay Display;

namespace quorin::test {

// Ten times what a sanitized program on a loaded machine was seen to take
// for a frame to reach the screen; the waits end as soon as it does.
inline constexpr std::chrono::milliseconds kFrameOnScreen{60000};

// One pixel of `window` as 0xRRGGBB; 0 when it cannot be read.
unsigned long pixel_at(Display* display, unsigned long window, int x, int y);

// An 8x8 picture of one opaque colour (0xRRGGBB).
RgbaImage solid(std::uint32_t rgb);

}  // namespace quorin::test
