// The real program's window shell under Xvfb with openbox and a private
// session bus whose StatusNotifierWatcher is played by the test: the tray
// icon of a running client, its menu and Activate, the caption moving the
// real window through the window manager, and a signed-in chat window
// (against the development server) that hides to the tray on close, comes
// back on Activate and on a second start, resizes by its borders and quits
// from the tray menu.
#include "platform/window.h"
#include "ui/apply_events.h"
#include "ui/client_app.h"
#include "ui/login.h"
#include "ui/saved_login.h"
#include "ui/server_address.h"

#include "dbus_fixture.h"
#include "app_fixture.h"
#include "devserver_process.h"
#include "temp_dir.h"
#include "sanitizer.h"
#include "xvfb_display.h"

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status
#undef None

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <thread>

namespace quorin {
namespace {

using namespace std::chrono_literals;

const std::string kProgram = std::string(QUORIN_BINARY_DIR) + "/client/quorin";

std::string run(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
        ::pclose(pipe);
    }
    return out;
}

struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
    bool viewable = false;
};

// What xwininfo reports for the window.
Geometry geometry(unsigned long window) {
    std::string info = run("xwininfo -id " + std::to_string(window));
    Geometry g;
    std::smatch m;
    auto number = [&](const char* label) {
        std::regex re(std::string(label) + R"(\s*(-?\d+))");
        return std::regex_search(info, m, re) ? std::stoi(m[1]) : -1;
    };
    g.x = number("Absolute upper-left X:");
    g.y = number("Absolute upper-left Y:");
    g.width = number("Width:");
    g.height = number("Height:");
    g.viewable = info.find("IsViewable") != std::string::npos;
    return g;
}

bool is_maximised(unsigned long window) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    Atom state = XInternAtom(display, "_NET_WM_STATE", False);
    Atom vert = XInternAtom(display, "_NET_WM_STATE_MAXIMIZED_VERT", False);
    Atom type;
    int format;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    bool found = false;
    if (XGetWindowProperty(display, window, state, 0, 64, False, XA_ATOM, &type, &format, &count, &after, &data) ==
            Success &&
        data) {
        auto* atoms = reinterpret_cast<Atom*>(data);
        for (unsigned long i = 0; i < count; ++i) found |= atoms[i] == vert;
        XFree(data);
    }
    XCloseDisplay(display);
    return found;
}

// The colour (0xRRGGBB) of the window's pixel at (x, y).
unsigned long pixel_at(unsigned long window, int x, int y) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return 0;
    XImage* image = XGetImage(display, window, x, y, 1, 1, AllPlanes, ZPixmap);
    unsigned long pixel = image ? XGetPixel(image, 0, 0) & 0xffffff : 0;
    if (image) XDestroyImage(image);
    XCloseDisplay(display);
    return pixel;
}

// What a pager's close button does: _NET_CLOSE_WINDOW to the window manager,
// which asks the window to close (WM_DELETE_WINDOW).
void close_through_window_manager(unsigned long window) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "_NET_CLOSE_WINDOW", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = CurrentTime;
    event.xclient.data.l[1] = 2;  // a pager
    XSendEvent(display, DefaultRootWindow(display), False, SubstructureRedirectMask | SubstructureNotifyMask,
               &event);
    XCloseDisplay(display);
}

template <class Check>
bool eventually(Check check, std::chrono::milliseconds limit = 5000ms) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (check()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return check();
}

void xdotool(const std::string& args) {
    std::string command = "xdotool " + args + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

class Shell : public ::testing::Test {
protected:
    static void SetUpTestSuite() { display_ = new test::XvfbDisplay(); }
    static void TearDownTestSuite() {
        delete display_;
        display_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(display_->ok());
        ASSERT_TRUE(bus_.ok());
        ::setenv("QUORIN_CONFIG_DIR", folder_.path().c_str(), 1);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1);
        std::filesystem::create_directories(screens_);
    }
    void TearDown() override {
        test::stop_process(client_);
        ::unsetenv("QUORIN_SERVER");
        ::unsetenv("XDG_DATA_HOME");
    }

    void screenshot(const std::string& step) {
        std::string file = (screens_ / ("shell-" + step + ".png")).string();
        std::system(("import -display " + display_->name() + " -window root " + file).c_str());
    }

    static test::XvfbDisplay* display_;
    test::PrivateBus bus_;
    test::TempDir folder_;
    std::filesystem::path screens_ = std::filesystem::path(QUORIN_BINARY_DIR) / "screens";
    pid_t client_ = -1;
};

test::XvfbDisplay* Shell::display_ = nullptr;

TEST_F(Shell, TrayIconActivateAndQuitFromTheMenu) {
    test::TestWatcher watcher(bus_.address());
    ASSERT_TRUE(watcher.ok());
    client_ = test::spawn_quiet({kProgram, "--skip-update-once"});
    auto window = test::wait_for_window("Quorin.Painted", client_, 15000ms, 20ms);
    ASSERT_TRUE(window);
    ASSERT_TRUE(watcher.wait_registered(1, 5000ms));
    const std::string service = watcher.registered().front();
    test::TestPanel panel(bus_.address());
    std::optional<std::string> tooltip;
    for (int i = 0; i < 200 && tooltip != "Кворин · Окно входа"; ++i) {
        tooltip = panel.tooltip_title(service);
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(tooltip, "Кворин · Окно входа");
    EXPECT_EQ(panel.icon_sizes(service).size(), 6u);
    screenshot("sign-in");

    // "Скрыть", then Activate brings the window back.
    auto menu = panel.menu(service);
    ASSERT_EQ(menu.size(), 3u);
    EXPECT_EQ(menu[0].second, "Скрыть");
    ASSERT_TRUE(panel.call(service, "/MenuBar", "com.canonical.dbusmenu", "Event", "isvu", menu[0].first, "clicked",
                           "i", 0, 0u));
    for (int i = 0; i < 300 && geometry(window->window).viewable; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(geometry(window->window).viewable);
    for (int i = 0; i < 300 && panel.menu(service)[0].second != "Открыть"; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(panel.menu(service)[0].second, "Открыть");
    ASSERT_TRUE(panel.call(service, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate", "ii", 0, 0));
    for (int i = 0; i < 300 && !geometry(window->window).viewable; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(geometry(window->window).viewable);

    // "Выйти из программы" ends the program.
    ASSERT_TRUE(panel.call(service, "/MenuBar", "com.canonical.dbusmenu", "Event", "isvu", 0x4803, "clicked", "i", 0,
                           0u));
    EXPECT_EQ(test::wait_exit(client_, 10000ms), 0);
    client_ = -1;
}

TEST_F(Shell, CaptionDragMovesTheRealWindow) {
    if (QUORIN_UNDER_ASAN) GTEST_SKIP() << "the sanitized program misses the first steps of a timed drag; the plain build runs it";
    client_ = test::spawn_quiet({kProgram, "--skip-update-once"});
    auto window = test::wait_for_window("Quorin.Painted", client_, 15000ms, 20ms);
    ASSERT_TRUE(window);
    std::this_thread::sleep_for(300ms);
    Geometry before = geometry(window->window);
    ASSERT_TRUE(before.viewable);
    EXPECT_EQ(before.width, 886);
    EXPECT_EQ(before.height, 510);
    const int x = before.x + 300, y = before.y + 15;
    auto xdotool = [](const std::string& args) { return std::system(("xdotool " + args).c_str()); };
    xdotool("mousemove " + std::to_string(x) + " " + std::to_string(y));
    std::this_thread::sleep_for(100ms);
    xdotool("mousedown 1");
    std::this_thread::sleep_for(100ms);
    for (int step = 1; step <= 10; ++step) {
        xdotool("mousemove " + std::to_string(x - 10 * step) + " " + std::to_string(y + 8 * step));
        std::this_thread::sleep_for(30ms);
    }
    std::this_thread::sleep_for(100ms);
    xdotool("mouseup 1");
    std::this_thread::sleep_for(300ms);
    Geometry after = geometry(window->window);
    screenshot("moved");
    EXPECT_NEAR(after.x - before.x, -100, 12);
    EXPECT_NEAR(after.y - before.y, 80, 12);
    EXPECT_EQ(after.width, 886);
    // The button is up again for the window: a click on the close box ends
    // the program (signed out, nothing under way).
    xdotool("mousemove " + std::to_string(after.x + 886 - 22) + " " + std::to_string(after.y + 15) + " click 1");
    EXPECT_EQ(test::wait_exit(client_, 10000ms), 0);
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
    client_ = test::spawn_quiet({kProgram, "--skip-update-once"});
    auto found = test::wait_for_window("Quorin.Painted", client_, 15000ms, 20ms);
    ASSERT_TRUE(found);
    const unsigned long window = found->window;
    ASSERT_TRUE(test::wait_for_window("Quorin.SignedIn", client_, 20000ms, 20ms)) << "never signed in";
    ASSERT_TRUE(watcher.wait_registered(1, 5000ms));
    const std::string service = watcher.registered().back();
    test::TestPanel panel(bus_.address());
    EXPECT_TRUE(eventually([&] { return panel.tooltip_title(service) == "Кворин · В сети · shellfox"; }))
        << panel.tooltip_title(service).value_or("(none)");

    // After the sign-in card the chat window opens maximised.
    ASSERT_TRUE(eventually([&] { return is_maximised(window); }, 10000ms)) << "the chat window never maximised";
    ASSERT_TRUE(eventually([&] { return geometry(window).width == 1280; }));

    // F11 restores it; the caption's middle button maximises it again and
    // restores it once more.
    // A quick tap, likely to begin and end while one frame is drawn.
    xdotool("key --window " + std::to_string(window) + " F11");
    ASSERT_TRUE(eventually([&] { return !is_maximised(window) && geometry(window).width < 1280; }))
        << "F11 did not restore the window";
    Geometry restored = geometry(window);
    auto click_at = [&](int x, int y) {
        xdotool("mousemove --window " + std::to_string(window) + " " + std::to_string(x) + " " + std::to_string(y));
        std::this_thread::sleep_for(100ms);
        xdotool("click 1");
    };
    click_at(restored.width - 66, 15);
    ASSERT_TRUE(eventually([&] { return is_maximised(window) && geometry(window).width == 1280; }))
        << "the caption's maximise button did nothing";
    Geometry maximised = geometry(window);
    click_at(maximised.width - 66, 15);
    ASSERT_TRUE(eventually([&] { return !is_maximised(window) && geometry(window).width < 1280; }))
        << "the caption's restore button did nothing";
    xdotool("mousemove --window " + std::to_string(window) + " 300 300");
    std::this_thread::sleep_for(300ms);
    restored = geometry(window);
    // The chat caption in its fill colour, with the fox's orange coat in
    // the middle of its icon.
    EXPECT_EQ(pixel_at(window, 400, 3), 0x3b3247u);
    EXPECT_EQ(pixel_at(window, restored.width - 200, 27), 0x3b3247u);
    const unsigned long coat = pixel_at(window, 15, 15);
    EXPECT_TRUE((coat >> 16) > 200 && ((coat >> 8) & 0xff) > 80 && ((coat >> 8) & 0xff) < 160 && (coat & 0xff) < 90)
        << std::hex << coat;
    screenshot("chat-restored");

    // The bottom-right resize border: the window manager resizes the real window.
    const int grab_x = restored.x + restored.width - 2, grab_y = restored.y + restored.height - 2;
    xdotool("mousemove " + std::to_string(grab_x) + " " + std::to_string(grab_y));
    std::this_thread::sleep_for(100ms);
    xdotool("mousedown 1");
    std::this_thread::sleep_for(150ms);
    for (int step = 1; step <= 10; ++step) {
        xdotool("mousemove " + std::to_string(grab_x + 12 * step) + " " + std::to_string(grab_y + 8 * step));
        std::this_thread::sleep_for(30ms);
    }
    std::this_thread::sleep_for(100ms);
    xdotool("mouseup 1");
    EXPECT_TRUE(eventually([&] {
        Geometry g = geometry(window);
        return std::abs(g.width - restored.width - 120) <= 6 && std::abs(g.height - restored.height - 80) <= 6;
    })) << geometry(window).width << "x" << geometry(window).height << " from " << restored.width << "x"
        << restored.height;
    Geometry resized = geometry(window);
    EXPECT_EQ(resized.x, restored.x);
    EXPECT_EQ(resized.y, restored.y);
    xdotool("mousemove --window " + std::to_string(window) + " 300 300");
    std::this_thread::sleep_for(300ms);
    screenshot("chat-resized");

    // The caption's close box hides the window to the tray; the program lives on.
    click_at(resized.width - 22, 15);
    EXPECT_TRUE(eventually([&] { return !geometry(window).viewable; })) << "the close box did not hide the window";
    EXPECT_FALSE(test::wait_exit(client_, 200ms)) << "the program ended";
    EXPECT_TRUE(eventually([&] {
        auto menu = panel.menu(service);
        return !menu.empty() && menu[0].second == "Открыть";
    }));

    // Activate brings it back.
    ASSERT_TRUE(panel.call(service, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate", "ii", 0, 0));
    EXPECT_TRUE(eventually([&] { return geometry(window).viewable; })) << "Activate did not show the window";

    // A close through the window manager hides it again.
    close_through_window_manager(window);
    EXPECT_TRUE(eventually([&] { return !geometry(window).viewable; })) << "a window-manager close did not hide";
    EXPECT_FALSE(test::wait_exit(client_, 200ms)) << "the program ended";

    // A second start wakes the first window and leaves.
    pid_t second = test::spawn_quiet({kProgram, "--skip-update-once"});
    EXPECT_EQ(test::wait_exit(second, 10000ms), 0);
    EXPECT_TRUE(eventually([&] { return geometry(window).viewable; })) << "the second start did not wake the window";
    EXPECT_FALSE(test::wait_exit(client_, 200ms)) << "the first program ended";

    // "Выйти из программы" ends it.
    ASSERT_TRUE(panel.call(service, "/MenuBar", "com.canonical.dbusmenu", "Event", "isvu", 0x4803, "clicked", "i", 0,
                           0u));
    EXPECT_EQ(test::wait_exit(client_, 10000ms), 0);
    client_ = -1;
}

}  // namespace
}  // namespace quorin
