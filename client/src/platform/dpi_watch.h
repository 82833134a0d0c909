// The desktop's display scale while the window runs. A settings daemon
// changes it by rewriting the root window's X resources (Xft.dpi in
// RESOURCE_MANAGER); GLFW reads them once, when it starts, so the watch
// follows them on a connection and a thread of its own.
#pragma once

#include "platform/owned_fd.h"

#include <atomic>
#include <functional>
#include <optional>
#include <string_view>
#include <thread>

namespace quorin {

// The content scale Xft.dpi gives in X resources text (dpi / 96): none
// when the text names no Xft.dpi or its value is not a positive number.
std::optional<float> xft_dpi_scale(std::string_view resources);

class DpiWatch {
public:
    // `wake` runs on the watch's thread after each change. `content_scale`
    // is the scale the window took when it opened: the watch may start
    // well after that, so a first reading that differs counts as a change.
    DpiWatch(std::function<void()> wake, float content_scale);
    ~DpiWatch();
    DpiWatch(const DpiWatch&) = delete;
    DpiWatch& operator=(const DpiWatch&) = delete;

    // The content scale the resources give since they last changed, once;
    // none when they did not change (or name no Xft.dpi).
    std::optional<float> take_change();

private:
    void run();

    std::function<void()> wake_;
    float content_scale_;
    // A pipe: a byte written on stop_write_ ends the thread.
    OwnedFd stop_read_, stop_write_;
    std::atomic<float> changed_{0.0f};  // 0: nothing new
    std::thread thread_;
};

}  // namespace quorin
