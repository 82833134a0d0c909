// The real program's window shell under Xvfb with openbox and a private
// session bus whose StatusNotifierWatcher is played by the test: the tray
// icon of a running client, its menu and Activate, the caption moving the
// real window through the window manager, and a signed-in chat window
// (against the development server) that hides to the tray on close, comes
// back on Activate and on a second start, resizes by its borders and quits
// from the tray menu.
#include "platform/window.h"
#include "ui/apply_events.h"
#include "ui/caption.h"
#include "ui/client_app.h"
#include "ui/login.h"
#include "ui/saved_login.h"
#include "ui/server_address.h"

#include "dbus_fixture.h"
#include "app_fixture.h"
#include "devserver_process.h"
#include "temp_dir.h"
#include "sanitizer.h"
#include "x11_window.h"
#include "xvfb_display.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#undef Status
#undef None

#include <cstdlib>
#include <filesystem>
#include <thread>

namespace quorin {
namespace {

using namespace std::chrono_literals;

using test::eventually;
using test::is_maximised;
using test::pixel_at;
using test::sync_with_window_manager;
using test::window_geometry;
using test::WindowGeometry;
using test::wm_state;
using test::xdotool;


constexpr auto kSignIn = 120000ms;
constexpr auto kExitLimit = 60000ms;

// What a pager's close button does: _NET_CLOSE_WINDOW to the window manager,
// which asks the window to close (WM_DELETE_WINDOW).
void close_through_window_manager(unsigned long window) {
    test::send_client_message(window, "_NET_CLOSE_WINDOW", {CurrentTime, 2 /* a pager */},
                              test::MessageTo::window_manager);
}

struct Pointer {
    int x = 0, y = 0;
    bool left_down = false;
};

Pointer pointer() {
    Pointer p;
    Display* display = XOpenDisplay(nullptr);
    if (!display) return p;
    Window root = 0, child = 0;
    int x = 0, y = 0;
    unsigned mask = 0;
    if (XQueryPointer(display, DefaultRootWindow(display), &root, &child, &p.x, &p.y, &x, &y, &mask))
        p.left_down = (mask & Button1Mask) != 0;
    XCloseDisplay(display);
    return p;
}

// xdotool returns once it has sent its request; these return once the
// server has carried it out, so an event that follows comes after it.
void move_pointer(int x, int y) {
    xdotool("mousemove " + std::to_string(x) + " " + std::to_string(y));
    EXPECT_TRUE(eventually([&] {
        Pointer p = pointer();
        return p.x == x && p.y == y;
    })) << "the pointer did not reach " << x << "," << y;
}

void left_button(bool down) {
    xdotool(down ? "mousedown 1" : "mouseup 1");
    EXPECT_TRUE(eventually([&] { return pointer().left_down == down; }));
}

// A point on the screen.
struct At {
    int x = 0, y = 0;
    bool operator==(const At&) const = default;
};
std::ostream& operator<<(std::ostream& out, const At& at) { return out << at.x << "," << at.y; }

// What the program asked of the window manager when a drag of its caption or
// border began (_NET_WM_MOVERESIZE): where the pointer was, which way.
struct HandOver {
    At pointer;
    long direction = -1;  // 8 a move, 4 a resize by the bottom-right corner
};

// The request as it passes the root window on its way to the window manager.
class HandOverSpy {
public:
    explicit HandOverSpy(unsigned long window) : display_(XOpenDisplay(nullptr)), window_(window) {
        if (!display_) return;
        request_ = XInternAtom(display_, "_NET_WM_MOVERESIZE", False);
        XSelectInput(display_, DefaultRootWindow(display_), SubstructureNotifyMask);
        XSync(display_, False);
    }
    ~HandOverSpy() {
        if (display_) XCloseDisplay(display_);
    }
    HandOverSpy(const HandOverSpy&) = delete;
    HandOverSpy& operator=(const HandOverSpy&) = delete;

    // The first request the server had passed on before this call.
    std::optional<HandOver> seen() {
        if (!display_) return std::nullopt;
        XSync(display_, False);
        while (XPending(display_)) {
            XEvent e;
            XNextEvent(display_, &e);
            if (!first_ && e.type == ClientMessage && e.xclient.message_type == request_ &&
                e.xclient.window == window_)
                first_ = HandOver{{static_cast<int>(e.xclient.data.l[0]), static_cast<int>(e.xclient.data.l[1])},
                                  e.xclient.data.l[2]};
        }
        return first_;
    }

private:
    Display* display_;
    unsigned long window_;
    Atom request_ = 0;
    std::optional<HandOver> first_;
};

// A drag with the left button from `from` to `to` in `steps` steps. The
// program hands it to the window manager from where the pointer is when it
// sees the drag begin: at the press on a border, at the first step past
// ImGui's threshold on the caption, later when the press reached it late
// (the window manager holds a click on a window until it has focused it).
// So until the hand-over shows, each step waits for the program to draw with
// the pointer there. The window manager follows only the motion that comes
// after it has taken the pointer, so at `to` the pointer stirs until the
// window shows `arrived(hand-over)`; then the button goes up and the pointer
// is free again. The hand-over, none when the drag failed.
template <class Arrived>
std::optional<HandOver> drag(unsigned long window, int steps, At from, At to, bool at_press, Arrived arrived) {
    HandOverSpy spy(window);
    auto point = [&](int step) {
        return At{from.x + (to.x - from.x) * step / steps, from.y + (to.y - from.y) * step / steps};
    };
    move_pointer(from.x, from.y);
    if (!test::sync_with_window(window)) return std::nullopt;
    left_button(true);
    if (at_press) eventually([&] { return spy.seen().has_value(); });
    for (int step = 1; step <= steps; ++step) {
        // Handed over at the last point, the window would have nothing to follow.
        if (step == steps && !spy.seen()) break;
        move_pointer(point(step).x, point(step).y);
        if (!spy.seen() && !test::sync_with_window(window)) break;
    }
    const std::optional<HandOver> handed = spy.seen();
    const bool there = handed && eventually([&] {
        if (arrived(*handed)) return true;
        move_pointer(to.x + 1, to.y);
        move_pointer(to.x, to.y);
        return false;
    });
    left_button(false);
    const bool free = test::wait_pointer_free() && test::sync_with_window(window);
    EXPECT_TRUE(handed) << "the program never handed the drag to the window manager";
    if (!handed) return std::nullopt;
    bool on_the_way = false;
    for (int step = 0; step < steps; ++step) on_the_way |= handed->pointer == point(step);
    EXPECT_TRUE(on_the_way) << "handed over at " << handed->pointer << ", not where the pointer passed";
    EXPECT_TRUE(there) << "the window did not follow the pointer from " << handed->pointer;
    EXPECT_TRUE(free) << "the pointer stayed held after the button went up";
    return handed;
}

class Shell : public test::DisplaySuite {
protected:
    void SetUp() override {
        ASSERT_TRUE(display().ok());
        ASSERT_TRUE(bus_.ok());
        ::setenv("QUORIN_CONFIG_DIR", folder_.path().c_str(), 1);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1);
    }
    void TearDown() override {
        test::stop_process(client_);
        ::unsetenv("QUORIN_SERVER");
        ::unsetenv("XDG_DATA_HOME");
    }

    void screenshot(const std::string& step) { test::save_screen("shell-" + step); }

    test::PrivateBus bus_;
    test::TempDir folder_;
    pid_t client_ = -1;
};

TEST_F(Shell, TrayIconActivateAndQuitFromTheMenu) {
    test::TestWatcher watcher(bus_.address());
    ASSERT_TRUE(watcher.ok());
    client_ = test::spawn_quiet({test::kClientProgram, "--skip-update-once"});
    auto window = test::wait_for_window("Quorin.Painted", client_, test::kProgramStart, 20ms);
    ASSERT_TRUE(window);
    ASSERT_TRUE(watcher.wait_registered(1, 30000ms));
    const std::string service = watcher.registered().front();
    test::TestPanel panel(bus_.address());
    std::optional<std::string> tooltip;
    eventually([&] {
        tooltip = panel.tooltip_title(service);
        return tooltip == "Кворин · Окно входа";
    });
    EXPECT_EQ(tooltip, "Кворин · Окно входа");
    EXPECT_EQ(panel.icon_sizes(service).size(), 6u);
    screenshot("sign-in");

    // "Скрыть", then Activate brings the window back.
    auto menu = panel.menu(service);
    ASSERT_EQ(menu.size(), 3u);
    EXPECT_EQ(menu[0].second, "Скрыть");
    ASSERT_TRUE(panel.call(service, "/MenuBar", "com.canonical.dbusmenu", "Event", "isvu", menu[0].first, "clicked",
                           "i", 0, 0u));
    eventually([&] { return !window_geometry(window->window).viewable; });
    EXPECT_FALSE(window_geometry(window->window).viewable);
    eventually([&] {
        auto items = panel.menu(service);
        return !items.empty() && items[0].second == "Открыть";
    });
    EXPECT_EQ(panel.menu(service)[0].second, "Открыть");
    ASSERT_TRUE(panel.call(service, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate", "ii", 0, 0));
    eventually([&] { return window_geometry(window->window).viewable; });
    EXPECT_TRUE(window_geometry(window->window).viewable);

    // "Выйти из программы" ends the program.
    ASSERT_TRUE(panel.call(service, "/MenuBar", "com.canonical.dbusmenu", "Event", "isvu", 0x4803, "clicked", "i", 0,
                           0u));
    EXPECT_EQ(test::wait_exit(client_, kExitLimit), 0);
    client_ = -1;
}

TEST_F(Shell, CaptionDragMovesTheRealWindow) {
    client_ = test::spawn_quiet({test::kClientProgram, "--skip-update-once"});
    auto window = test::wait_for_window("Quorin.Painted", client_, test::kProgramStart, 20ms);
    ASSERT_TRUE(window);
    // The sign-in window is placed in the middle of the screen in its first frames.
    WindowGeometry before;
    ASSERT_TRUE(eventually([&] {
        before = window_geometry(window->window);
        return before.viewable && std::abs(before.x - (1280 - before.width) / 2) <= 1 &&
               std::abs(before.y - (800 - before.height) / 2) <= 1;
    })) << "never placed: " << before.x << "," << before.y << " " << before.width << "x" << before.height;
    EXPECT_EQ(before.width, 886);
    EXPECT_EQ(before.height, 510);
    // Ten steps of (-10, +8) on the caption: the window moves with the
    // pointer from where the move was handed over, to the pixel.
    const At start{before.x + 300, before.y + 15}, end{start.x - 100, start.y + 80};
    auto moved_with = [&](const HandOver& handed) {
        WindowGeometry g = window_geometry(window->window);
        return g.x - before.x == end.x - handed.pointer.x && g.y - before.y == end.y - handed.pointer.y;
    };
    auto handed = drag(window->window, 10, start, end, false, moved_with);
    ASSERT_TRUE(handed);
    EXPECT_EQ(handed->direction, 8);
    WindowGeometry after = window_geometry(window->window);
    screenshot("moved");
    EXPECT_EQ(after.x - before.x, end.x - handed->pointer.x);
    EXPECT_EQ(after.y - before.y, end.y - handed->pointer.y);
    EXPECT_EQ(after.width, 886);
    // The button is up again for the window: a click on the close box ends
    // the program (signed out, nothing under way).
    move_pointer(after.x + 886 - 22, after.y + 15);
    ASSERT_TRUE(test::sync_with_window(window->window));
    xdotool("click 1");
    EXPECT_EQ(test::wait_exit(client_, kExitLimit), 0);
    client_ = -1;
}

TEST_F(Shell, SignedInWindowHidesToTheTrayComesBackResizesAndQuits) {
    test::DevServerProcess server({"--port", "0", "--state", (folder_.path() / "server-state.json").string()});
    const std::uint16_t port = server.port();
    ASSERT_NE(port, 0);
    auto settings = validate_server_address("ws://127.0.0.1:" + std::to_string(port), "");
    ASSERT_TRUE(settings);
    ASSERT_TRUE(test::register_account(settings.value(), "shellfox", "correct horse"));
    // The program signs in by itself with a remembered login.
    ::setenv("XDG_DATA_HOME", (folder_.path() / "data").c_str(), 1);
    ::setenv("QUORIN_SERVER", settings.value().url.c_str(), 1);
    const std::filesystem::path connection = folder_.path() / "connection.json";
    ASSERT_TRUE(save_connection(connection, settings.value(), "shellfox"));
    ASSERT_TRUE(write_remembered_login(connection, display_server_address(settings.value()), "shellfox",
                                       "correct horse"));

    test::TestWatcher watcher(bus_.address());
    ASSERT_TRUE(watcher.ok());
    client_ = test::spawn_quiet({test::kClientProgram, "--skip-update-once"});
    auto found = test::wait_for_window("Quorin.Painted", client_, test::kProgramStart, 20ms);
    ASSERT_TRUE(found);
    const unsigned long window = found->window;
    ASSERT_TRUE(test::wait_for_window("Quorin.SignedIn", client_, kSignIn, 20ms)) << "never signed in";
    ASSERT_TRUE(watcher.wait_registered(1, 30000ms));
    const std::string service = watcher.registered().back();
    test::TestPanel panel(bus_.address());
    EXPECT_TRUE(eventually([&] { return panel.tooltip_title(service) == "Кворин · В сети · shellfox"; }))
        << panel.tooltip_title(service).value_or("(none)");

    // After the sign-in card the chat window opens maximised.
    ASSERT_TRUE(eventually([&] { return is_maximised(window); })) << "the chat window never maximised";
    ASSERT_TRUE(eventually([&] { return window_geometry(window).width == 1280; }));

    // F11 restores it; the caption's middle button maximises it again and
    // restores it once more.
    // A quick tap, likely to begin and end while one frame is drawn.
    xdotool("key --window " + std::to_string(window) + " F11");
    ASSERT_TRUE(eventually([&] { return !is_maximised(window) && window_geometry(window).width < 1280; }))
        << "F11 did not restore the window";
    WindowGeometry restored = window_geometry(window);
    // A click where the program has drawn with the pointer over the spot.
    auto click_at = [&](int x, int y) {
        WindowGeometry g = window_geometry(window);
        move_pointer(g.x + x, g.y + y);
        EXPECT_TRUE(test::sync_with_window(window));
        xdotool("click 1");
    };
    // The middle of a caption button, counted from the right (1 is the close
    // box), as the caption lays them out.
    auto caption_button = [](int width, int from_right) {
        return static_cast<int>(static_cast<float>(width) - kCaptionButtonWidth * (static_cast<float>(from_right) - 0.5f));
    };
    const int caption_middle = static_cast<int>(kCaptionHeight / 2);
    click_at(caption_button(restored.width, 2), caption_middle);
    ASSERT_TRUE(eventually([&] { return is_maximised(window) && window_geometry(window).width == 1280; }))
        << "the caption's maximise button did nothing";
    WindowGeometry maximised = window_geometry(window);
    click_at(caption_button(maximised.width, 2), caption_middle);
    ASSERT_TRUE(eventually([&] { return !is_maximised(window) && window_geometry(window).width < 1280; }))
        << "the caption's restore button did nothing";
    restored = window_geometry(window);
    move_pointer(restored.x + 300, restored.y + 300);
    ASSERT_TRUE(test::sync_with_window(window));
    // The chat caption in its fill colour, with the fox's orange coat in
    // the middle of its icon; read once the restored size has been drawn.
    auto orange = [](unsigned long c) {
        return (c >> 16) > 200 && ((c >> 8) & 0xff) > 80 && ((c >> 8) & 0xff) < 160 && (c & 0xff) < 90;
    };
    eventually([&] {
        return pixel_at(window, 400, 3) == 0x3b3247u && pixel_at(window, restored.width - 200, 27) == 0x3b3247u &&
               orange(pixel_at(window, 15, 15));
    });
    EXPECT_EQ(pixel_at(window, 400, 3), 0x3b3247u);
    EXPECT_EQ(pixel_at(window, restored.width - 200, 27), 0x3b3247u);
    const unsigned long coat = pixel_at(window, 15, 15);
    EXPECT_TRUE(orange(coat)) << std::hex << coat;
    screenshot("chat-restored");

    // The bottom-right resize border: the window manager resizes the real window.
    // The press hands the resize over at once: it starts at the border.
    const At grab{restored.x + restored.width - 2, restored.y + restored.height - 2};
    auto grown = [&](const HandOver&) {
        WindowGeometry g = window_geometry(window);
        return std::abs(g.width - restored.width - 120) <= 6 && std::abs(g.height - restored.height - 80) <= 6;
    };
    auto handed = drag(window, 10, grab, At{grab.x + 120, grab.y + 80}, true, grown);
    EXPECT_TRUE(handed && grown(*handed))
        << window_geometry(window).width << "x" << window_geometry(window).height << " from " << restored.width << "x"
        << restored.height;
    if (handed) {
        EXPECT_EQ(handed->pointer, grab);
        EXPECT_EQ(handed->direction, 4);
    }
    WindowGeometry resized = window_geometry(window);
    EXPECT_EQ(resized.x, restored.x);
    EXPECT_EQ(resized.y, restored.y);
    move_pointer(resized.x + 300, resized.y + 300);
    EXPECT_TRUE(test::sync_with_window(window));
    screenshot("chat-resized");

    // The caption's close box hides the window to the tray; the program lives on.
    click_at(caption_button(resized.width, 1), caption_middle);
    EXPECT_TRUE(eventually([&] { return !window_geometry(window).viewable; })) << "the close box did not hide the window";
    EXPECT_FALSE(test::wait_exit(client_, 200ms)) << "the program ended";
    EXPECT_TRUE(eventually([&] {
        auto menu = panel.menu(service);
        return !menu.empty() && menu[0].second == "Открыть";
    }));

    // Activate brings it back.
    ASSERT_TRUE(panel.call(service, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate", "ii", 0, 0));
    EXPECT_TRUE(eventually([&] { return window_geometry(window).viewable; })) << "Activate did not show the window";

    // A close through the window manager hides it again.
    close_through_window_manager(window);
    EXPECT_TRUE(eventually([&] { return !window_geometry(window).viewable; })) << "a window-manager close did not hide";
    EXPECT_FALSE(test::wait_exit(client_, 200ms)) << "the program ended";

    // A second start wakes the first window and leaves.
    pid_t second = test::spawn_quiet({test::kClientProgram, "--skip-update-once"});
    EXPECT_EQ(test::wait_exit(second, test::kProgramStart), 0);
    EXPECT_TRUE(eventually([&] { return window_geometry(window).viewable; })) << "the second start did not wake the window";
    EXPECT_FALSE(test::wait_exit(client_, 200ms)) << "the first program ended";

    // "Выйти из программы" ends it.
    ASSERT_TRUE(panel.call(service, "/MenuBar", "com.canonical.dbusmenu", "Event", "isvu", 0x4803, "clicked", "i", 0,
                           0u));
    EXPECT_EQ(test::wait_exit(client_, kExitLimit), 0);
    client_ = -1;
}

// A signed-in chat window with a tray icon, against the development server.
class SignedInShell : public Shell {
protected:
    // The window once the chat window has opened maximised; none on
    // failure, with the step that failed in `failed_step_`.
    std::optional<unsigned long> start_signed_in() {
        auto fail = [&](const char* step) -> std::optional<unsigned long> {
            failed_step_ = step;
            return std::nullopt;
        };
        server_.emplace(std::vector<std::string>{"--port", "0", "--state",
                                                 (folder_.path() / "server-state.json").string()});
        const std::uint16_t port = server_->port();
        if (port == 0) return fail("the development server did not start");
        auto settings = validate_server_address("ws://127.0.0.1:" + std::to_string(port), "");
        if (!settings || !test::register_account(settings.value(), "edgefox", "correct horse"))
            return fail("the account could not be registered");
        ::setenv("XDG_DATA_HOME", (folder_.path() / "data").c_str(), 1);
        ::setenv("QUORIN_SERVER", settings.value().url.c_str(), 1);
        const std::filesystem::path connection = folder_.path() / "connection.json";
        if (!save_connection(connection, settings.value(), "edgefox") ||
            !write_remembered_login(connection, display_server_address(settings.value()), "edgefox",
                                    "correct horse"))
            return fail("the remembered login could not be written");
        watcher_.emplace(bus_.address());
        if (!watcher_->ok()) return fail("no tray watcher on the bus");
        client_ = test::spawn_quiet({test::kClientProgram, "--skip-update-once"});
        auto found = test::wait_for_window("Quorin.Painted", client_, test::kProgramStart, 20ms);
        if (!found) return fail("the program never painted a window");
        if (!test::wait_for_window("Quorin.SignedIn", client_, kSignIn, 20ms))
            return fail("the program never signed in");
        if (!watcher_->wait_registered(1, 30000ms)) return fail("the tray icon never registered");
        service_ = watcher_->registered().back();
        if (!eventually([&] { return is_maximised(found->window) && window_geometry(found->window).width == 1280; }))
            return fail("the chat window never opened maximised");
        return found->window;
    }

    bool activate() {
        return panel_.call(service_, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate", "ii", 0, 0);
    }

    std::optional<test::DevServerProcess> server_;
    std::optional<test::TestWatcher> watcher_;
    test::TestPanel panel_{bus_.address()};
    std::string service_;
    std::string failed_step_;
};

// A press on a resize border belongs to the window manager's resize: the
// caption button under it never sees it, nor the release after the drag.
// Each border and corner, the top ones over each caption button.
TEST_F(SignedInShell, BorderDragsResizeAndNeverPressACaptionButton) {
    auto found = start_signed_in();
    ASSERT_TRUE(found) << "no signed-in chat window: " << failed_step_;
    const unsigned long window = *found;
    xdotool("key --window " + std::to_string(window) + " F11");
    ASSERT_TRUE(eventually([&] { return !is_maximised(window) && window_geometry(window).width < 1280; }));
    ASSERT_TRUE(test::sync_with_window(window));

    struct Case {
        const char* border;
        long direction;        // of _NET_WM_MOVERESIZE
        double fx, fy;         // the press, as a share of the width and height
        int ox, oy;            // ... moved by these pixels from there
        int dx, dy;            // the drag
    };
    // The border is 5 pixels wide at this scale; presses land 2 pixels in.
    const Case cases[] = {
        {"top, above the minimise button", 1, 1.0, 0.0, -132 + 22, 2, 0, -20},
        {"top, above the maximise button", 1, 1.0, 0.0, -66, 2, 0, 20},
        {"top, above the close button", 1, 1.0, 0.0, -22, 2, 0, -20},
        {"top-right corner, on the close button", 2, 1.0, 0.0, -2, 2, 20, 20},
        {"top-left corner", 0, 0.0, 0.0, 2, 2, -20, -20},
        {"top, above the title", 1, 0.5, 0.0, 0, 2, 0, 20},
        {"left", 7, 0.0, 0.5, 2, 0, -20, 0},
        {"right", 3, 1.0, 0.5, -2, 0, 20, 0},
        {"bottom-left corner", 6, 0.0, 1.0, 2, -2, -20, 20},
        {"bottom", 5, 0.5, 1.0, 0, -2, 0, -20},
        {"bottom-right corner", 4, 1.0, 1.0, -2, -2, 20, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.border);
        const WindowGeometry before = window_geometry(window);
        const At grab{before.x + static_cast<int>(c.fx * before.width) + c.ox,
                      before.y + static_cast<int>(c.fy * before.height) + c.oy};
        // The edges the direction moves.
        const bool top = c.direction <= 2, left = c.direction == 0 || c.direction >= 6,
                   right = c.direction >= 2 && c.direction <= 4, bottom = c.direction >= 4 && c.direction <= 6;
        // Where the window goes when its moved edges follow the pointer from
        // where the resize was handed over.
        auto expected = [&](const HandOver& handed) {
            const int mx = grab.x + c.dx - handed.pointer.x, my = grab.y + c.dy - handed.pointer.y;
            WindowGeometry g = before;
            if (left) g.x += mx, g.width -= mx;
            if (right) g.width += mx;
            if (top) g.y += my, g.height -= my;
            if (bottom) g.height += my;
            return g;
        };
        auto resized = [&](const HandOver& handed) {
            const WindowGeometry g = window_geometry(window), want = expected(handed);
            return std::abs(g.x - want.x) <= 6 && std::abs(g.y - want.y) <= 6 &&
                   std::abs(g.width - want.width) <= 6 && std::abs(g.height - want.height) <= 6;
        };
        auto handed = drag(window, 6, grab, At{grab.x + c.dx, grab.y + c.dy}, true, resized);
        if (handed) {
            EXPECT_EQ(handed->direction, c.direction);
        }
        // Whatever the program did with the release has reached the window manager.
        EXPECT_TRUE(test::sync_with_window(window, 3));
        EXPECT_TRUE(sync_with_window_manager(window));
        const WindowGeometry after = window_geometry(window);
        const long state = wm_state(window);
        EXPECT_TRUE(after.viewable) << "hidden";
        EXPECT_EQ(state, 1) << "not in the normal state (3: minimised)";
        EXPECT_FALSE(is_maximised(window));
        EXPECT_TRUE(handed && resized(*handed))
            << after.x << "," << after.y << " " << after.width << "x" << after.height << " from " << before.x << ","
            << before.y << " " << before.width << "x" << before.height;
        EXPECT_FALSE(test::wait_exit(client_, 0ms)) << "the program ended";
        if (!after.viewable || state != 1) {
            // Brought back for the next case.
            screenshot(std::string("border-fault-") + std::to_string(c.direction));
            ASSERT_TRUE(activate());
            ASSERT_TRUE(eventually([&] { return window_geometry(window).viewable && wm_state(window) == 1; }));
        }
        if (is_maximised(window)) {
            xdotool("key --window " + std::to_string(window) + " F11");
            ASSERT_TRUE(eventually([&] { return !is_maximised(window); }));
        }
    }
    move_pointer(window_geometry(window).x + 300, window_geometry(window).y + 300);
    EXPECT_TRUE(test::sync_with_window(window));
    screenshot("chat-after-border-drags");
}

// The tray gives the window back as it was hidden: a maximised chat window
// comes back maximised, from Activate and from a second start; a restored
// one with its size and place.
TEST_F(SignedInShell, TheTrayGivesTheWindowBackInTheStateItWasHiddenIn) {
    auto found = start_signed_in();
    ASSERT_TRUE(found) << "no signed-in chat window: " << failed_step_;
    const unsigned long window = *found;
    const WindowGeometry maximised = window_geometry(window);
    // What a failed wait saw last.
    auto seen = [&] {
        const WindowGeometry g = window_geometry(window);
        return std::string(g.viewable ? "shown" : "hidden") + (is_maximised(window) ? " maximised " : " ") +
               std::to_string(g.x) + "," + std::to_string(g.y) + " " + std::to_string(g.width) + "x" +
               std::to_string(g.height) + ", state " + std::to_string(wm_state(window));
    };

    auto hide = [&] {
        close_through_window_manager(window);
        return eventually([&] { return !window_geometry(window).viewable; });
    };
    ASSERT_TRUE(hide()) << "a close did not hide the window: " << seen();
    ASSERT_TRUE(activate()) << "Activate did not reach the tray icon";
    EXPECT_TRUE(eventually([&] { return window_geometry(window).viewable && is_maximised(window); }))
        << "Activate gave it back " << seen();
    EXPECT_TRUE(eventually([&] {
        const WindowGeometry g = window_geometry(window);
        return g.width == maximised.width && g.height == maximised.height;
    })) << seen();
    ASSERT_TRUE(test::sync_with_window(window)) << "the window stopped answering after Activate: " << seen();
    screenshot("chat-back-maximised");

    ASSERT_TRUE(hide()) << "a close did not hide the window again: " << seen();
    pid_t second = test::spawn_quiet({test::kClientProgram, "--skip-update-once"});
    EXPECT_EQ(test::wait_exit(second, test::kProgramStart), 0) << "the second start";
    EXPECT_TRUE(eventually([&] { return window_geometry(window).viewable && is_maximised(window); }))
        << "the second start gave it back " << seen();

    // Restored, moved and hidden: it comes back restored, where it was.
    xdotool("key --window " + std::to_string(window) + " F11");
    ASSERT_TRUE(eventually([&] { return !is_maximised(window) && window_geometry(window).width < 1280; }))
        << "F11 did not restore it: " << seen();
    ASSERT_TRUE(test::sync_with_window(window)) << "the window stopped answering after F11: " << seen();
    const WindowGeometry restored = window_geometry(window);
    ASSERT_TRUE(hide()) << "a close did not hide the restored window: " << seen();
    ASSERT_TRUE(activate()) << "Activate did not reach the tray icon";
    ASSERT_TRUE(eventually([&] { return window_geometry(window).viewable; }))
        << "Activate did not show the restored window: " << seen();
    ASSERT_TRUE(test::sync_with_window(window)) << "the window stopped answering after Activate: " << seen();
    EXPECT_TRUE(sync_with_window_manager(window));
    const WindowGeometry back = window_geometry(window);
    EXPECT_FALSE(is_maximised(window));
    EXPECT_EQ(back.width, restored.width);
    EXPECT_EQ(back.height, restored.height);
    EXPECT_EQ(back.x, restored.x);
    EXPECT_EQ(back.y, restored.y);
}

}  // namespace
}  // namespace quorin
