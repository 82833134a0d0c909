// A newcomer's first run, as a user would go through it: the real program
// under Xvfb and openbox against the development server, driven with
// xdotool. Each screen passed is saved under <build>/screens.
#include "devserver_process.h"
#include "temp_dir.h"
#include "xvfb_display.h"

#include "ui/caption.h"
#include "ui/client_app.h"
#include "ui/login_screen.h"

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status

#include <poll.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quorin {
namespace {

using namespace std::chrono_literals;

const std::string kProgram = std::string(QUORIN_BINARY_DIR) + "/client/quorin";

struct Geometry {
    int width = 0, height = 0;
};

Geometry window_size(unsigned long window) {
    Display* display = XOpenDisplay(nullptr);
    XWindowAttributes attributes{};
    Geometry g;
    if (display && XGetWindowAttributes(display, window, &attributes)) g = {attributes.width, attributes.height};
    if (display) XCloseDisplay(display);
    return g;
}

unsigned long pixel_at(unsigned long window, int x, int y) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return 0;
    XImage* image = XGetImage(display, window, x, y, 1, 1, AllPlanes, ZPixmap);
    unsigned long pixel = image ? XGetPixel(image, 0, 0) & 0xffffff : 0;
    if (image) XDestroyImage(image);
    XCloseDisplay(display);
    return pixel;
}

// A rectangle of the window's pixels, row by row; empty when it cannot be read.
std::vector<unsigned long> pixels_in(unsigned long window, int x, int y, int width, int height) {
    std::vector<unsigned long> out;
    Display* display = XOpenDisplay(nullptr);
    if (!display) return out;
    XImage* image = XGetImage(display, window, x, y, unsigned(width), unsigned(height), AllPlanes, ZPixmap);
    for (int row = 0; image && row < height; ++row)
        for (int column = 0; column < width; ++column) out.push_back(XGetPixel(image, column, row) & 0xffffff);
    if (image) XDestroyImage(image);
    XCloseDisplay(display);
    return out;
}

// The first and last pixel of a row that are not the login panel's fill.
std::pair<int, int> drawn_span(unsigned long window, int left, int right, int y) {
    const auto row = pixels_in(window, left, y, right - left, 1);
    int first = -1, last = -1;
    for (int i = 0; i < int(row.size()); ++i)
        if (row[std::size_t(i)] != 0x161127) {
            if (first < 0) first = left + i;
            last = left + i;
        }
    return {first, last};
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

template <class Predicate>
bool eventually(Predicate ready, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (ready()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return ready();
}

int run(const std::string& command) { return std::system(command.c_str()); }

// The window manager's ping goes through the program's event loop after the
// input sent before it. Three in a row, each sent once the one before was
// answered: that input has been read and the two frames it asks for (a
// click's press and its release) are drawn. A loaded machine only makes
// this wait longer, where a fixed pause would end too soon.
bool settle(unsigned long window, std::chrono::milliseconds limit = 60000ms) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
    const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
    const Atom ping = XInternAtom(display, "_NET_WM_PING", False);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool answered = true;
    for (long round = 1; round <= 3 && answered; ++round) {
        // The tag stands where the window manager puts its time stamp.
        const long tag = 0x7e570000 + round;
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = protocols;
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(ping);
        event.xclient.data.l[1] = tag;
        event.xclient.data.l[2] = static_cast<long>(window);
        XSendEvent(display, window, False, NoEventMask, &event);
        XFlush(display);
        answered = false;
        // The answer goes to the root window, to whoever listens there.
        while (!answered && std::chrono::steady_clock::now() < deadline) {
            while (!answered && XPending(display)) {
                XEvent reply;
                XNextEvent(display, &reply);
                answered = reply.type == ClientMessage && reply.xclient.message_type == protocols &&
                           static_cast<Atom>(reply.xclient.data.l[0]) == ping && reply.xclient.data.l[1] == tag &&
                           static_cast<unsigned long>(reply.xclient.data.l[2]) == window;
            }
            pollfd readable{ConnectionNumber(display), POLLIN, 0};
            if (!answered) ::poll(&readable, 1, 50);
        }
    }
    XCloseDisplay(display);
    EXPECT_TRUE(answered) << "window " << window << " did not answer the ping";
    return answered;
}

class SignInE2e : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(display_.ok());
        server_ = std::make_unique<test::DevServerProcess>(
            std::vector<std::string>{"--port", "0", "--state", (folder_.path() / "server-state.json").string()});
        const std::uint16_t port = server_->port();
        ASSERT_NE(port, 0);
        std::filesystem::create_directories(folder_.path() / "config");
        ::setenv("QUORIN_CONFIG_DIR", (folder_.path() / "config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (folder_.path() / "data").c_str(), 1);
        ::setenv("QUORIN_SERVER", ("ws://127.0.0.1:" + std::to_string(port)).c_str(), 1);
        std::filesystem::create_directories(std::string(QUORIN_BINARY_DIR) + "/screens");
    }
    void TearDown() override {
        test::stop_process(client_);
        ::unsetenv("QUORIN_SERVER");
    }

    void save(const char* step) {
        run("import -display " + display_.name() + " -window root " + std::string(QUORIN_BINARY_DIR) +
            "/screens/signin_e2e-" + step + ".png");
    }

    unsigned long start_client() {
        client_ = test::spawn_quiet({kProgram});
        auto window = test::wait_for_window("Quorin.Painted", client_, 60000ms, 20ms);
        return window ? window->window : 0;
    }

    // A click at a point of the window, in its own coordinates. The pointer
    // stays there until the program has drawn the click's frames: it reads
    // the pointer's position when a frame begins.
    void click(unsigned long window, float x, float y) {
        run("xdotool mousemove --window " + std::to_string(window) + " " + std::to_string(static_cast<int>(x)) +
            " " + std::to_string(static_cast<int>(y)) + " click 1");
        settle(window);
    }
    // Typed into the field last clicked, before anything else happens there.
    void type(unsigned long window, const std::string& text) {
        run("xdotool type --delay 30 '" + text + "'");
        settle(window);
    }

    test::XvfbDisplay display_;
    test::TempDir folder_;
    std::unique_ptr<test::DevServerProcess> server_;
    pid_t client_ = -1;
};

// Offsets of the widgets from the column's top-left corner with the theme's
// fonts and spacing (the nickname field, the password field, the checkbox,
// the submit button and the mode link).
const ImVec2 kNickField{160, 148};
const ImVec2 kPasswordField{160, 209};
const ImVec2 kRememberBox{14, 252};
const ImVec2 kSubmitButton{160, 294};
const ImVec2 kModeLink{170, 330};
// A point inside the nickname field, clear of its text.
const ImVec2 kNickFieldEdge{4, 148};

TEST_F(SignInE2e, NewcomerRegistersThenTheRememberedLoginSignsInWithoutTyping) {
    unsigned long window = start_client();
    ASSERT_NE(window, 0u);
    Geometry size = window_size(window);
    ClientApp layout_state;
    LoginLayout layout = login_layout(layout_state, ImVec2(0, kCaptionHeight),
                                      ImVec2(static_cast<float>(size.width), static_cast<float>(size.height)));
    auto at = [&](ImVec2 offset) { return ImVec2(layout.min.x + offset.x, layout.min.y + offset.y); };
    // The login screen shows once the start-up update check has given way.
    // The check's screen has the same fill, so wait for the nickname field
    // itself (idle or under the pointer): a click while the check still
    // shows is lost.
    const ImVec2 field_edge = at(kNickFieldEdge);
    auto field_pixel = [&] {
        return pixel_at(window, static_cast<int>(field_edge.x), static_cast<int>(field_edge.y));
    };
    const bool login_shown = eventually([&] {
        return pixel_at(window, 3, 100) == 0x161127 && (field_pixel() == 0x222330 || field_pixel() == 0x373145);
    }, 60000ms);
    save("1-login");
    ASSERT_TRUE(login_shown) << std::hex << pixel_at(window, 3, 100) << " " << field_pixel();

    // The empty form submitted: the notice under it spans the column's
    // content width, the fields' own.
    ImVec2 p = at(kSubmitButton);
    click(window, p.x, p.y);
    const int probe_x = static_cast<int>(at(kNickFieldEdge).x) + 40;
    int banner_y = -1;
    const bool noticed = eventually([&] {
        const auto column = pixels_in(window, probe_x, static_cast<int>(p.y), 1, size.height - static_cast<int>(p.y));
        for (std::size_t i = 0; i < column.size(); ++i)
            if (column[i] == 0x252033) {
                banner_y = static_cast<int>(p.y) + static_cast<int>(i) + 8;
                return true;
            }
        return false;
    }, 30000ms);
    save("1-login-notice");
    ASSERT_TRUE(noticed) << "no notice under the form";
    const int from = static_cast<int>(layout.min.x) - 12, to = static_cast<int>(layout.max.x) + 12;
    const auto field = drawn_span(window, from, to, static_cast<int>(at(kNickField).y));
    const auto banner = drawn_span(window, from, to, banner_y);
    EXPECT_EQ(banner, field) << "banner " << banner.first << ".." << banner.second << ", field " << field.first
                             << ".." << field.second;

    p = at(kNickField);
    click(window, p.x, p.y);
    type(window, "newbie_fox");
    p = at(kPasswordField);
    click(window, p.x, p.y);
    type(window, "fox-secret-42");
    p = at(kModeLink);
    click(window, p.x, p.y);
    p = at(kRememberBox);
    click(window, p.x, p.y);
    save("2-registration");
    p = at(kSubmitButton);
    click(window, p.x, p.y);

    // The sign-in card, then the chat window, maximised.
    ASSERT_TRUE(test::wait_for_window("Quorin.SignedIn", client_, 60000ms, 20ms)) << "not signed in";
    std::this_thread::sleep_for(600ms);
    save("3-sign-in-card");
    // The card shows for 3 s before the chat window.
    EXPECT_TRUE(eventually([&] { return is_maximised(window); }, 30000ms));
    std::this_thread::sleep_for(500ms);
    save("4-chat-window");

    // Quit and start again: the remembered login signs in by itself.
    test::stop_process(client_);
    client_ = -1;
    window = start_client();
    ASSERT_NE(window, 0u);
    EXPECT_TRUE(test::wait_for_window("Quorin.SignedIn", client_, 60000ms, 20ms)) << "remembered login unused";
    std::this_thread::sleep_for(600ms);
    save("5-remembered-login");
}

}  // namespace
}  // namespace quorin
