// A newcomer's first run, as a user would go through it: the real program
// under Xvfb and openbox against the development server, driven with
// xdotool. Each screen passed is saved under <build>/screens.
#include "devserver_process.h"
#include "login_form_points.h"
#include "temp_dir.h"
#include "x11_window.h"
#include "xvfb_display.h"

#include "ui/caption.h"
#include "ui/client_app.h"
#include "ui/login_screen.h"

#include <gtest/gtest.h>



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
using test::click;
using test::eventually;
using test::is_maximised;
using test::pixel_at;
using test::type;


// The first and last pixel of a row that are not the login panel's fill.
std::pair<int, int> drawn_span(unsigned long window, int left, int right, int y) {
    const auto row = test::window_pixels(window, left, y, right - left, 1);
    int first = -1, last = -1;
    for (int i = 0; i < int(row.size()); ++i)
        if (row[std::size_t(i)] != 0x161127) {
            if (first < 0) first = left + i;
            last = left + i;
        }
    return {first, last};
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
    }
    void TearDown() override {
        test::stop_process(client_);
        ::unsetenv("QUORIN_SERVER");
    }

    void save(const char* step) { test::save_screen(std::string("signin_e2e-") + step); }

    unsigned long start_client() {
        client_ = test::spawn_quiet({test::kClientProgram});
        auto window = test::wait_for_window("Quorin.Painted", client_, 60000ms, 20ms);
        return window ? window->window : 0;
    }

    test::XvfbDisplay display_;
    test::TempDir folder_;
    std::unique_ptr<test::DevServerProcess> server_;
    pid_t client_ = -1;
};

TEST_F(SignInE2e, NewcomerRegistersThenTheRememberedLoginSignsInWithoutTyping) {
    unsigned long window = start_client();
    ASSERT_NE(window, 0u);
    const test::WindowGeometry size = test::window_geometry(window);
    ClientApp layout_state;
    LoginLayout layout = login_layout(layout_state.link, layout_state.sign_in, ImVec2(0, kCaptionHeight),
                                      ImVec2(static_cast<float>(size.width), static_cast<float>(size.height)));
    const auto form = test::login_form_points(ImVec2(static_cast<float>(size.width), static_cast<float>(size.height)));
    ASSERT_TRUE(form);
    // The login screen shows once the start-up update check has given way.
    // The check's screen has the same fill, so wait for the nickname field
    // itself (idle or under the pointer): a click while the check still
    // shows is lost.
    const ImVec2 field_edge = form->nick_edge;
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
    ImVec2 p = form->submit;
    click(window, p);
    const int probe_x = static_cast<int>(form->nick_edge.x) + 40;
    int banner_y = -1;
    const bool noticed = eventually([&] {
        const auto column = test::window_pixels(window, probe_x, static_cast<int>(p.y), 1, size.height - static_cast<int>(p.y));
        for (std::size_t i = 0; i < column.size(); ++i)
            if (column[i] == 0x252033) {
                banner_y = static_cast<int>(p.y) + static_cast<int>(i) + 8;
                return true;
            }
        return false;
    }, 30000ms);
    save("1-login-notice");
    if (!noticed) {
        // Said so that a lost click can be told from a moved form.
        const test::WindowGeometry now = test::window_geometry(window);
        FAIL() << "no notice under the form; window " << now.width << "x" << now.height << " (" << size.width
               << "x" << size.height << " when the form was placed), pixel under the button " << std::hex
               << pixel_at(window, static_cast<int>(p.x), static_cast<int>(p.y));
    }
    const int from = static_cast<int>(layout.min.x) - 12, to = static_cast<int>(layout.max.x) + 12;
    const auto field = drawn_span(window, from, to, static_cast<int>(form->nick.y));
    const auto banner = drawn_span(window, from, to, banner_y);
    EXPECT_EQ(banner, field) << "banner " << banner.first << ".." << banner.second << ", field " << field.first
                             << ".." << field.second;

    p = form->nick;
    click(window, p);
    type(window, "newbie_fox");
    p = form->password;
    click(window, p);
    type(window, "fox-secret-42");
    p = form->mode_link;
    click(window, p);
    p = form->remember;
    click(window, p);
    save("2-registration");
    p = form->submit;
    click(window, p);

    // The sign-in card, then the chat window, maximised.
    ASSERT_TRUE(test::wait_for_window("Quorin.SignedIn", client_, 60000ms, 20ms)) << "not signed in";
    test::settle(window);
    save("3-sign-in-card");
    // The card shows for 3 s before the chat window.
    EXPECT_TRUE(eventually([&] { return is_maximised(window); }, 30000ms));
    test::settle(window);
    save("4-chat-window");

    // Quit and start again: the remembered login signs in by itself.
    test::stop_process(client_);
    client_ = -1;
    window = start_client();
    ASSERT_NE(window, 0u);
    EXPECT_TRUE(test::wait_for_window("Quorin.SignedIn", client_, 60000ms, 20ms)) << "remembered login unused";
    test::settle(window);
    save("5-remembered-login");
}

}  // namespace
}  // namespace quorin
