#include "sanitizer.h"
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>

#include "chat_server_fixture.h"
#include "session_probe.h"

namespace quorin {
namespace {

using namespace std::chrono_literals;
using test::ChatServerFixture;
using test::ServerConn;
using test::SessionProbe;
using Items = std::vector<EventQueueItem>;

// connect 200 ms, send 160 ms, idle 1 s, back-off unit 20 ms, reset 600 ms.
SessionLimits fast() { return scaled_limits(50); }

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
    probe.start(server.url(), "", test::test_auth(), fast());
    ASSERT_TRUE(probe.wait_until([](const Items& i) { return i.size() >= 3; }, 5s));
    ASSERT_EQ(test::describe(probe.items), "welcome notice notice");
    EXPECT_EQ(std::get<events::Notice>(std::get<Event>(probe.items[2])).message, "two");
    EXPECT_GE(*probe.repaints, 6);  // before and after every queued event
    ASSERT_TRUE(server.wait_for_frames(1, 5s));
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
        probe.start(server.url(), "", test::test_auth(), fast());
        ASSERT_TRUE(probe.wait_exit(5s)) << c.reply;
        probe.drain();
        ASSERT_EQ(probe.items.size(), 1u) << c.reply << ": " << test::describe(probe.items);
        const auto* ended = test::notice_at<notices::Ended>(probe.items, 0);
        ASSERT_NE(ended, nullptr);
        EXPECT_EQ(ended->text, c.final_text);
        EXPECT_EQ(server.connections(), 1) << c.reply;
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
    probe.start(server.url(), "", test::test_auth(), fast());
    ASSERT_TRUE(probe.wait_exit(5s));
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
        probe.start(server.url(), "", test::test_auth(true), fast());
        ASSERT_TRUE(probe.wait_exit(5s)) << c.name;
        probe.drain();
        EXPECT_EQ(test::describe(probe.items),
                  std::string("Outage(none,0) Disconnected(") + kOutage + ") Restart(" +
                      (c.restart_registers ? "register" : "sign in") + ")")
            << c.name;
        server.wait_for_idle(5s);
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
    probe.start(server.url(), "", test::test_auth(), fast());
    ASSERT_TRUE(probe.wait_exit(5s));
    probe.drain();
    ASSERT_EQ(test::describe(probe.items), "welcome Outage(update,1700000000) Restart(sign in)");
    const auto* outage = test::notice_at<notices::Outage>(probe.items, 1);
    ASSERT_TRUE(outage->last_received.has_value());
    EXPECT_GE(*outage->last_received, before);
    EXPECT_LE(*outage->last_received, unix_now_secs());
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
    probe.start(server.url(), "", test::test_auth(), fast());
    ASSERT_TRUE(probe.wait_exit(5s));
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
    const SessionLimits limits = fast();
    probe.start(server.url(), "", test::test_auth(), limits);
    ASSERT_TRUE(probe.wait_exit(10s));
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
        EXPECT_LT(gap, expected + 150ms) << i;
    }
}

TEST(SessionLoop, LongAttemptResetsTheBackoff) {
    SessionLimits limits;
    // Units large enough that a reset (1 unit) and no reset (8 units) stay
    // apart on a loaded machine.
    limits.connect_limit = 1s;
    limits.backoff_unit = 200ms;
    limits.backoff_reset = 600ms;
    ChatServerFixture server;
    server.set_script([](ServerConn& c) {
        if (c.index() == 3) return c.hold();  // the connect times out after 1 s
        c.reset();
    });
    SessionProbe probe;
    probe.start(server.url(), "", test::test_auth(), limits);
    ASSERT_TRUE(server.wait_for_connections(5, 10s));
    const auto times = server.connection_times();
    EXPECT_GE(times[3] - times[2], 4 * limits.backoff_unit);
    // 1 s connect limit, then 1 unit instead of 8. The times are the
    // server's accepts: the fourth attempt's limit started a little before
    // its accept, by however late the server thread took it.
    const auto accept_slack = 50ms;
    EXPECT_GE(times[4] - times[3], limits.connect_limit + limits.backoff_unit - accept_slack);
    EXPECT_LT(times[4] - times[3], limits.connect_limit + 5 * limits.backoff_unit);
}

TEST(SessionLoop, IdleWatchdogCountsPingsAsActivity) {
    const SessionLimits limits = scaled_limits(100);  // idle 500 ms
    ChatServerFixture server;
    server.set_script([&](ServerConn& c) {
        if (c.index() > 0) return c.hold();
        if (!c.accept_websocket() || !c.sign_in()) return;
        // Pings for twice the idle limit, then silence.
        std::thread reader([&c] { c.read_until_closed(); });
        for (int i = 0; i < 8; ++i) {
            std::this_thread::sleep_for(limits.idle_limit / 4);
            c.ping();
        }
        reader.join();
    });
    SessionProbe probe;
    const auto started = std::chrono::steady_clock::now();
    probe.start(server.url(), "", test::test_auth(), limits);
    ASSERT_TRUE(probe.wait_until([](const Items& i) { return i.size() >= 2; }, 10s));
    const auto lost_after = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(test::describe(probe.items).substr(0, 22), "welcome Outage(none,0)");
    EXPECT_GE(lost_after, 2 * limits.idle_limit + limits.idle_limit);
    EXPECT_LT(lost_after, 2 * limits.idle_limit + limits.idle_limit + 1500ms);
}

TEST(SessionLoop, SilentServerAfterAuthIsLostAtTheIdleLimit) {
    const SessionLimits limits = fast();
    ChatServerFixture server;
    server.set_script([](ServerConn& c) {
        if (c.index() > 0) return c.hold();
        if (c.accept_websocket() && c.read_frame()) c.read_until_closed();
    });
    SessionProbe probe;
    const auto started = std::chrono::steady_clock::now();
    probe.start(server.url(), "", test::test_auth(), limits);
    ASSERT_TRUE(probe.wait_until([](const Items& i) { return i.size() >= 2; }, 10s));
    EXPECT_EQ(test::describe(probe.items), "Outage(none,0) Disconnected(" + kOutage + ")");
    EXPECT_GE(std::chrono::steady_clock::now() - started, limits.idle_limit);
}

TEST(SessionLoop, PeerThatStopsReadingLosesTheConnection) {
    test::ServerOptions options;
    options.receive_buffer = 4096;
    ChatServerFixture server(options);
    server.set_script([](ServerConn& c) {
        if (c.index() > 0) return c.hold();
        if (c.accept_websocket() && c.sign_in()) c.hold();
    });
    SessionProbe probe;
    probe.start(server.url(), "", test::test_auth(), fast());
    ASSERT_TRUE(probe.wait_until([](const Items& i) { return !i.empty(); }, 5s));
    commands::Say say;
    say.room = 1;
    say.body.assign(32 * 1024 * 1024, 'x');
    ASSERT_EQ(probe.handle.commands.try_send(Command(std::move(say))), QueueSend::Queued);
    ASSERT_TRUE(probe.wait_until([](const Items& i) { return i.size() >= 3; }, 5s));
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
    probe.start(server.url(), "", test::test_auth(), fast());
    ASSERT_TRUE(server.wait_for_frames(1, 5s));
    for (std::uint64_t room = 1; room <= 3; ++room) {
        ASSERT_EQ(probe.handle.commands.try_send(Command(commands::Open{room})), QueueSend::Queued);
    }
    VoiceFrame frame{};
    ASSERT_EQ(probe.handle.voice_frames.try_send(frame), VoiceSend::Queued);
    go = true;
    ASSERT_TRUE(probe.wait_until([](const Items& i) { return !i.empty(); }, 5s));
    ASSERT_EQ(probe.handle.commands.try_send(Command(commands::Open{9})), QueueSend::Queued);
    ASSERT_TRUE(server.wait_for_frames(2, 5s));
    std::this_thread::sleep_for(50ms);
    const auto frames = server.frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1].data, encode_command(Command(commands::Open{9})));
}

TEST(SessionLoop, VoiceOnlyWhenSignedInAndExactlyRelayedSize) {
    ChatServerFixture server;
    server.set_script([&](ServerConn& c) {
        if (!c.accept_websocket() || !c.read_frame()) return;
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
    probe.start(server.url(), "", test::test_auth(), fast());
    set_voice_room(*probe.handle.playback, 5);
    ASSERT_TRUE(probe.wait_until([](const Items& i) { return i.size() >= 2; }, 5s));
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
    ASSERT_TRUE(server.wait_for_frames(2, 5s));
    const auto sent = server.frames()[1];
    EXPECT_TRUE(sent.binary);
    EXPECT_EQ(sent.data, std::string(reinterpret_cast<const char*>(frame.data()), frame.size()));
}

TEST(SessionLoop, LostConnectionSilencesPlayback) {
    ChatServerFixture server;
    server.set_script([](ServerConn& c) {
        if (c.index() > 0) return c.hold();
        if (!c.accept_websocket() || !c.sign_in()) return;
        c.send_binary(relayed_voice(4, 5, 649));
        c.send_text(notice_json("sent"));
        std::this_thread::sleep_for(100ms);
        c.drop();
    });
    SessionProbe probe;
    probe.start(server.url(), "", test::test_auth(), fast());
    set_voice_room(*probe.handle.playback, 5);
    ASSERT_TRUE(probe.wait_until([](const Items& i) { return i.size() >= 2; }, 5s));
    {
        std::lock_guard lock(probe.handle.playback->mutex);
        EXPECT_EQ(probe.handle.playback->speakers.size(), 1u);
    }
    ASSERT_TRUE(probe.wait_until([](const Items& i) { return i.size() >= 4; }, 5s));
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
    const std::string refused = "Не удалось установить соединение WebSocket: ";
    const std::size_t max = SessionLimits{}.message_max;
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
        server.set_script([&](ServerConn& conn) {
            if (conn.index() > 0) return conn.hold();
            if (!conn.accept_websocket() || !conn.sign_in()) return;
            c.send(conn);
            conn.hold();  // never reads the client's close, never closes
        });
        SessionProbe probe;
        probe.start(server.url(), "", test::test_auth(), scaled_limits(10));  // idle 5 s
        const auto started = std::chrono::steady_clock::now();
        ASSERT_TRUE(probe.wait_exit(4s)) << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << c.name;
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
    if (QUORIN_UNDER_ASAN) GTEST_SKIP() << "100,000 events take too long under the sanitizer; the plain build runs it";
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
    auto frame = std::chrono::steady_clock::now();
    const auto until = frame + 60s;
    while (next_id <= kBurst && std::chrono::steady_clock::now() < until) {
        frame += std::chrono::microseconds(16667);
        std::this_thread::sleep_until(frame);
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
    std::this_thread::sleep_for(50ms);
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
    using Clock = std::chrono::steady_clock;
    ChatServerFixture server;
    std::atomic<Clock::rep> closed_at{0};
    server.set_script([&](ServerConn& c) {
        if (!c.accept_websocket() || !c.sign_in()) return;
        for (int i = 0; i < 300; ++i) c.send_text(notice_json(std::to_string(i)));
        c.read_until_closed();
        closed_at = Clock::now().time_since_epoch().count();
    });
    SessionLimits limits = fast();  // idle 1 s
    limits.stalled_window_limit = 1500ms;
    SessionProbe probe;
    probe.start(server.url(), "", test::test_auth(), limits);
    const auto until = Clock::now() + 5s;
    while (probe.handle.events.size() < kEventQueueCapacity && Clock::now() < until) {
        std::this_thread::sleep_for(1ms);
    }
    const auto full_at = Clock::now();
    ASSERT_EQ(probe.handle.events.size(), kEventQueueCapacity);

    commands::Open open;
    open.room = 3;
    ASSERT_EQ(probe.handle.commands.try_send(Command(open)), QueueSend::Queued);
    ASSERT_TRUE(server.wait_for_frames(2, 1s)) << "a command is written while the queue is full";
    EXPECT_EQ(server.frames()[1].data, encode_command(Command(open)));

    while (closed_at.load() == 0 && Clock::now() < full_at + 5s) std::this_thread::sleep_for(1ms);
    ASSERT_NE(closed_at.load(), 0);
    const Clock::time_point closed{Clock::duration{closed_at.load()}};
    EXPECT_GE(closed - full_at, limits.stalled_window_limit - 20ms);
    EXPECT_LT(closed - full_at, limits.stalled_window_limit + 1s);
    EXPECT_FALSE(probe.exited()) << "its Ended waits for room";
    EXPECT_EQ(server.connections(), 1);

    ASSERT_TRUE(probe.wait_until(has_ended, 5s));
    ASSERT_TRUE(probe.wait_exit(5s));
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
    for (const auto& c : cases) {
        ChatServerFixture server;
        server.set_script(c.script);
        SessionProbe probe;
        probe.start(server.url(), "", test::test_auth(), SessionLimits{});  // real, long limits
        ASSERT_TRUE(server.wait_for_connections(1, 5s));
        ASSERT_TRUE(probe.wait_until([&](const Items& i) { return i.size() >= c.items_before_release; },
                                     5s))
            << c.name;
        std::this_thread::sleep_for(20ms);
        probe.drain();
        const auto queued = probe.items.size();
        const auto released_at = std::chrono::steady_clock::now();
        probe.handle.release();
        ASSERT_TRUE(probe.wait_exit(2s)) << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - released_at, 500ms) << c.name;
        EXPECT_EQ(probe.items.size(), queued) << c.name;
        EXPECT_EQ(server.connections(), 1) << c.name;
        EXPECT_FALSE(has_ended(probe.items)) << c.name;
    }
}

TEST(SpawnSession, ThreadThatCannotStartSendsTheFailure) {
    SessionProbe probe;
    probe.start("ws://127.0.0.1:1/", "", test::test_auth(), fast(), [](std::function<void()>) {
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
    probe.start("ws://127.0.0.1:1/", std::string(64, 'a'), test::test_auth(), fast());
    ASSERT_TRUE(probe.wait_exit(5s));
    probe.drain();
    EXPECT_EQ(test::describe(probe.items), "Ended(Для сертификата требуется WSS.)");
}

}  // namespace
}  // namespace quorin
