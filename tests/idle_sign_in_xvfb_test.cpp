// The real program under Xvfb with no input at all: a remembered login must
// sign in by itself once the start-up update check has answered, with every
// timed step of the frame waking the window at its own instant.
#include "ui/apply_events.h"

#include "app_fixture.h"
#include "devserver_process.h"
#include "nginx_fixture.h"
#include "temp_dir.h"
#include "x11_window.h"
#include "xvfb_display.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

namespace quorin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;


TEST(IdleWindow, ARememberedLoginSignsInWithoutAnyInput) {
    test::XvfbDisplay display;
    ASSERT_TRUE(display.ok());
    test::TempDir dir;
    auto server = std::make_unique<test::DevServerProcess>(
        std::vector<std::string>{"--port", "0", "--state", (dir.path() / "state.json").string()});
    const std::uint16_t port = server->port();
    ASSERT_NE(port, 0);
    // The address in the form the program keeps it.
    auto checked = validate_server_address("ws://127.0.0.1:" + std::to_string(port), "");
    ASSERT_TRUE(checked);
    const ServerSettings settings = checked.value();
    ASSERT_TRUE(test::register_account(settings, "tester", "correct horse"));

    // The settings the program finds: a saved connection with a remembered
    // password under a key in its own data folder.
    const fs::path config = dir.path() / "config";
    const fs::path data = dir.path() / "data";
    ::setenv("QUORIN_CONFIG_DIR", config.c_str(), 1);
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    ::setenv("QUORIN_SERVER", settings.url.c_str(), 1);
    // A feed that refuses connections: the check answers with an error.
    const test::ClosedPort closed_feed;
    const std::string feed = closed_feed.url();
    ::setenv("QUORIN_FEED", feed.c_str(), 1);
    const fs::path connection = config / "connection.json";
    ASSERT_TRUE(save_connection(connection, settings, "tester"));
    LoginFileOptions files = default_login_file_options();
    files.key_file = data / "quorin" / "login.key";
    ASSERT_TRUE(write_remembered_login(connection, display_server_address(settings), "tester", "correct horse", files));

    const auto before = read_file_bounded(config / "remembered-login.bin", 4096, SymbolicLinks::refuse);
    ASSERT_TRUE(before);
    pid_t client = test::spawn_quiet({test::kClientProgram});
    ASSERT_GT(client, 0);
    // Limits well above what a sanitized program on a loaded machine takes:
    // the waits end as soon as the window is there and signed in.
    if (!test::wait_for_window("Quorin.Painted", client, 60000ms, 20ms)) {
        test::stop_process(client);
        FAIL() << "no painted window";
    }
    // Signed in: the welcome writes the remembered login afresh (a new nonce).
    const bool signed_in = test::eventually(
        [&] {
            auto now = read_file_bounded(config / "remembered-login.bin", 4096, SymbolicLinks::refuse);
            return now && *now != *before;
        },
        60s, 100ms);
    test::stop_process(client);
    EXPECT_TRUE(signed_in) << "the untouched window never signed in";
}

}  // namespace
}  // namespace quorin
