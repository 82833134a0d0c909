// The window icon: a PNG picture built into the program, decoded to the RGBA
// pixels the window system takes.
#pragma once

#include <quorin/result.h>

#include <cstdint>
#include <span>
#include <vector>

namespace quorin {

struct WindowIcon {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;  // width * height * 4, rows top to bottom
};

// The PNG bytes built into the program.
std::span<const unsigned char> embedded_window_icon();

// Any failure reads "application icon": with the picture shipped in the
// program it cannot happen, and start-up ends on it.
Result<WindowIcon> decode_window_icon(std::span<const unsigned char> png);

// The built-in picture, decoded once: the window, its caption and the tray
// all show it.
const Result<WindowIcon>& built_in_window_icon();

}  // namespace quorin
