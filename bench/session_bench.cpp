// The network session on loopback against the scripted test server: how many
// small events per second pass through the session thread into the window's
// queue, and how long a post takes to come back as "posted".
#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "chat_server_fixture.h"
#include "net/session.h"
#include "session_probe.h"

namespace {

using namespace quorin;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBurst = 100000;
// While the window's queue (256 items) is full the session stops reading
// and waits for room, so the unpaced burst measures the window's pace as
// much as the session's. BM_EventBurst/paced keeps at most this many events
// between the server and the window, so it measures the session's pace.
constexpr std::size_t kInFlight = 128;

std::string line_json(std::int64_t id) {
    return R"({"op":"line","line":{"id":)" + std::to_string(id) +
           R"(,"room":12,"name":"Лисица","user":42,"body":"Привет всем!","time":1700000000}})";
}

std::string posted_json(const std::string& nonce, std::int64_t id) {
    return R"({"op":"posted","room":12,"nonce":")" + nonce + R"(","line":{"id":)" +
           std::to_string(id) +
           R"(,"room":12,"name":"tester","user":7,"body":"Привет!","time":1700000000}})";
}

// A session of its own; waits for the session thread to end when dropped,
// so no thread outlives the server it talks to.
class BenchSession {
public:
    explicit BenchSession(const std::string& url) {
        probe_.start(url, "", test::test_auth(), SessionLimits{});
    }
    ~BenchSession() {
        probe_.handle.release();
        probe_.wait_exit(std::chrono::seconds(10));
    }

    // The next event; a notice (lost connection, overflow) is a failure.
    // Polls without sleeping, so the window's pace is not what is measured.
    // An empty queue backs off for a moment, as a window between frames
    // would, so the poll does not keep the queue's lock from the session
    // thread.
    const Event* next(EventQueueItem& item) {
        for (;;) {
            const auto got = probe_.handle.events.try_receive(item);
            if (got == QueueReceive::Item) return std::get_if<Event>(&item);
            if (got == QueueReceive::Closed) return nullptr;
            for (int i = 0; i < 64; ++i) __builtin_ia32_pause();
        }
    }

    SessionHandle& handle() { return probe_.handle; }

private:
    test::SessionProbe probe_;
};

// The server writes kBurst "line" events right after the welcome; the time
// runs from its first write until the window has taken the last one.
// state.range(0): 1 = paced by the window's progress, 0 = unpaced.
void BM_EventBurst(benchmark::State& state) {
    const bool paced = state.range(0) != 0;
    std::vector<std::string> lines;
    lines.reserve(kBurst);
    for (std::size_t i = 0; i < kBurst; ++i) lines.push_back(line_json(static_cast<std::int64_t>(i + 1)));

    double server_seconds_total = 0;
    for (auto _ : state) {
        std::atomic<Clock::rep> burst_start{0};
        std::atomic<Clock::rep> burst_written{0};
        std::atomic<std::size_t> taken{0};
        test::ChatServerFixture server;
        server.set_script([&](test::ServerConn& c) {
            if (!c.accept_websocket() || !c.sign_in()) return;
            burst_start = Clock::now().time_since_epoch().count();
            for (std::size_t i = 0; i < lines.size(); ++i) {
                while (paced && i - taken.load(std::memory_order_relaxed) >= kInFlight) {
                    if (server.stopping()) return;
                }
                if (!c.send_text(lines[i])) return;
            }
            burst_written = Clock::now().time_since_epoch().count();
            c.read_until_closed();
        });
        BenchSession session(server.url());

        EventQueueItem item;
        const Event* event = session.next(item);
        if (!event || !std::holds_alternative<events::Welcome>(*event)) {
            state.SkipWithError(("no welcome: " + test::describe(item)).c_str());
            break;
        }
        while (taken.load(std::memory_order_relaxed) < kBurst) {
            event = session.next(item);
            if (!event || !std::holds_alternative<events::Line>(*event)) break;
            taken.fetch_add(1, std::memory_order_relaxed);
        }
        const auto end = Clock::now();
        if (taken.load() < kBurst) {
            state.SkipWithError(("burst cut short after " + std::to_string(taken.load()) +
                                 " events: " + test::describe(item))
                                    .c_str());
            break;
        }
        const Clock::time_point start{Clock::duration{burst_start.load()}};
        const Clock::time_point written{Clock::duration{burst_written.load()}};
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        server_seconds_total += std::chrono::duration<double>(written - start).count();
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["events_per_s"] =
        benchmark::Counter(n * kBurst, benchmark::Counter::kIsRate);
    if (server_seconds_total > 0) {
        state.counters["server_write_events_per_s"] = n * kBurst / server_seconds_total;
    }
    state.counters["goal_events_per_s"] = 100000;
}
BENCHMARK(BM_EventBurst)
    ->ArgName("paced")
    ->Arg(1)
    ->Arg(0)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// One "post" command written by the window until its "posted" is taken from
// the queue; the server answers each post at once.
void BM_PostRoundTrip(benchmark::State& state) {
    test::ChatServerFixture server;
    server.set_script([](test::ServerConn& c) {
        if (!c.accept_websocket() || !c.sign_in()) return;
        std::int64_t id = 0;
        while (auto frame = c.read_frame()) {
            boost::system::error_code ec;
            const auto value = boost::json::parse(frame->data, ec);
            if (ec || !value.is_object()) continue;
            const auto* nonce = value.as_object().if_contains("nonce");
            if (!nonce || !nonce->is_string()) continue;
            if (!c.send_text(posted_json(std::string(nonce->as_string()), ++id))) return;
        }
    });
    BenchSession session(server.url());
    EventQueueItem item;
    const Event* event = session.next(item);
    if (!event || !std::holds_alternative<events::Welcome>(*event)) {
        state.SkipWithError(("no welcome: " + test::describe(item)).c_str());
        return;
    }

    std::vector<double> micros;
    std::uint64_t counter = 0;
    for (auto _ : state) {
        commands::Post post;
        post.room = 12;
        post.nonce = "n" + std::to_string(++counter);
        post.body = "Привет!";
        const std::string nonce = post.nonce;
        const auto start = Clock::now();
        if (!session.handle().commands.send(Command(std::move(post)))) {
            state.SkipWithError("command queue closed");
            break;
        }
        bool answered = false;
        while ((event = session.next(item)) != nullptr) {
            const auto* posted = std::get_if<events::Posted>(event);
            if (posted && posted->nonce == nonce) {
                answered = true;
                break;
            }
        }
        const auto end = Clock::now();
        if (!answered) {
            state.SkipWithError(("no answer: " + test::describe(item)).c_str());
            break;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    if (micros.empty()) return;
    std::sort(micros.begin(), micros.end());
    const auto at = [&](double q) {
        return micros[std::min(micros.size() - 1, static_cast<std::size_t>(q * micros.size()))];
    };
    state.counters["median_us"] = at(0.5);
    state.counters["p99_us"] = at(0.99);
}
BENCHMARK(BM_PostRoundTrip)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
