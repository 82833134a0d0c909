// A private X display for programs that open windows: Xvfb on a free display
// number with openbox as the window manager; DISPLAY points at it while it
// lives.
#pragma once

#include "platform/window.h"

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorin::test {

// Starts a program found on PATH with its output sent to /dev/null; -1 when
// it cannot be started.
pid_t spawn_quiet(const std::vector<std::string>& args);

// The exit code (128 + signal when killed), or none when `pid` is still
// running after `limit`.
std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit);

// SIGTERM, then SIGKILL when it has not ended within `limit`; always reaped.
void stop_process(pid_t pid, std::chrono::milliseconds limit = std::chrono::milliseconds(3000));

// The window of process `pid` that carries `property`, polled every `poll`;
// none when it has not appeared within `limit`.
std::optional<FoundWindow> wait_for_window(std::string_view property, pid_t pid,
                                           std::chrono::milliseconds limit,
                                           std::chrono::milliseconds poll);

class XvfbDisplay {
public:
    XvfbDisplay();
    ~XvfbDisplay();
    XvfbDisplay(const XvfbDisplay&) = delete;
    XvfbDisplay& operator=(const XvfbDisplay&) = delete;

    bool ok() const { return xvfb_ > 0 && !name_.empty(); }
    const std::string& name() const { return name_; }

private:
    std::string name_;
    pid_t xvfb_ = -1;
    pid_t openbox_ = -1;
};

}  // namespace quorin::test
