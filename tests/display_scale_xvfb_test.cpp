// The real program on a dense screen: Xft.dpi in the X resources sets the
// scale GLFW reports, and the sign-in window, its caption, its close box and
// its text grow with it, while a click still lands on the point under it.
#include "platform/display_scale.h"
#include "platform/dpi_watch.h"
#include "ui/server_address.h"

#include "app_fixture.h"
#include "devserver_process.h"
#include "temp_dir.h"
#include "x11_window.h"
#include "xvfb_display.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace quorin {
namespace {

using namespace std::chrono_literals;

constexpr auto kExit = 60000ms;

constexpr unsigned long kCaptionFill = 0x3b3247;
constexpr unsigned long kButtonHighlight = 0x524460;

struct DpiCase {
    int dpi;
    float scale;
    int width, height;   // the sign-in window in pixels: 886 x 510 points
    int caption_height;  // 30 points
    int close_width;     // 44 points
};

class DisplayScaleOnScreen : public ::testing::TestWithParam<DpiCase> {};

TEST_P(DisplayScaleOnScreen, SignInWindowCaptionAndCloseBoxGrowWithXftDpi) {
    const DpiCase c = GetParam();
    // Room for the 150 % window on a screen of that density.
    test::XvfbDisplay display("1920x1200x24");
    ASSERT_TRUE(display.ok());
    test::set_xft_dpi(c.dpi);
    test::TempDir folder;
    ::setenv("QUORIN_CONFIG_DIR", folder.path().c_str(), 1);

    pid_t client = test::spawn_quiet({test::kClientProgram, "--skip-update-once"});
    auto window = test::wait_for_window("Quorin.Painted", client, test::kProgramStart, 20ms);
    ASSERT_TRUE(window);
    test::WindowGeometry g;
    EXPECT_TRUE(test::eventually([&] {
        g = test::window_geometry(window->window);
        return g.width == c.width && g.height == c.height;
    })) << g.width << "x" << g.height;

    // The caption: its fill ends at exactly 30 points, the last row its
    // own and the next one the screen's; the close box is 44 points wide.
    const int caption = c.caption_height, box_left = g.width - c.close_width;
    EXPECT_EQ(test::pixel_at(window->window, box_left - 3, caption - 1), kCaptionFill);
    EXPECT_NE(test::pixel_at(window->window, box_left - 3, caption), kCaptionFill);
    EXPECT_NE(test::pixel_at(window->window, 40, caption), kCaptionFill);

    // Hovered, the close box lights up over exactly its 44 x 30 points (the
    // pointer at its lower left corner, so its tooltip opens below the caption).
    test::xdotool("mousemove " + std::to_string(g.x + box_left + 3) + " " + std::to_string(g.y + caption - 3));
    ASSERT_TRUE(test::sync_with_window(window->window));
    EXPECT_TRUE(test::eventually([&] { return test::pixel_at(window->window, g.width - 2, 2) == kButtonHighlight; }));
    EXPECT_EQ(test::pixel_at(window->window, box_left + 2, caption - 2), kButtonHighlight);
    EXPECT_EQ(test::pixel_at(window->window, box_left - 3, caption - 2), kCaptionFill);
    // No strip of caption fill under the lit box.
    EXPECT_EQ(test::pixel_at(window->window, g.width - 2, caption - 1), kButtonHighlight);
    EXPECT_NE(test::pixel_at(window->window, g.width - 2, caption), kButtonHighlight);
    EXPECT_NE(test::pixel_at(window->window, g.width - 2, caption), kCaptionFill);
    test::save_screen("display-scale-" + std::to_string(c.dpi));

    // A click in the lower part of the close box, in pixels, is in it in
    // points too: signed out, it ends the program.
    test::xdotool("mousemove " + std::to_string(g.x + g.width - c.close_width / 2) + " " +
            std::to_string(g.y + caption - 4));
    ASSERT_TRUE(test::sync_with_window(window->window));
    test::xdotool("click 1");
    EXPECT_EQ(test::wait_exit(client, kExit), 0);
    test::stop_process(client);
    ::unsetenv("QUORIN_CONFIG_DIR");
}

INSTANTIATE_TEST_SUITE_P(Dpi, DisplayScaleOnScreen,
                         ::testing::Values(DpiCase{96, 1.0f, 886, 510, 30, 44}, DpiCase{144, 1.5f, 1329, 765, 45, 66}),
                         [](const auto& info) { return std::to_string(info.param.dpi) + "dpi"; });

// At 1.5 a maximised window 1280 pixels wide is 853⅓ points: the frame
// and its read-back reach the last pixel column and the last row, so the
// lit close box runs to the window's right edge and the caption's fill to
// its left one.
TEST(DisplayScaleMaximised, TheLastColumnAndRowArePaintedAtOneAndAHalf) {
    test::XvfbDisplay display("1280x800x24");
    ASSERT_TRUE(display.ok());
    test::set_xft_dpi(144);
    test::TempDir dir;
    test::DevServerProcess server({"--port", "0", "--state", (dir.path() / "state.json").string()});
    ASSERT_NE(server.port(), 0);
    auto checked = validate_server_address("ws://127.0.0.1:" + std::to_string(server.port()), "");
    ASSERT_TRUE(checked);
    ASSERT_TRUE(test::register_account(checked.value(), "edgefox", "correct horse"));
    ::setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
    ::setenv("QUORIN_SERVER", checked.value().url.c_str(), 1);
    test::RememberedLoginClient client(dir.path(), "edgefox", checked.value());
    ASSERT_TRUE(client.wait_for_chat()) << "never reached the chat window";
    const unsigned long window = client.window();
    test::WindowGeometry g;
    // The sign-in card first; then the chat window, maximised over the screen.
    ASSERT_TRUE(test::eventually([&] {
        g = test::window_geometry(window);
        return test::is_maximised(window) && g.width == 1280 && g.height == 800;
    })) << g.width << "x" << g.height;
    test::raise(window);
    ASSERT_TRUE(test::sync_with_window(window));
    // The close box is the last 66 pixels of the 45-pixel caption.
    test::xdotool("mousemove " + std::to_string(g.x + g.width - 33) + " " + std::to_string(g.y + 40));
    ASSERT_TRUE(test::sync_with_window(window));
    EXPECT_TRUE(test::eventually([&] { return test::pixel_at(window, g.width - 2, 2) == kButtonHighlight; }));
    test::save_screen("display-scale-144-maximised");
    for (int y : {0, 2, 20, 43}) {
        EXPECT_EQ(test::pixel_at(window, g.width - 1, y), kButtonHighlight) << "last column, row " << y;
        EXPECT_EQ(test::pixel_at(window, 0, y), kCaptionFill) << "first column, row " << y;
    }
    // Below the caption, the last column and the last row are the panels'
    // own, as the ones next to them are.
    for (int y : {100, 400, g.height - 3})
        EXPECT_EQ(test::pixel_at(window, g.width - 1, y), test::pixel_at(window, g.width - 2, y)) << "row " << y;
    for (int x : {5, 640, g.width - 5})
        EXPECT_EQ(test::pixel_at(window, x, g.height - 1), test::pixel_at(window, x, g.height - 2)) << "column " << x;
    ::unsetenv("QUORIN_SERVER");
    ::unsetenv("XDG_DATA_HOME");
}

// A settings daemon changing Xft.dpi while the program runs: the window
// takes the new scale without a restart, keeping its size in points, and
// its caption grows with it.
TEST(DisplayScaleChange, XftDpiChangedWhileRunningTakesEffect) {
    test::XvfbDisplay display("1920x1200x24");
    ASSERT_TRUE(display.ok());
    test::set_xft_dpi(96);
    test::TempDir folder;
    ::setenv("QUORIN_CONFIG_DIR", folder.path().c_str(), 1);
    pid_t client = test::spawn_quiet({test::kClientProgram, "--skip-update-once"});
    auto window = test::wait_for_window("Quorin.Painted", client, test::kProgramStart, 20ms);
    ASSERT_TRUE(window);
    test::WindowGeometry g;
    EXPECT_TRUE(test::eventually([&] {
        g = test::window_geometry(window->window);
        return g.width == 886 && g.height == 510;
    })) << g.width << "x" << g.height;

    test::set_xft_dpi(144);
    EXPECT_TRUE(test::eventually([&] {
        g = test::window_geometry(window->window);
        return g.width == 1329 && g.height == 765;
    })) << g.width << "x" << g.height;
    ASSERT_TRUE(test::sync_with_window(window->window));
    const int caption = 45, box_left = g.width - 66;
    EXPECT_TRUE(test::eventually([&] { return test::pixel_at(window->window, box_left - 3, caption - 2) == kCaptionFill; }));
    EXPECT_NE(test::pixel_at(window->window, box_left - 3, caption + 3), kCaptionFill);
    test::save_screen("display-scale-changed-144");
    test::stop_process(client);
    ::unsetenv("QUORIN_CONFIG_DIR");
}

// At 144 dpi the sign-in window (1329 x 765 pixels) is wider than a
// 1280 x 800 screen: it is held to the screen, centred, with its close box
// on it, and gets its 886 x 510 points back when the scale returns.
TEST(DisplayScaleChange, AWindowTooLargeForTheScreenStaysOnIt) {
    test::XvfbDisplay display("1280x800x24");
    ASSERT_TRUE(display.ok());
    test::set_xft_dpi(96);
    test::TempDir folder;
    ::setenv("QUORIN_CONFIG_DIR", folder.path().c_str(), 1);
    pid_t client = test::spawn_quiet({test::kClientProgram, "--skip-update-once"});
    auto window = test::wait_for_window("Quorin.Painted", client, test::kProgramStart, 20ms);
    ASSERT_TRUE(window);
    test::WindowGeometry g;
    auto has_size = [&](int width, int height) {
        return test::eventually([&] {
            g = test::window_geometry(window->window);
            return g.width == width && g.height == height;
        });
    };
    EXPECT_TRUE(has_size(886, 510)) << g.width << "x" << g.height;

    test::set_xft_dpi(144);
    // Moved and sized by two requests: the window manager keeps the grown
    // window on the screen (at y 35) until the move arrives.
    EXPECT_TRUE(test::eventually([&] {
        g = test::window_geometry(window->window);
        return g.width == 1280 && g.height == 765 && g.x == 0 && g.y == 17;
    })) << g.width << "x" << g.height << " at " << g.x << "," << g.y;
    ASSERT_TRUE(test::sync_with_window(window->window));
    // The caption's fill just left of the close box, as the screen shows it.
    const int box_left = g.width - 66;
    EXPECT_TRUE(test::eventually([&] {
        const auto strip = test::screen_strip(window->window, box_left - 3, 43, 1);
        return !strip.empty() && strip[0] == kCaptionFill;
    }));
    test::save_screen("display-scale-held-144");

    test::set_xft_dpi(96);
    EXPECT_TRUE(has_size(886, 510)) << g.width << "x" << g.height;
    test::stop_process(client);
    ::unsetenv("QUORIN_CONFIG_DIR");
}

// The watch starts after the window has painted, so the resources may have
// changed since the window took its scale: a first reading that differs is
// a change, one that agrees is not, and later changes follow either way.
TEST(DpiWatch, TakesWhatChangedBeforeItStartedAndAfter) {
    test::XvfbDisplay display("1280x800x24");
    ASSERT_TRUE(display.ok());
    struct Case {
        const char* what;
        int dpi_at_start;
        float window_scale;
        int dpi_later;
        float first_change;
    };
    const Case cases[] = {
        {"changed before the start", 144, 1.0f, 144, 1.5f},
        {"changed back before the start", 96, 1.5f, 96, 1.0f},
        {"as the window took it", 144, 1.5f, 120, 1.25f},
    };
    for (const Case& c : cases) {
        test::set_xft_dpi(c.dpi_at_start);
        std::atomic<int> wakes{0};
        DpiWatch watch([&wakes] { ++wakes; }, c.window_scale);
        if (c.dpi_later != c.dpi_at_start) test::set_xft_dpi(c.dpi_later);
        EXPECT_TRUE(test::eventually([&] { return wakes.load() > 0; })) << c.what;
        EXPECT_EQ(watch.take_change(), std::optional<float>(c.first_change)) << c.what;
    }
}

// The address of a local X display's socket (":N").
sockaddr_un display_socket(const std::string& name) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "/tmp/.X11-unix/X%s", name.c_str() + 1);
    return address;
}

// A display between one client and Xvfb that can hold what the server sends
// and hand it over in one write: a reply and an event after it then reach
// the client together, as they do when the client is slow to read.
class HeldDisplay {
public:
    explicit HeldDisplay(const std::string& real) : real_(real) {
        for (int number = 4000 + ::getpid() % 1000; number < 6000 && listener_ < 0; ++number) {
            const std::string name = ":" + std::to_string(number);
            const sockaddr_un address = display_socket(name);
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                ::listen(fd, 1) == 0) {
                listener_ = fd;
                path_ = address.sun_path;
                name_ = name;
            } else if (fd >= 0) {
                ::close(fd);
            }
        }
        int ends[2];
        if (listener_ >= 0 && ::pipe2(ends, O_CLOEXEC) == 0) {
            stop_read_ = ends[0];
            stop_write_ = ends[1];
            thread_ = std::thread([this] { run(); });
        }
    }
    ~HeldDisplay() {
        if (thread_.joinable()) {
            (void)!::write(stop_write_, "x", 1);
            thread_.join();
        }
        for (int fd : {listener_, client_, server_, stop_read_, stop_write_})
            if (fd >= 0) ::close(fd);
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    HeldDisplay(const HeldDisplay&) = delete;
    HeldDisplay& operator=(const HeldDisplay&) = delete;

    const std::string& name() const { return name_; }
    void hold() {
        std::lock_guard lock(mutex_);
        holding_ = true;
    }
    std::size_t held() {
        std::lock_guard lock(mutex_);
        return held_.size();
    }
    // Everything held so far, in one write; what comes later is held too
    // while `keep_holding`.
    bool release(bool keep_holding) {
        std::lock_guard lock(mutex_);
        holding_ = keep_holding;
        const bool whole = ::send(client_, held_.data(), held_.size(), MSG_NOSIGNAL) == ssize_t(held_.size());
        held_.clear();
        return whole;
    }

private:
    // False when told to stop.
    bool wait_for(int fd) {
        for (;;) {
            pollfd fds[2] = {{fd, POLLIN, 0}, {stop_read_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) return false;
            if (fds[1].revents) return false;
            if (fds[0].revents) return true;
        }
    }

    void run() {
        if (!wait_for(listener_)) return;
        client_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        const sockaddr_un address = display_socket(real_);
        server_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (client_ < 0 || ::connect(server_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            return;
        char buffer[65536];
        for (;;) {
            pollfd fds[3] = {{client_, POLLIN, 0}, {server_, POLLIN, 0}, {stop_read_, POLLIN, 0}};
            if (::poll(fds, 3, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[2].revents) return;
            if (fds[0].revents) {
                const ssize_t n = ::read(client_, buffer, sizeof buffer);
                if (n <= 0 || ::send(server_, buffer, std::size_t(n), MSG_NOSIGNAL) != n) return;
            }
            if (fds[1].revents) {
                const ssize_t n = ::read(server_, buffer, sizeof buffer);
                if (n <= 0) return;
                std::lock_guard lock(mutex_);
                if (holding_)
                    held_.append(buffer, std::size_t(n));
                else if (::send(client_, buffer, std::size_t(n), MSG_NOSIGNAL) != n)
                    return;
            }
        }
    }

    std::string real_, name_, path_;
    int listener_ = -1, client_ = -1, server_ = -1, stop_read_ = -1, stop_write_ = -1;
    std::mutex mutex_;
    bool holding_ = false;
    std::string held_;
    std::thread thread_;
};

// A change whose event comes in with the reply to the reading of the one
// before is still taken: Xlib reads both off the socket at once, and the
// event waits in its queue, where a wait on the socket does not see it.
TEST(DpiWatch, TakesAChangeWhoseEventCameWithTheLastReading) {
    test::XvfbDisplay display("1280x800x24");
    ASSERT_TRUE(display.ok());
    const std::string real = display.name();
    test::set_xft_dpi(96);
    HeldDisplay held(real);
    ASSERT_FALSE(held.name().empty());
    // Only the watch goes through the held display; the test's own changes
    // go to the real one.
    ::setenv("DISPLAY", held.name().c_str(), 1);
    struct RealDisplayBack {
        const std::string& name;
        ~RealDisplayBack() { ::setenv("DISPLAY", name.c_str(), 1); }
    } back{real};
    DpiWatch watch({}, 1.0f);
    std::optional<float> last;
    auto takes = [&](float scale) {
        return test::eventually([&] {
            if (auto change = watch.take_change()) last = change;
            return last == scale;
        }, 10000ms);
    };
    // Once this change is taken, the watch has connected and waits.
    test::set_xft_dpi(120, real);
    ASSERT_TRUE(takes(1.25f));

    held.hold();
    test::set_xft_dpi(144, real);  // an event of 32 bytes
    ASSERT_TRUE(test::eventually([&] { return held.held() >= 32; }));
    ASSERT_TRUE(held.release(true));  // the watch reads the resources again
    ASSERT_TRUE(test::eventually([&] { return held.held() >= 32 + 16; }));  // the reply, with "Xft.dpi:\t144\n"
    test::set_xft_dpi(192, real);  // and an event behind it
    ASSERT_TRUE(test::eventually([&] { return held.held() >= 32 + 16 + 32; }));
    ASSERT_TRUE(held.release(false));
    EXPECT_TRUE(takes(2.0f)) << "the last change taken: " << (last ? *last : 0.0f);
}

}  // namespace
}  // namespace quorin
