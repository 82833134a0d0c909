#include "xvfb_display.h"

#include "sanitizer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

extern char** environ;

namespace quorin::test {

using namespace std::chrono_literals;

pid_t spawn_quiet(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

pid_t spawn_logged(const std::vector<std::string>& args, const std::string& log,
                   const std::vector<std::string>& env) {
    std::vector<std::string> entries;
    for (char** e = environ; *e; ++e) entries.emplace_back(*e);
    for (const std::string& change : env) {
        const std::string name = change.substr(0, change.find('='));
        std::erase_if(entries, [&](const std::string& e) { return e.starts_with(name + "="); });
        if (change.find('=') != std::string::npos) entries.push_back(change);
    }
    std::vector<char*> argv, envp;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (std::chrono::steady_clock::now() >= end) return std::nullopt;
        std::this_thread::sleep_for(5ms);
    }
}

void stop_process(pid_t pid, std::chrono::milliseconds limit) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    if (wait_exit(pid, limit)) return;
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

std::optional<FoundWindow> wait_for_window(std::string_view property, pid_t pid,
                                           std::chrono::milliseconds limit,
                                           std::chrono::milliseconds poll) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        for (const auto& w : find_windows_with_property(property))
            if (static_cast<pid_t>(w.pid) == pid) return w;
        if (std::chrono::steady_clock::now() >= end) return std::nullopt;
        std::this_thread::sleep_for(poll);
    }
}

namespace {

using Deadline = std::chrono::steady_clock::time_point;

// Reads the events of `display` until `wanted` accepts one; false once `end`
// has passed.
template <class Wanted>
bool wait_for_event(Display* display, Deadline end, Wanted wanted) {
    for (;;) {
        while (XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
            if (wanted(event)) return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left <= 0ms) return false;
        pollfd readable{ConnectionNumber(display), POLLIN, 0};
        ::poll(&readable, 1, static_cast<int>(std::min<std::chrono::milliseconds>(left, 100ms).count()));
    }
}

// A window that is gone by the time a request names it must not end the
// test process through Xlib's default handler.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

}  // namespace

bool sync_with_window(unsigned long window, int rounds, std::chrono::milliseconds limit) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    auto previous = XSetErrorHandler(ignore_x_error);
    const Window root = DefaultRootWindow(display);
    const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
    const Atom ping = XInternAtom(display, "_NET_WM_PING", False);
    // The program answers at the root window, meant for the window manager;
    // any client listening there sees the answer too.
    XSelectInput(display, root, SubstructureNotifyMask);
    static long last_id = 0x51000000;
    const Deadline end = std::chrono::steady_clock::now() + limit;
    bool answered = true;
    for (int round = 0; round < rounds && answered; ++round) {
        const long id = ++last_id;
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = protocols;
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(ping);
        event.xclient.data.l[1] = id;
        event.xclient.data.l[2] = static_cast<long>(window);
        XSendEvent(display, window, False, NoEventMask, &event);
        answered = wait_for_event(display, end, [&](const XEvent& e) {
            return e.type == ClientMessage && e.xclient.message_type == protocols &&
                   static_cast<Atom>(e.xclient.data.l[0]) == ping && e.xclient.data.l[1] == id;
        });
    }
    XCloseDisplay(display);
    XSetErrorHandler(previous);
    return answered;
}

bool wait_pointer_free(std::chrono::milliseconds limit) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    const Deadline end = std::chrono::steady_clock::now() + limit;
    bool free = false;
    for (;;) {
        if (XGrabPointer(display, DefaultRootWindow(display), False, 0, GrabModeAsync, GrabModeAsync, None, None,
                         CurrentTime) == GrabSuccess) {
            XUngrabPointer(display, CurrentTime);
            XSync(display, False);
            free = true;
            break;
        }
        if (std::chrono::steady_clock::now() >= end) break;
        std::this_thread::sleep_for(10ms);
    }
    XCloseDisplay(display);
    return free;
}

namespace {

// The window manager has taken the screen once the root window names its
// check window; a client started earlier sees no EWMH support at all and
// cannot be maximised.
bool window_manager_ready(const std::string& display_name) {
    Display* display = XOpenDisplay(display_name.c_str());
    if (!display) return false;
    Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", True);
    bool ready = false;
    if (check != None) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False, XA_WINDOW, &type,
                               &format, &count, &after, &data) == Success)
            ready = type == XA_WINDOW && count == 1;
        if (data) XFree(data);
    }
    XCloseDisplay(display);
    return ready;
}

// Openbox answers _NET_REQUEST_FRAME_EXTENTS from its event loop, which it
// enters only once it has finished taking over the screen. A request that
// comes before may be dropped, so it is asked again until it answers.
bool window_manager_answers(const std::string& display_name, Deadline end) {
    Display* display = XOpenDisplay(display_name.c_str());
    if (!display) return false;
    const Window root = DefaultRootWindow(display);
    const Window probe = XCreateSimpleWindow(display, root, 0, 0, 1, 1, 0, 0, 0);
    const Atom extents = XInternAtom(display, "_NET_FRAME_EXTENTS", False);
    XSelectInput(display, probe, PropertyChangeMask);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = probe;
    event.xclient.message_type = XInternAtom(display, "_NET_REQUEST_FRAME_EXTENTS", False);
    event.xclient.format = 32;
    bool answered = false;
    while (!answered && std::chrono::steady_clock::now() < end) {
        XSendEvent(display, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
        const Deadline again = std::min(end, std::chrono::steady_clock::now() + 200ms);
        answered = wait_for_event(display, again, [&](const XEvent& e) {
            return e.type == PropertyNotify && e.xproperty.window == probe && e.xproperty.atom == extents;
        });
    }
    XDestroyWindow(display, probe);
    XCloseDisplay(display);
    return answered;
}

// Xvfb picks a free display itself and writes its number to fd 3 once it
// accepts clients: parallel suites never race for one number.
pid_t spawn_xvfb(std::string& name, const std::string& screen, const std::vector<std::string>& options) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    std::vector<std::string> args = {"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp"};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string number;
    // Seconds on a loaded machine; the number comes as soon as it listens.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (pid > 0 && std::chrono::steady_clock::now() < deadline) {
        pollfd wait{fds[0], POLLIN, 0};
        if (::poll(&wait, 1, 100) <= 0) continue;
        char c = 0;
        if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
        number += c;
    }
    ::close(fds[0]);
    if (pid > 0 && number.empty()) {
        stop_process(pid, 2000ms);
        return -1;
    }
    name = ":" + number;
    return pid;
}

}  // namespace

XvfbDisplay::XvfbDisplay(const std::string& screen, const std::vector<std::string>& options) {
    xvfb_ = spawn_xvfb(name_, screen, options);
    if (xvfb_ <= 0) {
        name_.clear();
        return;
    }
    ::setenv("DISPLAY", name_.c_str(), 1);
    if (QUORIN_UNDER_ASAN) {
        // Programs drawn on this display end with blocks still held by Mesa's
        // software driver, unloaded by then, so the leak report names no
        // code; memory errors and undefined behaviour are still caught.
        std::string options = ::getenv("ASAN_OPTIONS") ? ::getenv("ASAN_OPTIONS") : "";
        ::setenv("ASAN_OPTIONS", (options + (options.empty() ? "" : ":") + "detect_leaks=0").c_str(), 1);
    }
    // A loaded machine can take seconds to start the window manager; one
    // that ended before taking the screen is started again.
    openbox_ = spawn_quiet({"openbox"});
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!window_manager_ready(name_) && std::chrono::steady_clock::now() < deadline) {
        if (openbox_ <= 0 || wait_exit(openbox_, 0ms)) openbox_ = spawn_quiet({"openbox"});
        std::this_thread::sleep_for(10ms);
    }
    // It sets the property before it has finished taking over the screen.
    window_manager_answers(name_, deadline);
}

XvfbDisplay::~XvfbDisplay() {
    stop_process(openbox_, 2000ms);
    stop_process(xvfb_, 2000ms);
}

void in_child_process(const std::function<void()>& body) {
    std::fflush(nullptr);  // nothing buffered is printed twice
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        body();
        std::fflush(nullptr);
        ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the window's process failed (its output is above)";
}

}  // namespace quorin::test
