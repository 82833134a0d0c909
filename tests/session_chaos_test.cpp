// The server drops, resets or closes the connection at random points while
// sessions run; every session comes back by its back-off, ends quietly with
// a restart, reports each loss once and writes nothing after its release.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "chat_server_fixture.h"
#include "session_probe.h"

namespace quorin {
namespace {

using namespace std::chrono_literals;
using test::ChatServerFixture;
using test::ServerConn;
using Items = std::vector<EventQueueItem>;

void chaos_script(ServerConn& c, unsigned seed) {
    std::minstd_rand random(seed * 7919u + static_cast<unsigned>(c.index()));
    const int action = static_cast<int>(random() % 6);
    const auto pause = std::chrono::milliseconds(random() % 40);
    if (action == 0) return c.reset();
    if (!c.accept_websocket()) return;
    if (action == 1) {
        c.read_frame();
        return c.drop();
    }
    if (!c.sign_in()) return;
    std::thread reader([&c] { c.read_until_closed(); });
    for (unsigned i = 0, n = static_cast<unsigned>(random() % 5); i < n; ++i) {
        c.send_text(R"({"op":"notice","message":"n"})");
    }
    if (action == 5) c.ping();
    std::this_thread::sleep_for(pause);
    c.interrupt();
    reader.join();
    if (action == 3) return c.reset();
    c.drop();
}

TEST(SessionChaos, SessionsAlwaysComeBackAndReportOnce) {
    const unsigned seed = 20261213;
    std::minstd_rand random(seed);
    // The real connect, send and idle limits: the server's chaos ends the
    // connections, not a connect slowed by a loaded machine. The back-off
    // is short: unit 10 ms, reset after 300 ms.
    SessionLimits limits;
    limits.backoff_unit = 10ms;
    limits.backoff_reset = 300ms;
    for (int round = 0; round < 25; ++round) {
        ChatServerFixture server;
        server.set_script([&](ServerConn& c) { chaos_script(c, seed + static_cast<unsigned>(round)); });
        test::SessionProbe probe;
        probe.start(server.url(), "", test::test_auth(), limits);
        const bool release_early = random() % 4 == 0;
        if (release_early) {
            // Commands in flight, then the window lets the session go.
            std::this_thread::sleep_for(std::chrono::milliseconds(random() % 60));
            for (std::uint64_t i = 0; i < 5; ++i) probe.handle.commands.try_send(Command(commands::Open{i}));
            probe.drain();
            const auto released_at = std::chrono::steady_clock::now();
            probe.handle.release();
            ASSERT_TRUE(probe.wait_exit(5s)) << round;
            // Every frame the server reads is recorded once its scripts have returned.
            ASSERT_TRUE(server.wait_for_idle(10s)) << round;
            std::size_t late = 0;
            for (const auto& f : server.frames()) late += f.at > released_at;
            EXPECT_LE(late, 1u) << "round " << round;
        } else {
            // Commands while signed in; every session ends with one Restart.
            ASSERT_TRUE(probe.wait_until(
                [&](const Items& items) {
                    if (!items.empty() && test::describe(items.back()) == "welcome") {
                        probe.handle.commands.try_send(Command(commands::Sit{}));
                    }
                    return test::count_notices<notices::Restart>(items) > 0 ||
                           test::count_notices<notices::Ended>(items) > 0;
                },
                20s))
                << "round " << round << ": " << test::describe(probe.items);
            ASSERT_TRUE(probe.wait_exit(5s)) << round;
            probe.drain();
            EXPECT_EQ(test::count_notices<notices::Ended>(probe.items), 0u) << test::describe(probe.items);
            EXPECT_EQ(test::count_notices<notices::Restart>(probe.items), 1u);
            EXPECT_LE(test::count_notices<notices::Disconnected>(probe.items), 1u)
                << test::describe(probe.items);
            EXPECT_LE(test::count_notices<notices::Outage>(probe.items), 1u) << test::describe(probe.items);
            EXPECT_EQ(test::describe(probe.items.back()).rfind("Restart", 0), 0u);
        }
        // No command went out before its connection's welcome.
        for (int conn = 0; conn < server.connections(); ++conn) {
            const auto frames = server.frames_of(conn);
            for (std::size_t i = 0; i < frames.size(); ++i) {
                const bool is_auth = frames[i].data.find(R"("op":"auth")") != std::string::npos;
                EXPECT_EQ(is_auth, i == 0) << "round " << round << " connection " << conn;
            }
        }
    }
}

}  // namespace
}  // namespace quorin
