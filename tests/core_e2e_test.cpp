// The client core end to end, without a window: the login step, the frame
// step and the composer's send against the development chat server, which
// is killed and restarted during a burst of messages.
#include "net/session.h"
#include "ui/apply_events.h"

#include "app_fixture.h"
#include "client_chat/outbox.h"
#include "devserver_process.h"
#include "nginx_fixture.h"
#include "net/send_command.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <thread>

namespace quorin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A server on `port` (0: any) keeping its state in `state`.
std::unique_ptr<test::DevServerProcess> start_server(std::uint16_t port, const fs::path& state) {
    return std::make_unique<test::DevServerProcess>(
        std::vector<std::string>{"--port", std::to_string(port), "--state", state.string(), "--ping-ms", "200"});
}

std::string body_of(int n) {
    char text[16];
    std::snprintf(text, sizeof text, "msg %03d", n);
    return text;
}

TEST(CoreEndToEnd, EveryMessageArrivesOnceAndInOrderAcrossServerCrashes) {
    constexpr int kMessages = 200;
    test::TempDir dir;
    const fs::path state = dir.path() / "server-state.json";
    auto server = start_server(0, state);
    const std::uint16_t port = server->port();
    ASSERT_NE(port, 0);

    ClientApp app;
    CorePorts ports = default_core_ports(nullptr);
    // The client's monotonic time runs 10 times faster, so the pump's pacing
    // of one post per 150 ms (a store clock) passes in 15 ms.
    const auto origin = std::chrono::steady_clock::now();
    ports.now = [origin] { return origin + (std::chrono::steady_clock::now() - origin) * 10; };
    app.store.clock = ports.now;
    app.connection_file = dir.path() / "client" / "connection.json";
    ports.login_files.key_file = dir.path() / "keys" / "login.key";
    app.sign_in.server = ServerSettings{"ws://127.0.0.1:" + std::to_string(port) + "/", ""};
    app.sign_in.env_server = app.sign_in.server;
    app.sign_in.login_name = "tester";
    app.sign_in.password = "correct horse";
    app.sign_in.register_mode = true;

    ports.spawn_session = [](std::string url, std::string pin, Command auth, RepaintRequest repaint,
                             SessionStart start) {
        // Short back-off waits, so the reconnects after each crash come
        // quickly. The connect, send and idle limits keep their defaults: a
        // killed server ends its connections at once, and shortened ones
        // fired during a sign-in on a loaded, sanitized machine.
        SessionOptions options;
        options.limits.backoff_unit /= 20;
        options.limits.backoff_reset /= 20;
        options.start = start;
        return spawn_session(std::move(url), std::move(pin), std::move(auth), std::move(repaint), options);
    };
    // The program's own update check, as a user gets it: its feed refuses
    // connections, and only its answer ends the checking phase that holds
    // each re-login after a restart.
    ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
    const test::ClosedPort closed_feed;
    const std::string feed = closed_feed.url();
    ::setenv("QUORIN_FEED", feed.c_str(), 1);
    ports.start_update_check = update_check_starter();
    app.update.check_running = true;
    ports.start_update_check(update_sender(app.update, ports.repaint));
    // The window's update steps and the core's, as one frame runs them.
    auto frame = [&] {
        const auto now = ports.now();
        advance_update_phase(app, ports, now);
        apply_update_events(app, ports, now);
        schedule_update_check(app, ports, now);
        run_core_frame(app, ports);
    };
    int relogins = 0;

    submit_login(app, ports);
    ASSERT_TRUE(app.link.session);

    // Crash points: after this many messages were handed to the composer.
    const std::map<int, bool> crash_after{{30, true}, {90, true}, {150, true}, {199, true}};
    int composed = 0;
    int crashes = 0;
    // When the killed server comes back; max() while it runs.
    constexpr auto kRunning = std::chrono::steady_clock::time_point::max();
    auto restart_at = kRunning;
    // The window counts as connected until its session has noticed the
    // crash. Nothing more is composed before then, or a slow session thread
    // would let the burst run past the next crash point unseen.
    bool crash_noticed = true;
    // Each crash costs a reconnect and a sign-in: well over 10 s under the
    // sanitizer on a busy machine. The limit only ends a run that hangs.
    const auto deadline = std::chrono::steady_clock::now() + 240s;

    auto room = [&] { return app.room_selection.value; };
    while (std::chrono::steady_clock::now() < deadline) {
        const bool waiting = app.sign_in.relogin_pending;
        frame();
        if (waiting && !app.sign_in.relogin_pending) ++relogins;
        // Between a Restart and the next frame's re-login there is no session.
        ASSERT_TRUE(app.link.session || app.sign_in.relogin_pending) << (app.link.status_text ? *app.link.status_text : "");
        if (restart_at != kRunning && std::chrono::steady_clock::now() >= restart_at) {
            server = start_server(port, state);
            ASSERT_EQ(server->port(), port);
            restart_at = kRunning;
        }
        if (!app.link.connected) crash_noticed = true;
        if (crash_noticed && app.link.connected && app.channels_received && app.store.connection && composed < kMessages) {
            // A few messages per frame make a burst.
            for (int i = 0; i < 3 && composed < kMessages; ++i) {
                app.store.drafts[room()] = body_of(composed);
                ASSERT_TRUE(send_draft(app.store, room()));
                ++composed;
                if (crash_after.count(composed) && restart_at == kRunning) {
                    server->kill();
                    ++crashes;
                    crash_noticed = false;
                    restart_at = std::chrono::steady_clock::now() + 150ms;
                }
            }
        }
        if (composed == kMessages && restart_at == kRunning && app.store.outbox.empty() && app.channels_received) break;
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(composed, kMessages);
    EXPECT_EQ(crashes, 4);
    EXPECT_GE(relogins, 4);
    EXPECT_TRUE(app.update.last_check_failed);
    EXPECT_TRUE(app.store.outbox.empty()) << app.store.outbox.size() << " left";
    EXPECT_TRUE(app.store.in_flight.empty());

    // The whole history, page by page through the older-history path.
    auto loaded = [&] { return app.room.loaded_room == room() && app.room.older_request == std::nullopt; };
    while (std::chrono::steady_clock::now() < deadline && !(loaded() && !app.room.more_history)) {
        frame();
        if (loaded() && app.room.more_history && !app.room.loaded_lines.empty()) {
            std::int64_t before = app.room.loaded_lines.front().id;
            if (send_command(app.link, commands::Older{room(), before})) app.room.older_request = before;
        }
        std::this_thread::sleep_for(1ms);
    }
    std::vector<std::string> bodies;
    for (const ChatLine& line : app.room.loaded_lines) bodies.push_back(line.body);
    std::vector<std::string> expected;
    for (int i = 0; i < kMessages; ++i) expected.push_back(body_of(i));
    EXPECT_EQ(bodies, expected);

    // The outbox file is empty as well.
    auto reopened = open_chat_store(app.connection_file->parent_path(), app.sign_in.server.url, *app.link.account_id, "tester");
    ASSERT_TRUE(reopened) << reopened.error().text;
    EXPECT_TRUE(reopened->outbox.empty());
}

}  // namespace
}  // namespace quorin
