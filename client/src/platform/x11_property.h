// Xlib reads that the window and the search for other programs' windows
// both make.
#pragma once

#include <optional>
#include <string_view>

#include <X11/Xlib.h>

namespace quorin {

Atom intern_atom(Display* display, std::string_view name);

// The 32-bit value of a property, 0 for another format; none when the
// window lacks the property or is gone.
std::optional<unsigned long> get_cardinal(Display* display, Window window, Atom name);

}  // namespace quorin
