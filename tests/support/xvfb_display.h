// A private X display for programs that open windows: Xvfb on a free display
// number with openbox as the window manager; DISPLAY points at it while it
// lives.
#pragma once

#include "platform/window.h"

#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorin::test {

// The client program of this build.
inline const std::string kClientProgram = std::string(QUORIN_BINARY_DIR) + "/client/quorin";
// Ten times what a loaded machine running the sanitized program was seen to
// take to start it (drawing in software, 11 s), sign in or exit; the waits
// end as soon as their event comes.
inline constexpr std::chrono::milliseconds kProgramStart{120000};

// Starts a program found on PATH with its output sent to /dev/null; -1 when
// it cannot be started.
pid_t spawn_quiet(const std::vector<std::string>& args);

// The same with its standard error written to the file `log`, and `env`
// ("NAME=value" sets, a bare "NAME" removes) over this process's environment.
pid_t spawn_logged(const std::vector<std::string>& args, const std::string& log,
                   const std::vector<std::string>& env = {});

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

// A round trip through the event loop of the program that owns `window`: a
// _NET_WM_PING, answered once the program has read every event the server
// had queued for it before. Each further round lets the frames those events
// asked for run first, so a pointer move made before the call has been drawn
// with. A click the window manager holds first (to focus the window) may
// still reach the program later. False when an answer did not come within
// `limit`.
bool sync_with_window(unsigned long window, int rounds = 2,
                      std::chrono::milliseconds limit = std::chrono::seconds(30));

// Waits until no client holds the pointer: a move or resize the window
// manager (or the program itself) carried out has ended, so the next click
// reaches the window under the pointer. False after `limit`.
bool wait_pointer_free(std::chrono::milliseconds limit = std::chrono::seconds(30));

// Runs `body`, which opens a window in this process, in a forked child that
// ends without the leak check: the GL driver keeps a few allocations past its
// unloading, which are none of ours. The child's failures print as they
// happen; a child that failed or died fails the calling test.
void in_child_process(const std::function<void()>& body);

class XvfbDisplay {
public:
    // `screen`: width x height x depth; `options`: more of the server's
    // own, such as an extension turned off.
    explicit XvfbDisplay(const std::string& screen = "1280x800x24", const std::vector<std::string>& options = {});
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

// A fixture whose tests share one display: started before the suite's first
// test and stopped after its last, where a display a test would cost each
// test a start of Xvfb and the window manager.
class DisplaySuite : public ::testing::Test {
protected:
    static void SetUpTestSuite() { display_ = new XvfbDisplay(); }
    static void TearDownTestSuite() {
        delete display_;
        display_ = nullptr;
    }
    static const XvfbDisplay& display() { return *display_; }

private:
    static inline XvfbDisplay* display_ = nullptr;
};

}  // namespace quorin::test
