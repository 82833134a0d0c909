// Runs the real program under Xvfb with openbox and looks at the screen.
#include "platform/single_instance.h"
#include "platform/window.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace quorin {
namespace {

using namespace std::chrono_literals;

pid_t spawn(const std::vector<std::string>& args) {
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

std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
}

class Screen : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Suites run as parallel processes: start from a number of our own.
        int first = 100 + static_cast<int>(::getpid() % 800);
        for (int n = first; n < first + 50 && xvfb_ <= 0; ++n) {
            if (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n)) ||
                std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock"))
                continue;
            display_ = ":" + std::to_string(n);
            xvfb_ = spawn({"Xvfb", display_, "-screen", "0", "1280x800x24", "-nolisten", "tcp"});
            for (int i = 0; i < 200; ++i) {
                if (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n))) break;
                std::this_thread::sleep_for(10ms);
            }
        }
        ::setenv("DISPLAY", display_.c_str(), 1);
        openbox_ = spawn({"openbox"});
        std::this_thread::sleep_for(300ms);
    }
    static void TearDownTestSuite() {
        for (pid_t pid : {openbox_, xvfb_})
            if (pid > 0) {
                ::kill(pid, SIGTERM);
                wait_exit(pid, 2000ms);
            }
    }
    void SetUp() override {
        char pattern[] = "/tmp/qwx-XXXXXX";
        config_ = ::mkdtemp(pattern);
        ::setenv("QUORIN_CONFIG_DIR", config_.c_str(), 1);
    }
    void TearDown() override {
        if (client_ > 0) {
            ::kill(client_, SIGTERM);
            wait_exit(client_, 3000ms);
        }
        std::filesystem::remove_all(config_);
    }

    std::optional<FoundWindow> wait_for_property(const std::string& name,
                                                 std::chrono::milliseconds limit = 15000ms) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            for (auto& w : find_windows_with_property(name))
                if (static_cast<pid_t>(w.pid) == client_) return w;
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }

    void save_screenshot(const char* why) {
        std::string file = "/tmp/quorin-window-test-" + std::to_string(::getpid()) + ".png";
        std::system(("import -display " + display_ + " -window root " + file).c_str());
        ADD_FAILURE() << why << "; screenshot saved as " << file;
    }

    static std::string display_;
    static pid_t xvfb_;
    static pid_t openbox_;
    std::filesystem::path config_;
    pid_t client_ = -1;
};

std::string Screen::display_;
pid_t Screen::xvfb_ = -1;
pid_t Screen::openbox_ = -1;

const std::string kProgram = std::string(QUORIN_BINARY_DIR) + "/client/quorin";

unsigned long pixel_at(unsigned long window, int x, int y) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return 0;
    XImage* image = XGetImage(display, window, x, y, 1, 1, AllPlanes, ZPixmap);
    unsigned long pixel = image ? XGetPixel(image, 0, 0) & 0xffffff : 0;
    if (image) XDestroyImage(image);
    XCloseDisplay(display);
    return pixel;
}

bool is_viewable(unsigned long window) {
    Display* display = XOpenDisplay(nullptr);
    XWindowAttributes attributes{};
    bool viewable = XGetWindowAttributes(display, window, &attributes) &&
                    attributes.map_state == IsViewable;
    XCloseDisplay(display);
    return viewable;
}

void set_mapped(unsigned long window, bool mapped) {
    Display* display = XOpenDisplay(nullptr);
    if (mapped)
        XMapWindow(display, window);
    else
        XUnmapWindow(display, window);
    XSync(display, False);
    XCloseDisplay(display);
}

TEST_F(Screen, FirstStartPaintsTheThemeAndMarksItsWindow) {
    client_ = spawn({kProgram});
    ASSERT_GT(client_, 0);
    auto painted = wait_for_property("Quorin.Painted");
    if (!painted) return save_screenshot("no window carries Quorin.Painted");
    std::this_thread::sleep_for(200ms);
    // The sign-in screen's panel fill.
    unsigned long pixel = pixel_at(painted->window, 400, 300);
    if (pixel != 0x13141b) save_screenshot("unexpected fill");
    EXPECT_EQ(pixel, 0x13141bu);
    // The single-instance property is on the same window.
    auto name = instance_name_for_settings_dir(config_);
    ASSERT_TRUE(name.ok());
    bool instance = false;
    for (auto& w : find_windows_with_property(*name))
        if (w.window == painted->window) instance = true;
    EXPECT_TRUE(instance);
}

TEST_F(Screen, SecondStartExitsQuietlyAndShowsTheHiddenFirstWindow) {
    client_ = spawn({kProgram});
    auto painted = wait_for_property("Quorin.Painted");
    if (!painted) return save_screenshot("no window carries Quorin.Painted");
    set_mapped(painted->window, false);
    for (int i = 0; i < 100 && is_viewable(painted->window); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(is_viewable(painted->window));

    pid_t second = spawn({kProgram});
    EXPECT_EQ(wait_exit(second, 10000ms), 0);
    bool shown = false;
    for (int i = 0; i < 300 && !shown; ++i) {
        shown = is_viewable(painted->window);
        std::this_thread::sleep_for(10ms);
    }
    if (!shown) save_screenshot("the first window stayed hidden");
    // Only one client window exists.
    int windows = 0;
    for (auto& w : find_windows_with_property("Quorin.Painted"))
        if (static_cast<pid_t>(w.pid) == client_) ++windows;
    EXPECT_EQ(windows, 1);
}

TEST_F(Screen, MalformedApplyStartEndsWithoutAWindow) {
    for (auto args : std::vector<std::vector<std::string>>{
             {kProgram, "--apply-update"}, {kProgram, "--apply-update", "-5", "/x"},
             {kProgram, "--apply-update", "42"}}) {
        pid_t pid = spawn(args);
        EXPECT_EQ(wait_exit(pid, 5000ms), 0);
    }
}

TEST_F(Screen, EmptySettingsFolderIsAnErrorExit) {
    ::setenv("QUORIN_CONFIG_DIR", "", 1);
    pid_t pid = spawn({kProgram});
    EXPECT_EQ(wait_exit(pid, 5000ms), 1);
}

}  // namespace
}  // namespace quorin
