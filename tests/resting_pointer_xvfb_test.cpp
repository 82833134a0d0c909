// The real program under Xvfb with its window changed under a pointer that
// does not move: a re-login shrinks the chat window to the sign-in window
// and grows it back. A click made then, without any motion, lands where the
// pointer rests, so what the user types next reaches the channel.
#include "ui/server_address.h"

#include "devserver_process.h"
#include "headless_session.h"
#include "nginx_fixture.h"
#include "temp_dir.h"
#include "x11_window.h"
#include "xvfb_display.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace quorin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;
using test::window_geometry;
using test::xdotool;

bool server_holds(const fs::path& state, const std::string& body) {
    std::ifstream in(state);
    std::stringstream text;
    text << in.rdbuf();
    return text.str().find("\"body\":\"" + body + "\"") != std::string::npos;
}

TEST(RestingPointer, AClickWithoutMotionAfterAReloginReachesTheComposer) {
    test::XvfbDisplay display;
    ASSERT_TRUE(display.ok());
    test::TempDir dir;
    const fs::path state = dir.path() / "state.json";
    test::DevServerProcess server({"--port", "0", "--state", state.string()});
    const std::uint16_t port = server.port();
    ASSERT_NE(port, 0);
    auto checked = validate_server_address("ws://127.0.0.1:" + std::to_string(port), "");
    ASSERT_TRUE(checked);
    const ServerSettings settings = checked.value();
    {
        test::HeadlessSession registering;
        ASSERT_TRUE(registering.sign_in(settings, "alice", true));
    }
    ::setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
    ::setenv("QUORIN_SERVER", settings.url.c_str(), 1);
    // A feed nobody serves: the update check after the re-login ends at once.
    const std::string feed = "http://127.0.0.1:" + std::to_string(test::pick_free_port()) + "/";
    ::setenv("QUORIN_FEED", feed.c_str(), 1);

    test::RememberedLoginClient client(dir.path(), "alice", settings);
    ASSERT_TRUE(client.wait_for_chat());
    const unsigned long window = client.window();
    const test::WindowGeometry chat = window_geometry(window);
    // The composer spans the bottom of the centre column, 55 points above
    // the window's bottom edge.
    const ImVec2 composer(float(chat.width) / 2, float(chat.height) - 55);
    test::click(window, composer);
    test::type(window, "before");
    test::press_key(window, "Return");
    ASSERT_TRUE(eventually([&] { return server_holds(state, "before"); }));

    // The server pauses: the window shrinks to the sign-in window with the
    // outage notice, signs in again and grows back, the pointer resting.
    server.signal(SIGUSR1);
    ASSERT_TRUE(eventually([&] { return window_geometry(window).width < 1000; })) << "never signed out";
    ASSERT_TRUE(eventually([&] {
        const test::WindowGeometry now = window_geometry(window);
        return now.width == chat.width && now.height == chat.height;
    })) << "never back in the chat window";
    ASSERT_TRUE(test::wait_pointer_free());
    test::settle(window);
    test::save_screen("resting_pointer-1-back");

    xdotool("click 1");
    test::settle(window);
    test::type(window, "after");
    test::press_key(window, "Return");
    EXPECT_TRUE(eventually([&] { return server_holds(state, "after"); }))
        << "the click without motion took the composer's focus away";
    test::save_screen("resting_pointer-2-sent");
}

}  // namespace
}  // namespace quorin
