// The real program's window shell under Xvfb with openbox and a private
// session bus whose StatusNotifierWatcher is played by the test: the tray
// icon of a running client, its menu and Activate, and the caption moving
// the real window through the window manager.
#include "platform/window.h"

#include "dbus_fixture.h"
#include "temp_dir.h"
#include "xvfb_display.h"

#include <gtest/gtest.h>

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
    void TearDown() override { test::stop_process(client_); }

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

}  // namespace
}  // namespace quorin
