// The real program under Xvfb with its window changed under a pointer that
// does not move: a re-login shrinks the chat window to the sign-in window
// and grows it back. A click made then, without any motion, lands where the
// pointer rests: on the composer, so what the user types next reaches the
// channel; on "Поиск", which opens the search window.
#include "ui/server_address.h"

#include "devserver_process.h"
#include "headless_session.h"
#include "nginx_fixture.h"
#include "temp_dir.h"
#include "window_mirror.h"
#include "x11_window.h"
#include "xvfb_display.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace quorin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;
using test::window_geometry;
using test::xdotool;

// The server pauses: the window shrinks to the sign-in window with the
// outage notice, signs in again and grows back to `chat`.
void relogin(test::DevServerProcess& server, unsigned long window, const test::WindowGeometry& chat) {
    server.signal(SIGUSR1);
    ASSERT_TRUE(eventually([&] { return window_geometry(window).width < 1000; })) << "never signed out";
    ASSERT_TRUE(eventually([&] {
        const test::WindowGeometry now = window_geometry(window);
        return now.width == chat.width && now.height == chat.height;
    })) << "never back in the chat window";
    ASSERT_TRUE(test::wait_pointer_free());
    test::settle(window);
}

bool server_holds(const fs::path& state, const std::string& body) {
    std::ifstream in(state);
    std::stringstream text;
    text << in.rdbuf();
    return text.str().find("\"body\":\"" + body + "\"") != std::string::npos;
}

TEST(RestingPointer, AClickWithoutMotionAfterAReloginLandsWhereItRests) {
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

    relogin(server, window, chat);
    if (HasFatalFailure()) return;
    test::save_screen("resting_pointer-1-back");

    xdotool("click 1");
    test::settle(window);
    test::type(window, "after");
    test::press_key(window, "Return");
    EXPECT_TRUE(eventually([&] { return server_holds(state, "after"); }))
        << "the click without motion took the composer's focus away";
    test::save_screen("resting_pointer-2-sent");

    // The pointer resting on "Поиск" through another re-login.
    test::WindowMirror mirror;
    ClientApp& shown = mirror.app();
    shown.link.account_id = 1;
    shown.sign_in.login_name = "alice";
    shown.link.connected = true;
    shown.channels_received = true;
    shown.channel_panel.channels = {TextChannel{1, "общий", false}, TextChannel{2, "новости", false}};
    shown.room_selection = RoomSelection::text_channel(1);
    shown.room.loaded_room = 1;
    mirror.frames(chat);
    const ImVec2 search = mirror.centre(test::GuiHarness::id({"##central", "Поиск"}));
    const std::optional<test::Box> central = mirror.window_rect("##central");
    ASSERT_TRUE(central);
    // Where the search window opens, centred over the central panel.
    const ImVec2 middle = central->centre();
    test::point_at(window, search);
    const unsigned long panel = test::pixel_at(window, int(middle.x), int(middle.y));
    relogin(server, window, chat);
    if (HasFatalFailure()) return;
    xdotool("click 1");
    test::settle(window);
    EXPECT_TRUE(eventually([&] { return test::pixel_at(window, int(middle.x), int(middle.y)) != panel; }))
        << "the click without motion on \"Поиск\" opened nothing";
    test::save_screen("resting_pointer-3-search");
}

}  // namespace
}  // namespace quorin
