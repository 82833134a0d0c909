// The window's road through a server's outage, without a window: the
// frame steps of the core and the update check against a real session,
// a scripted server and the development server. Signed out to the outage
// notice, back by Restart and a re-login, with the outbox sent once.
#include "net/session.h"
#include "ui/apply_events.h"

#include "chat_server_fixture.h"
#include "client_chat/outbox.h"
#include "devserver_process.h"
#include "net/send_command.h"
#include "temp_dir.h"
#include "update/update_flow.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <thread>

namespace quorin {
namespace {

using namespace std::chrono_literals;
using test::ServerConn;

// A window's core with a real session whose back-off is short, and an
// update check that answers at once that the feed is unreachable.
struct Window {
    explicit Window(const std::string& url) {
        app.connection_file = dir.path() / "client" / "connection.json";
        app.sign_in.server = ServerSettings{url, ""};
        app.sign_in.env_server = app.sign_in.server;
        app.sign_in.login_name = "tester";
        app.sign_in.password = "correct horse";
        app.update.update_screen.phase = update_phase::Idle{};
        app.update.check_running = false;
        ports = default_core_ports(nullptr);
        ports.login_files.key_file = dir.path() / "keys" / "login.key";
        ports.start_update_check = [](UpdateSender sender) {
            send_update_event(sender, update_event::Checked{std::string("нет ленты")});
        };
        ports.spawn_session = [](std::string url, std::string pin, Command auth, RepaintRequest repaint,
                                 SessionStart start) {
            SessionOptions options;
            options.limits.backoff_unit = 50ms;
            options.start = start;
            return spawn_session(std::move(url), std::move(pin), std::move(auth), std::move(repaint),
                                 std::move(options));
        };
    }

    // One frame's core steps, then a short sleep.
    void frame() {
        const bool waiting = app.sign_in.relogin_pending;
        const auto now = ports.now();
        advance_update_phase(app, ports, now);
        apply_update_events(app, ports, now);
        schedule_update_check(app, ports, now);
        run_core_frame(app, ports);
        if (waiting && !app.sign_in.relogin_pending) ++relogins;
        std::this_thread::sleep_for(2ms);
    }

    // Frames until `done` holds; a signed-out window (no session and no
    // re-login waiting) fails at once. The limit only ends a run that hangs.
    bool frames_until(const std::function<bool()>& done) {
        const auto until = std::chrono::steady_clock::now() + 120s;
        while (std::chrono::steady_clock::now() < until) {
            frame();
            if (!app.link.session && !app.sign_in.relogin_pending) {
                ADD_FAILURE() << "signed out: " << app.link.status_text.value_or("");
                return false;
            }
            if (done()) return true;
        }
        ADD_FAILURE() << "re-logins " << relogins << ", waiting " << app.sign_in.relogin_pending << ", updater idle "
                      << is_update_idle(app.update.update_screen.phase) << ", status " << app.link.status_text.value_or("");
        return false;
    }

    bool on_outage_notice() const { return !app.link.account_id && app.sign_in.outage_retry_at.has_value(); }
    bool signed_in() const { return app.link.account_id && app.link.connected; }
    bool chatting() const { return signed_in() && app.channels_received; }

    test::TempDir dir;
    ClientApp app;
    CorePorts ports;
    int relogins = 0;
};

// A server that has just come back refuses the first re-login for a
// moment, as a restarted server does while every client signs in again:
// the window keeps waiting under the outage notice and is back in the
// chat once the server lets it in, never signed out with the refusal.
TEST(OutageRelogin, BusyServerDelaysTheReloginInsteadOfSigningOut) {
    const std::string busy(kServerBusyText);
    // Each step of the server waits until the window has shown the one before.
    std::atomic<bool> chat_shown{false}, refusal_shown{false};
    test::ChatServerFixture server;
    const auto wait_for = [&](const std::atomic<bool>& flag) {
        while (!flag && !server.stopping()) std::this_thread::sleep_for(1ms);
    };
    server.set_script([&](ServerConn& c) {
        if (!c.accept_websocket()) return;
        switch (c.index()) {
            case 0:  // signed in, then away for maintenance
                if (!c.sign_in()) return;
                wait_for(chat_shown);
                return c.close("quorin:pause:1700000000");
            case 1:  // back: this connection only tells the session so
                return c.read_until_closed();
            case 2:  // the re-login, refused for now
                if (c.read_frame()) c.send_text(R"({"op":"error","message":")" + busy + R"("})");
                return c.read_until_closed();
            default:
                wait_for(refusal_shown);
                if (c.sign_in()) c.read_until_closed();
        }
    });
    Window w(server.url());
    submit_login(w.app, w.ports);
    ASSERT_TRUE(w.frames_until([&] { return w.signed_in(); }));
    chat_shown = true;
    ASSERT_TRUE(w.frames_until([&] { return w.on_outage_notice(); }));
    EXPECT_EQ(w.app.sign_in.outage_kind, OutageKind::Pause);
    EXPECT_EQ(w.app.sign_in.outage_since, 1700000000u);
    ASSERT_TRUE(w.frames_until([&] { return w.app.link.status_text == busy; }))
        << "the refusal shows while the session waits";
    EXPECT_FALSE(w.app.link.status_is_login_error);
    refusal_shown = true;
    ASSERT_TRUE(w.frames_until([&] { return w.signed_in(); }));
    EXPECT_EQ(w.relogins, 1);
    EXPECT_EQ(server.connections(), 4);
    EXPECT_EQ(w.app.link.account_id, 7u);
    EXPECT_FALSE(w.app.link.status_text);
    EXPECT_FALSE(w.app.link.status_is_login_error);
    EXPECT_FALSE(w.app.sign_in.outage_retry_at);
}

std::size_t count_bodies(const std::vector<ChatLine>& lines, const std::string& body) {
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const ChatLine& l) { return l.body == body; }));
}

// The development server pauses (its outage marker): the window signs out
// to the notice, the server's return brings Restart and the re-login, and
// a message written just before the pause and one written during it reach
// the channel once each.
TEST(OutageRelogin, PauseOfTheDevelopmentServerEndToEnd) {
    test::TempDir server_dir;
    test::DevServerProcess server({"--port", "0", "--state", (server_dir.path() / "state.json").string()});
    const std::uint16_t port = server.port();
    ASSERT_NE(port, 0);
    Window w("ws://127.0.0.1:" + std::to_string(port) + "/");
    w.app.sign_in.register_mode = true;
    submit_login(w.app, w.ports);
    ASSERT_TRUE(w.frames_until([&] { return w.chatting() && w.app.room.loaded_room && w.app.store.connection; }));
    const std::uint64_t room = *w.app.room.loaded_room;
    const std::string before = "written before the pause";
    const std::string during = "written during the pause";

    // Handed to the session, perhaps answered before the pause, perhaps not.
    w.app.store.drafts[room] = before;
    ASSERT_TRUE(send_draft(w.app.store, room));
    w.frame();
    server.signal(SIGUSR1);
    ASSERT_TRUE(w.frames_until([&] { return w.on_outage_notice(); }));
    EXPECT_EQ(w.app.sign_in.outage_kind, OutageKind::Pause);
    EXPECT_GT(w.app.sign_in.outage_since, 0u);
    EXPECT_FALSE(w.app.link.connected);

    // Into the outbox of the account while the notice shows.
    w.app.store.drafts[room] = during;
    ASSERT_TRUE(send_draft(w.app.store, room));
    ASSERT_TRUE(w.frames_until([&] { return w.chatting() && w.app.store.outbox.empty(); }));
    EXPECT_EQ(w.relogins, 1);
    EXPECT_FALSE(w.app.sign_in.outage_retry_at);
    EXPECT_FALSE(w.app.link.status_text);

    // The channel's history as the server keeps it now.
    w.app.room.loaded_room.reset();
    w.app.room.loaded_lines.clear();
    ASSERT_TRUE(send_command(w.app.link, commands::Open{room}));
    ASSERT_TRUE(w.frames_until([&] { return w.app.room.loaded_room == room; }));
    EXPECT_EQ(count_bodies(w.app.room.loaded_lines, before), 1u);
    EXPECT_EQ(count_bodies(w.app.room.loaded_lines, during), 1u);
}

}  // namespace
}  // namespace quorin
