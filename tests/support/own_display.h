// Pixels read through a display connection of the test's own (the window
// under test runs on another thread with its own), and the plain pictures
// the in-process window tests draw.
#pragma once

#include "platform/window.h"
#include "portrait/fox_animation.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

typedef struct _XDisplay Display;

namespace quorin::test {

// Ten times what a sanitized program on a loaded machine was seen to take
// for a frame to reach the screen; the waits end as soon as it does.
inline constexpr std::chrono::milliseconds kFrameOnScreen{60000};

// One pixel of `window` as 0xRRGGBB; 0 when it cannot be read.
unsigned long pixel_at(Display* display, unsigned long window, int x, int y);

// This process's window, once it is marked painted ("Quorin.Painted"); 0
// before.
unsigned long own_painted_window();

// An 8x8 picture of one opaque colour (0xRRGGBB).
RgbaImage solid(std::uint32_t rgb);

// Runs an in-process probe window of exactly `width` x `height` named
// `title` until it closes; `make` makes its application from the creation
// context.
template <class Make>
Status run_probe_window(const char* title, float width, float height, Make make, InstancePort* instance = nullptr) {
    WindowOptions options;
    options.title = title;
    options.inner_size = {width, height};
    options.min_inner_size = {width, height};
    return run_window("Кворин", options, [&](CreationContext& context) -> std::unique_ptr<AppOperations> {
        return make(context);
    }, instance);
}

// The middle value of `values` (the upper one of an even count).
int median_of(std::vector<int> values);

}  // namespace quorin::test
