// The search for other programs' windows by property. It runs on threads
// beside a window thread (the applier waits for the new client's window on
// its work thread), so it keeps to a display connection of its own and
// leaves Xlib's process-wide error handler alone: the window toolkit sets
// and resets that handler around its own calls on the window thread, and a
// change from here would race with those.
#include "platform/window.h"
#include "platform/x11_property.h"

#include <optional>
#include <string>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
// Per-connection error hooks for extension writers; last, since it defines
// min and max as macros.
#include <X11/Xlibint.h>
#undef min
#undef max
#undef Status  // Xlib macro; quorin::Status is meant below

namespace quorin {

namespace {

// Windows of other programs may close between listing and reading them;
// the BadWindow that follows (or any other error of this connection) makes
// the request fail instead of reaching the process-wide handler, whose
// default ends the process.
Bool drop_error(Display*, XErrorEvent*, xError*) { return False; }

void drop_errors_of(Display* display) {
    // Error codes are one byte; 0 is no error.
    for (int code = 1; code < 256; ++code) XESetWireToError(display, code, drop_error);
}

}  // namespace

std::vector<FoundWindow> find_windows_with_property(std::string_view name) {
    std::vector<FoundWindow> found;
    Display* display = XOpenDisplay(nullptr);
    if (!display) return found;
    drop_errors_of(display);
    const Atom wanted = intern_atom(display, name);
    const Atom pid_atom = intern_atom(display, "_NET_WM_PID");
    auto visit = [&](auto& self, Window window, int depth) -> void {
        if (get_cardinal(display, window, wanted)) {
            auto pid = get_cardinal(display, window, pid_atom);
            found.push_back({window, static_cast<unsigned>(pid.value_or(0))});
        }
        if (depth == 2) return;
        Window root_return = 0, parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(display, window, &root_return, &parent, &children, &count)) return;
        for (unsigned i = 0; i < count; ++i) self(self, children[i], depth + 1);
        if (children) XFree(children);
    };
    const Window root = DefaultRootWindow(display);
    Window root_return = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display, root, &root_return, &parent, &children, &count)) {
        for (unsigned i = 0; i < count; ++i) visit(visit, children[i], 1);
        if (children) XFree(children);
    }
    XCloseDisplay(display);
    return found;
}

}  // namespace quorin
