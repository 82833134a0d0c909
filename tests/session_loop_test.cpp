#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "chat_server_fixture.h"
#include "eventually.h"
#include "session_probe.h"

namespace quorin {
namespace {

using namespace std::chrono_literals;
using test::ChatServerFixture;
using test::ServerConn;
using test::SessionProbe;
using Items = std::vector<EventQueueItem>;
using Clock = std::chrono::steady_clock;

// The real connect, send and idle limits (10 s, 8 s, 50 s), which no connect
// or exchange comes near even on a loaded machine under the sanitizer; only
// the back-off unit is short, so that a test that reconnects does not wait.
// A test that means to see a limit run out sets that one alone.
SessionLimits roomy() {
    SessionLimits limits;
    limits.backoff_unit = 20ms;
    return limits;
}

const std::string kOutage(kOutageText);

bool has_ended(const Items& items) { return test::count_notices<notices::Ended>(items) > 0; }

std::string notice_json(const std::string& message) {
    return R"({"op":"notice","message":")" + message + R"("})";
}

std::string relayed_voice(std::uint64_t speaker, std::uint8_t room, std::size_t size) {
    std::string bytes(size, '\x01');
    for (int i = 0; i < 8 && i < static_cast<int>(size); ++i) {
        bytes[static_cast<std::size_t>(i)] = static_cast<char>((speaker >> (8 * i)) & 0xff);
    }
    if (size > 8) bytes[8] = static_cast<char>(room);
    return bytes;
}

TEST(SessionLoop, SignsInAndForwardsEventsInOrder) {
    ChatServerFixture server;
    server.set_script([](ServerConn& c) {
        if (!c.accept_websocket() || !c.sign_in()) return;
        c.send_text(notice_json("one"));
        c.send_text(notice_json("two"));
        c.read_until_closed();
    });
    SessionProbe probe;
    probe.start(server.url(), "", test::test_auth(), roomy());
    ASSERT_TRUE(probe.wait_until([](const Items& i) { return i.size() >= 3; }, 10s));
    ASSERT_EQ(test::describe(probe.items), "welcome notice notice");
    EXPECT_EQ(std::get<events::Notice>(std::get<Event>(probe.items[2])).message, "two");
    EXPECT_GE(*probe.repaints, 6);  // before and after every queued event
    ASSERT_TRUE(server.wait_for_frames(1, 10s));
    EXPECT_EQ(server.frames()[0].data, encode_command(Command(test::test_auth())));
}

// Failures of the first reply end the session for good with their text.
TEST(SessionLoop, FirstReplyRules) {
    struct Case {
        std::string reply;
        std::string final_text;
    };
    const std::vector<Case> cases = {
        {ServerConn::welcome_text(3), std::string(kProtocolMismatchText)},
        {notice_json("hello"), std::string(kProtocolMismatchText)},
        {R"({"op":"error","message":"Сервер занят. Повтори вход через секунду."})",
         "Сервер занят. Повтори вход через секунду."},
        {R"({"op":"error","message":"Неверный пароль."})", "Неверный пароль."},
        {"{}", std::string(kUnknownReplyText)},
        {R"({"op":"shout","message":"x"})", std::string(kUnknownReplyText)},
        {"not json at all", std::string(kUnknownReplyText)},
    };
    for (const auto& c : cases) {
        ChatServerFixture server;
        server.set_script([&](ServerConn& conn) {
            if (!conn.accept_websocket() || !conn.read_frame()) return;
            conn.send_text(c.reply);
            conn.read_until_closed();
        });
        SessionProbe probe;
        probe.start(server.url(), "", test::test_auth(), roomy());
        ASSERT_TRUE(probe.wait_exit(10s)) << c.reply;
        probe.drain();
        ASSERT_EQ(probe.items.size(), 1u) << c.reply << ": " << test::describe(probe.items);
        const auto* ended = test::notice_at<notices::Ended>(probe.items, 0);
        ASSERT_NE(ended, nullptr);
        EXPECT_EQ(ended->text, c.final_text);
        EXPECT_EQ(server.connections(), 1) << c.reply;
    }
}

std::string error_json(const std::string& message) {
    return R"({"op":"error","message":")" + message + R"("})";
}

// The re-login after an outage meets a server that has just come back: its
// passing refusals delay that sign-in as they delay a reconnection. Any
// other refusal, and every refusal of a plain sign-in, ends the session.
TEST(SessionLoop, ReloginAfterAnOutageWaitsOutPassingRefusals) {
    struct Case {
        std::string refusal;
        SessionStart start;
        bool waits;
    };
    const std::vector<Case> cases = {
        {std::string(kServerBusyText), SessionStart::AfterOutage, true},
        {std::string(kTooManyAttemptsText), SessionStart::AfterOutage, true},
        {std::string(kAlreadyConnectedText), SessionStart::AfterOutage, true},
        {"Неверный пароль.", SessionStart::AfterOutage, false},
        {std::string(kServerBusyText), SessionStart::SignIn, false},
    };
    for (const auto& c : cases) {
        const std::string name =
            c.refusal + (c.start == SessionStart::AfterOutage ? " after an outage" : " at a sign-in");
        ChatServerFixture server;
        server.set_script([&](ServerConn& conn) {
            if (!conn.accept_websocket()) return;
            if (conn.index() == 0) {
                if (conn.read_frame()) conn.send_text(error_json(c.refusal));
            } else if (!conn.sign_in()) {
                return;
            }
            conn.read_until_closed();
        });
        SessionOptions options;
        options.limits = roomy();
        options.start = c.start;
        SessionProbe probe;
        probe.start(server.url(), "", test::test_auth(), options);
        if (!c.waits) {
            ASSERT_TRUE(probe.wait_exit(10s)) << name;
            probe.drain();
            EXPECT_EQ(test::describe(probe.items), "Ended(" + c.refusal + ")") << name;
            EXPECT_EQ(server.connections(), 1) << name;
            continue;
        }
        ASSERT_TRUE(probe.wait_until([](const Items& i) { return i.size() >= 2; }, 10s))
            << name << ": " << test::describe(probe.items);
        EXPECT_EQ(test::describe(probe.items), "Disconnected(" + c.refusal + ") welcome") << name;
        EXPECT_EQ(test::notice_at<notices::Disconnected>(probe.items, 0)->kind, FailureKind::Retry) << name;
        EXPECT_FALSE(probe.exited()) << name;
        const auto times = server.connection_times();
        ASSERT_EQ(times.size(), 2u) << name;
        EXPECT_GE(times[1] - times[0], roomy().backoff_unit) << name << ": after the back-off";
        ASSERT_TRUE(server.wait_for_frames(2, 10s)) << name;
        EXPECT_EQ(server.frames_of(1).at(0).data, encode_command(Command(test::test_auth()))) << name;
    }
}

TEST(SessionLoop, UnknownTextWhileSignedInEndsTheSession) {
    ChatServerFixture server;
    server.set_script([](ServerConn& c) {
        if (!c.accept_websocket() || !c.sign_in()) return;
        c.send_text(R"({"op":"notice"})");
        c.read_until_closed();
    });
    SessionProbe probe;
    probe.start(server.url(), "", test::test_auth(), roomy());
    ASSERT_TRUE(probe.wait_exit(10s));
    probe.drain();
    EXPECT_EQ(test::describe(probe.items), "welcome Ended(Неизвестный ответ сервера.)");
}

// register is cleared once an auth has been written: a Restart after it
// signs in, a Restart before any auth still registers.
TEST(SessionLoop, RegisterClearedWhenFirstAuthIsSent) {
    struct Case {
        const char* name;
        ChatServerFixture::Script first;
        bool restart_registers;
    };
    const std::vector<Case> cases = {
        {"lost after auth",
         [](ServerConn& c) {
             if (c.accept_websocket() && c.read_frame()) c.drop();
         },
         false},
        {"lost before auth", [](ServerConn& c) { c.reset(); }, true},
    };
    for (const auto& c : cases) {
        ChatServerFixture server;
        server.set_script([&](ServerConn& conn) {
            if (conn.index() == 0) return c.first(conn);
            conn.accept_websocket();
            conn.read_until_closed();
        });
        SessionProbe probe;
        probe.start(server.url(), "", test::test_auth(true), roomy());
        ASSERT_TRUE(probe.wait_exit(10s)) << c.name;
        probe.drain();
        EXPECT_EQ(test::describe(probe.items),
                  std::string("Outage(none,0) Disconnected(") + kOutage + ") Restart(" +
                      (c.restart_registers ? "register" : "sign in") + ")")
            << c.name;
        server.wait_for_idle(10s);
        const auto frames = server.frames();
        if (!c.restart_registers) {
            ASSERT_EQ(frames.size(), 1u) << c.name;
            EXPECT_EQ(frames[0].data, encode_command(Command(test::test_auth(true))));
        } else {
            EXPECT_TRUE(frames.empty()) << c.name;
        }
    }
}

TEST(SessionLoop, OutageMarkerCloseReportsOnceThenRestarts) {
    ChatServerFixture server;
    server.set_script([](ServerConn& c) {
        if (c.index() == 0) {
            if (!c.accept_websocket() || !c.sign_in()) return;
            c.close("quorin:update:1700000000");
            return;
        }
        c.accept_websocket();
        c.read_until_closed();
    });
    SessionProbe probe;
    const auto before = unix_now_secs();
    probe.start(server.url(), "", test::test_auth(), roomy());
    ASSERT_TRUE(probe.wait_exit(10s));
    probe.drain();
    ASSERT_EQ(test::describe(probe.items), "welcome Outage(update,1700000000) Restart(sign in)");
    const auto* outage = test::notice_at<notices::Outage>(probe.items, 1);
    ASSERT_TRUE(outage->last_received.has_value());
    EXPECT_GE(*outage->last_received, before);
    EXPECT_LE(*outage->last_received, unix_now_secs());
}

// A server that closes with an outage marker and then neither reads nor
// ends the connection. Idle, the client's answer to the close goes out and
// the marker is reported alone. Mid-send (its write held by the server that
// stopped reading), the answer to the close cannot be flushed: the close
// ends the connection after the outage flush, not after the send limit,
// and the write that fails then still reports the marker's outage.
TEST(SessionLoop, OutageCloseIsFlushedForAtMostItsOwnLimit) {
    struct Case {
        const char* name;
        bool sending;
        std::string items;
    };
    const std::vector<Case> cases = {
        {"idle", false, "welcome Outage(pause,1700000000) Restart(sign in)"},
        {"mid-send", true, "welcome Outage(pause,1700000000) Restart(sign in)"},
    };
    // Send and idle limits that the test outlives: only the outage flush
    // (250 ms) may end the connection. Under 40 s (ten times the machine's
    // worst) the session is over, else the send limit ended it.
    SessionLimits limits = roomy();
    limits.send_limit = 60s;
    limits.idle_limit = 120s;
    for (const auto& c : cases) {
        test::ServerOptions options;
        options.receive_buffer = 4096;
        ChatServerFixture server(options);
        server.set_script([&](ServerConn& conn) {
            if (!conn.accept_websocket()) return;
            if (conn.index() > 0) return conn.read_until_closed();
            if (!conn.sign_in()) return;
            if (c.sending) {
                // The client's command has begun to arrive: its write is under way.
                while (conn.unread_bytes() == 0 && !server.stopping()) std::this_thread::sleep_for(1ms);
            }
            conn.send_close_frame("quorin:pause:1700000000");
            conn.hold();
        });
        SessionProbe probe;
        probe.start(server.url(), "", test::test_auth(), limits);
        ASSERT_TRUE(probe.wait_until([](const Items& i) { return !i.empty(); }, 10s)) << c.name;
        if (c.sending) {
            // Far more than the client's socket and the server's can hold.
            commands::Say say;
            say.room = 1;
            say.body.assign(16 * 1024 * 1024, 'x');
            ASSERT_EQ(probe.handle.commands.try_send(Command(std::move(say))), QueueSend::Queued);
        }
        ASSERT_TRUE(probe.wait_exit(40s)) << c.name << ": " << test::describe(probe.items);
        probe.drain();
        EXPECT_EQ(test::describe(probe.items), c.items) << c.name;
        EXPECT_EQ(server.connections(), 2) << c.name;
    }
}

TEST(SessionLoop, CloseWithoutMarkerIsAnOrdinaryLoss) {
    ChatServerFixture server;
    server.set_script([](ServerConn& c) {
        if (c.index() == 0) {
            if (c.accept_websocket() && c.sign_in()) c.close("quorin:pause:0");
            return;
        }
        c.accept_websocket();
        c.read_until_closed();
    });
    SessionProbe probe;
    probe.start(server.url(), "", test::test_auth(), roomy());
    ASSERT_TRUE(probe.wait_exit(10s));
    probe.drain();
    EXPECT_EQ(test::describe(probe.items),
              "welcome Outage(none,0) Disconnected(" + kOutage + ") Restart(sign in)");
}

// Unreachable for a while: notices once, back-off 1, 2, 4, 8, 16, 16 units,
// then the restart when the server answers again.
TEST(SessionLoop, BackoffSeriesWhileUnreachable) {
    ChatServerFixture server;
    server.set_script([](ServerConn& c) {
        if (c.index() < 7) return c.reset();
        c.accept_websocket();
        c.read_until_closed();
    });
    SessionProbe probe;
    SessionLimits limits = roomy();
    // A gap runs over its wait by a failed attempt, a server thread's start
    // and a few thread wakes: about 100 ms, at times 300 ms, on a loaded
    // machine under the sanitizer. 15 units of room for that (2.25 s) still
    // tell a missing cap, which makes a capped gap at least 16 units longer.
    limits.backoff_unit = 150ms;
    const auto overrun = 15 * limits.backoff_unit;
    probe.start(server.url(), "", test::test_auth(), limits);
    ASSERT_TRUE(probe.wait_exit(30s));
    probe.drain();
    EXPECT_EQ(test::describe(probe.items),
              "Outage(none,0) Disconnected(" + kOutage + ") Restart(sign in)");
    EXPECT_FALSE(test::notice_at<notices::Outage>(probe.items, 0)->last_received.has_value());
    const auto times = server.connection_times();
    ASSERT_EQ(times.size(), 8u);
    const int units[] = {1, 2, 4, 8, 16, 16, 16};
    for (std::size_t i = 0; i + 1 < times.size(); ++i) {
        const auto gap = times[i + 1] - times[i];
        const auto expected = limits.backoff_unit * units[i];
        EXPECT_GE(gap, expected) << i;
        EXPECT_LT(gap, expected + overrun) << i;
    }
}

TEST(SessionLoop, LongAttemptResetsTheBackoff) {
    SessionLimits limits;
    // Units large enough that a reset (1 unit) and no reset (8 units) stay
    // apart on a loaded machine. The reset threshold sits just under the
    // connect limit, which the long attempt lasts at least, and far above
    // an attempt that is refused at once.
    limits.connect_limit = 1s;
    limits.backoff_unit = 400ms;
    limits.backoff_reset = 900ms;
    ChatServerFixture server;
    server.set_script([](ServerConn& c) {
        if (c.index() == 3) return c.hold();  // the connect times out after 1 s
        c.reset();
    });
    SessionProbe probe;
    probe.start(server.url(), "", test::test_auth(), limits);
    ASSERT_TRUE(server.wait_for_connections(5, 20s));
    const auto times = server.connection_times();
    EXPECT_GE(times[3] - times[2], 4 * limits.backoff_unit);
    // 1 s connect limit, then 1 unit instead of 8. The times are the
    // server's accepts: the fourth attempt's limit started a little before
    // its accept, by however late the server thread took it (half a unit
    // allowed, many times a thread wake on a loaded machine).
    const auto accept_slack = limits.backoff_unit / 2;
    EXPECT_GE(times[4] - times[3], limits.connect_limit + limits.backoff_unit - accept_slack);
    // Without the reset the wait would be 8 units: below that by the accept
    // slack, which leaves 2.6 s of room for a loaded machine.
    EXPECT_LT(times[4] - times[3], limits.connect_limit + 8 * limits.backoff_unit - accept_slack);
}

// Pings at a tenth of the idle limit for twice the limit keep the
// connection; the limit counted from the last one ends it.
TEST(SessionLoop, IdleWatchdogCountsPingsAsActivity) {
    SessionLimits limits = roomy();
    limits.idle_limit = 1s;
    ChatServerFixture server;
    std::atomic<Clock::rep> last_ping{0};
    server.set_script([&](ServerConn& c) {
        if (c.index() > 0) return c.hold();
        if (!c.accept_websocket() || !c.sign_in()) return;
        std::thread reader([&c] { c.read_until_closed(); });
        for (int i = 0; i < 20; ++i) {
            std::this_thread::sleep_for(limits.idle_limit / 10);
            // Taken before the ping: the client cannot have it any earlier.
            last_ping = Clock::now().time_since_epoch().count();
            c.ping();
        }
        reader.join();
    });
    SessionProbe probe;
    probe.start(server.url(), "", test::test_auth(), limits);
    ASSERT_TRUE(probe.wait_until([](const Items& i) { return i.size() >= 2; }, 20s));
    const auto lost_at = Clock::now();
    EXPECT_EQ(test::describe(probe.items).substr(0, 22), "welcome Outage(none,0)");
    const Clock::time_point pinged{Clock::duration{last_ping.load()}};
    // Lost during the pings, the loss would come before the last of them.
    EXPECT_GE(lost_at - pinged, limits.idle_limit);
    // Not a whole period late: the watchdog follows the latest activity.
    EXPECT_LT(lost_at - pinged, 2 * limits.idle_limit);
}

// The answer to a ping is written inside the read. A server that pings on
// and never reads fills the buffers until the client cannot flush an
// answer: that ends the connection at the send limit, although every ping
// it read counts as activity for the idle watchdog.
TEST(SessionLoop, PingAnswerThatCannotBeFlushedLosesTheConnection) {
    test::ServerOptions options;
    options.receive_buffer = 4096;
    options.max_segment = 536;
    ChatServerFixture server(options);
    server.set_script([](ServerConn& c) {
        if (c.index() > 0) return c.hold();
        if (!c.accept_websocket() || !c.sign_in()) return;
        // Ends when the client is gone.
        const std::string payload(125, 'p');
        while (c.ping(payload)) {
        }
    });
    SessionLimits limits = roomy();
    limits.send_limit = 1s;
    // Not reached: the test gives up at half of it.
    limits.idle_limit = 120s;
    SessionProbe probe;
    probe.start(server.url(), "", test::test_auth(), limits);
    ASSERT_TRUE(probe.wait_until([](const Items& i) { return i.size() >= 3; }, 60s))
        << test::describe(probe.items);
    EXPECT_EQ(test::describe(probe.items), "welcome Outage(none,0) Disconnected(" + kOutage + ")");
}

TEST(SessionLoop, SilentServerAfterAuthIsLostAtTheIdleLimit) {
    SessionLimits limits = roomy();
    limits.idle_limit = 1s;
    ChatServerFixture server;
    server.set_script([](ServerConn& c) {
        if (c.index() > 0) return c.hold();
        if (c.accept_websocket() && c.read_frame()) c.read_until_closed();
    });
    SessionProbe probe;
    probe.start(server.url(), "", test::test_auth(), limits);
    ASSERT_TRUE(probe.wait_until([](const Items& i) { return i.size() >= 2; }, 20s));
    const auto lost_at = Clock::now();
    EXPECT_EQ(test::describe(probe.items), "Outage(none,0) Disconnected(" + kOutage + ")");
    // The accept came before the auth, whose writing starts the limit.
    EXPECT_GE(lost_at - server.connection_times().at(0), limits.idle_limit);
}

TEST(SessionLoop, PeerThatStopsReadingLosesTheConnection) {
    test::ServerOptions options;
    options.receive_buffer = 4096;
    ChatServerFixture server(options);
    server.set_script([](ServerConn& c) {
        if (c.index() > 0) return c.hold();
        if (c.accept_websocket() && c.sign_in()) c.hold();
    });
    SessionLimits limits = roomy();
    limits.send_limit = 1s;  // the one that runs out; idle stays 50 s
    SessionProbe probe;
    probe.start(server.url(), "", test::test_auth(), limits);
    ASSERT_TRUE(probe.wait_until([](const Items& i) { return !i.empty(); }, 10s));
    commands::Say say;
    say.room = 1;
    say.body.assign(32 * 1024 * 1024, 'x');
    ASSERT_EQ(probe.handle.commands.try_send(Command(std::move(say))), QueueSend::Queued);
    // Encoding 32 MB under the sanitizer takes a while before the limit starts.
    ASSERT_TRUE(probe.wait_until([](const Items& i) { return i.size() >= 3; }, 30s));
    EXPECT_EQ(test::describe(probe.items), "welcome Outage(none,0) Disconnected(" + kOutage + ")");
}

TEST(SessionLoop, CommandsQueuedBeforeWelcomeAreDiscarded) {
    ChatServerFixture server;
    std::atomic<bool> go{false};
    server.set_script([&](ServerConn& c) {
        if (!c.accept_websocket() || !c.read_frame()) return;
        while (!go) std::this_thread::sleep_for(1ms);
        c.send_text(ServerConn::welcome_text());
        c.read_until_closed();
    });
    SessionProbe probe;
    probe.start(server.url(), "", test::test_auth(), roomy());
    ASSERT_TRUE(server.wait_for_frames(1, 10s));
    for (std::uint64_t room = 1; room <= 3; ++room) {
        ASSERT_EQ(probe.handle.commands.try_send(Command(commands::Open{room})), QueueSend::Queued);
    }
    VoiceFrame frame{};
    ASSERT_EQ(probe.handle.voice_frames.try_send(frame), VoiceSend::Queued);
    go = true;
    ASSERT_TRUE(probe.wait_until([](const Items& i) { return !i.empty(); }, 10s));
    ASSERT_EQ(probe.handle.commands.try_send(Command(commands::Open{9})), QueueSend::Queued);
    // A second command after it: whatever the session still sent of the
    // discarded ones would come before this one.
    ASSERT_EQ(probe.handle.commands.try_send(Command(commands::Open{10})), QueueSend::Queued);
    ASSERT_TRUE(server.wait_for_frames(3, 10s));
    const auto frames = server.frames();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[1].data, encode_command(Command(commands::Open{9})));
    EXPECT_EQ(frames[2].data, encode_command(Command(commands::Open{10})));
}

// The server's voice waits until the test has joined the room: the session
// would otherwise be free to take it first on a loaded machine.
void wait_for_flag(const std::atomic<bool>& flag, const ChatServerFixture& server) {
    while (!flag && !server.stopping()) std::this_thread::sleep_for(1ms);
}

TEST(SessionLoop, VoiceOnlyWhenSignedInAndExactlyRelayedSize) {
    ChatServerFixture server;
    std::atomic<bool> joined{false};
    server.set_script([&](ServerConn& c) {
        if (!c.accept_websocket() || !c.read_frame()) return;
        wait_for_flag(joined, server);
        c.send_binary(relayed_voice(1, 5, 649));  // before sign-in: ignored
        c.send_text(ServerConn::welcome_text());
        c.send_binary(relayed_voice(2, 5, 648));
        c.send_binary(relayed_voice(3, 5, 650));
        c.send_binary(relayed_voice(4, 5, 649));
        c.send_binary(relayed_voice(5, 6, 649));  // another room
        c.send_text(notice_json("done"));
        c.read_until_closed();
    });
    SessionProbe probe;
    probe.start(server.url(), "", test::test_auth(), roomy());
    set_voice_room(*probe.handle.playback, 5);
    joined = true;
    ASSERT_TRUE(probe.wait_until([](const Items& i) { return i.size() >= 2; }, 10s));
    EXPECT_EQ(test::describe(probe.items), "welcome notice");
    {
        std::lock_guard lock(probe.handle.playback->mutex);
        ASSERT_EQ(probe.handle.playback->speakers.size(), 1u);
        EXPECT_EQ(probe.handle.playback->speakers.id_at(0), 4u);
    }
    VoiceFrame frame{};
    frame[0] = 5;
    frame[640] = 0x7f;
    ASSERT_EQ(probe.handle.voice_frames.try_send(frame), VoiceSend::Queued);
    ASSERT_TRUE(server.wait_for_frames(2, 10s));
    const auto sent = server.frames()[1];
    EXPECT_TRUE(sent.binary);
    EXPECT_EQ(sent.data, std::string(reinterpret_cast<const char*>(frame.data()), frame.size()));
}

TEST(SessionLoop, LostConnectionSilencesPlayback) {
    ChatServerFixture server;
    std::atomic<bool> joined{false}, heard{false};
    server.set_script([&](ServerConn& c) {
        if (c.index() > 0) return c.hold();
        if (!c.accept_websocket() || !c.read_frame()) return;
        wait_for_flag(joined, server);
        c.send_text(ServerConn::welcome_text());
        c.send_binary(relayed_voice(4, 5, 649));
        c.send_text(notice_json("sent"));
        // Dropped once the test has seen the speaker, however long that took.
        wait_for_flag(heard, server);
        c.drop();
    });
    SessionProbe probe;
    probe.start(server.url(), "", test::test_auth(), roomy());
    set_voice_room(*probe.handle.playback, 5);
    joined = true;
    ASSERT_TRUE(probe.wait_until([](const Items& i) { return i.size() >= 2; }, 10s));
    {
        std::lock_guard lock(probe.handle.playback->mutex);
        EXPECT_EQ(probe.handle.playback->speakers.size(), 1u);
    }
    heard = true;
    ASSERT_TRUE(probe.wait_until([](const Items& i) { return i.size() >= 4; }, 10s));
    std::lock_guard lock(probe.handle.playback->mutex);
    EXPECT_EQ(probe.handle.playback->speakers.size(), 0u);
    EXPECT_FALSE(probe.handle.playback->room.has_value());
}

// What the WebSocket layer refuses while reading ends the session for good
// with its text at once, also when the server then neither reads nor closes.
TEST(SessionLoop, RefusedMessagesEndTheSessionAtOnce) {
    struct Case {
        const char* name;
        std::function<void(ServerConn&)> send;
        std::string text_prefix;
    };
    // "At once" is within 10 s, many times the exchange under the sanitizer
    // on a loaded machine, and far below the limits the session could wait
    // for. The message limit is lowered from 2 MB, still above the read
    // buffer, so that the exchange stays short there too.
    SessionLimits limits = roomy();
    limits.send_limit = 60s;
    limits.idle_limit = 120s;
    limits.message_max = 2 * limits.read_buffer;
    const std::size_t max = limits.message_max;
    const std::string refused = "Не удалось установить соединение WebSocket: ";
    const std::vector<Case> cases = {
        {"text at the limit", [&](ServerConn& c) { c.send_text(std::string(max, 'x')); },
         std::string(kUnknownReplyText)},
        {"text over the limit", [&](ServerConn& c) { c.send_text(std::string(max + 1, 'x')); },
         refused},
        {"binary over the limit", [&](ServerConn& c) { c.send_binary(std::string(max + 1, 'x')); },
         refused},
        {"text not UTF-8", [](ServerConn& c) { c.send_text("\xff\xfe"); }, refused},
    };
    for (const auto& c : cases) {
        ChatServerFixture server;
        std::atomic<Clock::rep> sending_at{0};
        server.set_script([&](ServerConn& conn) {
            if (conn.index() > 0) return conn.hold();
            if (!conn.accept_websocket() || !conn.sign_in()) return;
            sending_at = Clock::now().time_since_epoch().count();
            c.send(conn);
            conn.hold();  // never reads the client's close, never closes
        });
        SessionProbe probe;
        probe.start(server.url(), "", test::test_auth(), limits);
        ASSERT_TRUE(probe.wait_exit(30s)) << c.name;
        const Clock::time_point sent{Clock::duration{sending_at.load()}};
        EXPECT_LT(Clock::now() - sent, 10s) << c.name;
        probe.drain();
        ASSERT_EQ(probe.items.size(), 2u) << c.name << ": " << test::describe(probe.items);
        const auto* ended = test::notice_at<notices::Ended>(probe.items, 1);
        ASSERT_NE(ended, nullptr) << c.name;
        EXPECT_EQ(ended->text.substr(0, c.text_prefix.size()), c.text_prefix) << c.name;
    }
}

std::string line_json(std::size_t id) {
    return R"({"op":"line","line":{"id":)" + std::to_string(id) +
           R"(,"room":12,"name":"Лисица","user":42,"body":"Привет всем!","time":1700000000}})";
}

// A burst far beyond the window's queue, taken by a window that empties it
// once a frame at 60 frames a second: while the queue is full the session
// reads nothing and waits, so nothing is lost or reordered and the session
// goes on.
TEST(SessionLoop, BurstAgainstASlowWindowHoldsTheServerBack) {
    constexpr std::size_t kBurst = 100000;
    std::vector<std::string> lines;
    lines.reserve(kBurst);
    for (std::size_t id = 1; id <= kBurst; ++id) lines.push_back(line_json(id));
    ChatServerFixture server;
    std::atomic<bool> written{false};
    server.set_script([&](ServerConn& c) {
        if (!c.accept_websocket() || !c.sign_in()) return;
        for (const auto& line : lines) {
            if (!c.send_text(line)) return;
        }
        written = true;
        c.read_until_closed();
    });
    SessionProbe probe;
    probe.start(server.url(), "", test::test_auth(), SessionLimits{});

    bool welcomed = false;
    std::size_t next_id = 1;
    std::size_t most_waiting = 0;
    // The window takes nothing until the queue is full once: a build slower
    // at reading than the window at taking would otherwise never fill it.
    const auto waited_since = Clock::now();
    while (probe.handle.events.size() < kEventQueueCapacity && !probe.exited() &&
           Clock::now() - waited_since < 120s)
        std::this_thread::sleep_for(1ms);
    // Until every line came, or the session ended and left nothing more:
    // however long a slow build takes (ctest's limit stops a hang).
    auto frame = Clock::now();
    bool ended = false;
    while (next_id <= kBurst && !ended) {
        frame += std::chrono::microseconds(16667);
        std::this_thread::sleep_until(frame);
        ended = probe.exited() && probe.handle.events.size() == 0;
        most_waiting = std::max(most_waiting, probe.handle.events.size());
        EventQueueItem item;
        while (probe.handle.events.try_receive(item) == QueueReceive::Item) {
            const auto* event = std::get_if<Event>(&item);
            ASSERT_NE(event, nullptr) << "after " << next_id - 1 << ": " << test::describe(item);
            if (!welcomed) {
                ASSERT_TRUE(std::holds_alternative<events::Welcome>(*event)) << test::describe(item);
                welcomed = true;
                continue;
            }
            const auto* line = std::get_if<events::Line>(event);
            ASSERT_NE(line, nullptr) << test::describe(item);
            ASSERT_EQ(line->line.id, static_cast<std::int64_t>(next_id));
            ++next_id;
        }
    }
    EXPECT_EQ(next_id, kBurst + 1);
    EXPECT_TRUE(written);
    EXPECT_EQ(most_waiting, kEventQueueCapacity) << "the queue was full between frames";
    // The session goes on: a command still reaches the server.
    ASSERT_EQ(probe.handle.commands.try_send(Command(commands::Open{12})), QueueSend::Queued);
    EXPECT_TRUE(server.wait_for_frames(2, 10s));
    EXPECT_FALSE(probe.exited());
    probe.drain();
    EXPECT_TRUE(probe.items.empty()) << test::describe(probe.items);
}

// A window that takes nothing: with 256 items waiting the session stops
// reading but still writes commands; once the window has taken nothing for
// the stalled limit (longer than the idle limit here: holding the server
// back is not its silence) the session ends with the queue's text. Its
// Ended waits for room and comes last, once, after the 256 in order.
TEST(SessionLoop, WindowThatTakesNothingEndsTheSessionAfterTheLimit) {
    ChatServerFixture server;
    std::atomic<Clock::rep> overflow_at{0}, closed_at{0};
    server.set_script([&](ServerConn& c) {
        if (!c.accept_websocket() || !c.sign_in()) return;
        for (int i = 0; i < 300; ++i) {
            // With the welcome, notice 255 is the first that finds the queue
            // full; the session cannot have read it before this moment.
            if (i + 1 == static_cast<int>(kEventQueueCapacity)) {
                overflow_at = Clock::now().time_since_epoch().count();
            }
            c.send_text(notice_json(std::to_string(i)));
        }
        c.read_until_closed();
        closed_at = Clock::now().time_since_epoch().count();
    });
    // Idle 1 s, stalled 2 s: an idle watchdog that counted the held-back
    // time as silence would end the connection a second early.
    SessionLimits limits = roomy();
    limits.idle_limit = 1s;
    limits.stalled_window_limit = 2s;
    SessionProbe probe;
    probe.start(server.url(), "", test::test_auth(), limits);
    const auto until = Clock::now() + 10s;
    while (probe.handle.events.size() < kEventQueueCapacity && Clock::now() < until) {
        std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(probe.handle.events.size(), kEventQueueCapacity);

    commands::Open open;
    open.room = 3;
    ASSERT_EQ(probe.handle.commands.try_send(Command(open)), QueueSend::Queued);
    ASSERT_TRUE(server.wait_for_frames(2, 10s)) << "a command is written while the queue is full";
    EXPECT_EQ(server.frames()[1].data, encode_command(Command(open)));

    ASSERT_TRUE(test::eventually([&] { return closed_at.load() != 0; },
                                 std::chrono::duration_cast<std::chrono::milliseconds>(limits.stalled_window_limit + 10s),
                                 1ms));
    const Clock::time_point overflowed{Clock::duration{overflow_at.load()}};
    const Clock::time_point closed{Clock::duration{closed_at.load()}};
    EXPECT_GE(closed - overflowed, limits.stalled_window_limit);
    EXPECT_FALSE(probe.exited()) << "its Ended waits for room";
    EXPECT_EQ(server.connections(), 1);

    ASSERT_TRUE(probe.wait_until(has_ended, 10s));
    ASSERT_TRUE(probe.wait_exit(10s));
    probe.drain();
    ASSERT_EQ(probe.items.size(), kEventQueueCapacity + 1);
    EXPECT_EQ(test::describe(probe.items.front()), "welcome");
    for (std::size_t i = 1; i < kEventQueueCapacity; ++i) {
        const auto& notice = std::get<events::Notice>(std::get<Event>(probe.items[i]));
        ASSERT_EQ(notice.message, std::to_string(i - 1));
    }
    EXPECT_EQ(test::count_notices<notices::Ended>(probe.items), 1u);
    EXPECT_EQ(test::describe(probe.items.back()), "Ended(Клиент не успевает принимать события.)");
}

// Dropping the handle ends the session at once, wherever it waits, and
// nothing more is queued.
TEST(SessionLoop, ReleaseEndsTheSessionWhereverItWaits) {
    struct Case {
        const char* name;
        ChatServerFixture::Script script;
        std::size_t items_before_release;
    };
    const std::vector<Case> cases = {
        {"back-off", [](ServerConn& c) { c.reset(); }, 2},
        {"connect", [](ServerConn& c) { c.hold(); }, 0},
        {"online",
         [](ServerConn& c) {
             if (c.accept_websocket() && c.sign_in()) c.read_until_closed();
         },
         1},
    };
    // Real, long limits; the back-off longer still, so that the first case
    // is released long before its retry however slow the test thread is.
    SessionLimits limits;
    limits.backoff_unit = 10s;
    for (const auto& c : cases) {
        ChatServerFixture server;
        server.set_script(c.script);
        SessionProbe probe;
        probe.start(server.url(), "", test::test_auth(), limits);
        ASSERT_TRUE(server.wait_for_connections(1, 10s));
        ASSERT_TRUE(probe.wait_until([&](const Items& i) { return i.size() >= c.items_before_release; },
                                     10s))
            << c.name;
        ASSERT_TRUE(probe.wait_asleep(10s)) << c.name;
        probe.drain();
        const auto queued = probe.items.size();
        const auto released_at = Clock::now();
        probe.handle.release();
        // At once: seconds at most, against waits of 10 s and more.
        ASSERT_TRUE(probe.wait_exit(5s)) << c.name;
        EXPECT_LT(Clock::now() - released_at, 3s) << c.name;
        EXPECT_EQ(probe.items.size(), queued) << c.name;
        EXPECT_EQ(server.connections(), 1) << c.name;
        EXPECT_FALSE(has_ended(probe.items)) << c.name;
    }
}

TEST(SpawnSession, ThreadThatCannotStartSendsTheFailure) {
    SessionProbe probe;
    probe.start("ws://127.0.0.1:1/", "", test::test_auth(), roomy(), [](std::function<void()>) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    });
    probe.drain();
    ASSERT_EQ(probe.items.size(), 1u);
    EXPECT_EQ(test::describe(probe.items[0]),
              "Ended(" + std::make_error_code(std::errc::resource_unavailable_try_again).message() + ")");
    EXPECT_GE(*probe.repaints, 1);
}

TEST(SpawnSession, PinOnPlainAddressEndsTheSession) {
    SessionProbe probe;
    probe.start("ws://127.0.0.1:1/", std::string(64, 'a'), test::test_auth(), roomy());
    ASSERT_TRUE(probe.wait_exit(10s));
    probe.drain();
    EXPECT_EQ(test::describe(probe.items), "Ended(Для сертификата требуется WSS.)");
}

}  // namespace
}  // namespace quorin
