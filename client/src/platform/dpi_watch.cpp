/*
 * Follows the Xft.dpi entry of the root window's RESOURCE_MANAGER property on a thread with its
 * own X connection. The constructor makes a stop pipe and starts run(), which polls the X socket
 * and the pipe, rereads the property after each PropertyNotify for it, and stores a differing
 * scale in the atomic changed_ before calling wake. take_change swaps that value for 0, so a
 * reading is handed over once. If several readings arrive first, only the latest is handed over.
 * The destructor writes a stop byte and joins.
 */
#include "platform/dpi_watch.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <string>
#include <utility>

namespace quorin {

std::optional<float> xft_dpi_scale(std::string_view resources) {
    constexpr std::string_view kName = "Xft.dpi:";
    std::size_t line = 0;
    while (line < resources.size()) {
        std::size_t end = resources.find('\n', line);
        if (end == std::string_view::npos) end = resources.size();
        std::string_view text = resources.substr(line, end - line);
        // On the last line without a newline this steps past the end, which ends the loop.
        line = end + 1;
        if (!text.starts_with(kName)) continue;
        text.remove_prefix(kName.size());
        while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
        float dpi = 0.0f;
        // The first "Xft.dpi:" line decides, and text after the number is ignored: "Xft.dpi:\t144
        // x" gives 144 / 96 = 1.5.
        const auto [rest, error] = std::from_chars(text.data(), text.data() + text.size(), dpi);
        (void)rest;
        if (error != std::errc{} || !std::isfinite(dpi) || dpi <= 0.0f) return std::nullopt;
        return dpi / 96.0f;
    }
    return std::nullopt;
}

namespace {

std::optional<float> read_scale(Display* display, Window root) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // Resources are a few kilobytes; a megabyte is plenty.
    if (XGetWindowProperty(display, root, XA_RESOURCE_MANAGER, 0, 1 << 18, False, XA_STRING, &type, &format,
                           &count, &after, &data) != Success)
        return std::nullopt;
    std::optional<float> scale;
    if (data && format == 8) scale = xft_dpi_scale(std::string_view(reinterpret_cast<const char*>(data), count));
    if (data) XFree(data);
    return scale;
}

}  // namespace

DpiWatch::DpiWatch(std::function<void()> wake, float content_scale)
    : wake_(std::move(wake)), content_scale_(content_scale) {
    int ends[2] = {-1, -1};
    // Without the pipe no thread starts, so take_change always yields none and the destructor
    // joins nothing.
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    stop_read_.reset(ends[0]);
    stop_write_.reset(ends[1]);
    thread_ = std::thread([this] { run(); });
}

DpiWatch::~DpiWatch() {
    if (thread_.joinable()) {
        const char byte = 0;
        // Retried on EINTR so the byte reaches the thread; join would otherwise wait on a poll
        // that never wakes.
        while (::write(stop_write_.get(), &byte, 1) < 0 && errno == EINTR) {
        }
        thread_.join();
    }
}

std::optional<float> DpiWatch::take_change() {
    // Reading and clearing in one step keeps a store made by the thread meanwhile from being lost.
    const float scale = changed_.exchange(0.0f);
    if (scale <= 0.0f) return std::nullopt;
    return scale;
}

void DpiWatch::run() {
    // Opened here, not at the window's start: the connection costs the
    // start-up nothing.
    Display* display = XOpenDisplay(nullptr);
    if (!display) return;
    const Window root = DefaultRootWindow(display);
    XSelectInput(display, root, PropertyChangeMask);
    std::optional<float> last = content_scale_;
    pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
    // The resources are read once now, and again after each change.
    bool changed = true;
    for (;;) {
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == PropertyNotify && event.xproperty.atom == XA_RESOURCE_MANAGER) changed = true;
        }
        if (std::exchange(changed, false)) {
            const std::optional<float> scale = read_scale(display, root);
            // A reading without Xft.dpi is not reported but still becomes last, so the same scale
            // coming back later counts as a change.
            if (scale && scale != last) {
                changed_.store(*scale);
                if (wake_) wake_();
            }
            last = scale;
            // The reply may have brought a later change's event along, read
            // off the socket into Xlib's queue, where poll would not see it.
            continue;
        }
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
        // A stop byte, or a broken X connection, ends the watch.
        if (fds[1].revents) break;
        if (fds[0].revents & (POLLERR | POLLHUP)) break;
    }
    XCloseDisplay(display);
}

}  // namespace quorin
