// What a shown window costs: the client and the bare GLFW + OpenGL 3.3 +
// ImGui program (bare_window) in turn on one Xvfb with openbox and Mesa
// llvmpipe, in three cases: (a) signed in with channel 1 open and no input,
// (b) the sign-in screen with no input, (c) 50 messages a second arriving in
// the open channel. Prints CPU share of a core, frames a second and CPU per
// frame of each, and for (c) each message's delay from its arrival to the
// first frame shown after it. About two minutes; not part of the test run.
//
// QUORIN_BENCH_CLIENT=<program> measures another build of the client (an
// older one for before/after figures); frames are counted from the client's
// QUORIN_FRAME_TRACE lines, or from its buffer swaps where it writes none.
#include "net/send_command.h"
#include "platform/files.h"
#include "platform/window_properties.h"
#include "ui/apply_events.h"
#include "ui/client_app.h"
#include "ui/login.h"
#include "ui/saved_login.h"
#include "ui/server_address.h"

#include "app_fixture.h"
#include "devserver_process.h"
#include "headless_session.h"
#include "nginx_fixture.h"
#include "temp_dir.h"
#include "x11_window.h"
#include "xvfb_display.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace {

using namespace quorin;
using namespace std::chrono_literals;
using test::eventually;
using test::HeadlessSession;
namespace fs = std::filesystem;

const std::string kBareProgram = std::string(QUORIN_BINARY_DIR) + "/bench/bare_window";
const std::string kSwapCounter = std::string(QUORIN_BINARY_DIR) + "/bench/libswap_counter.so";
constexpr int kRounds = 3;
constexpr auto kSettle = 2s;
// The card shown after signing in asks for frames for 3 s.
constexpr auto kSettleSignedIn = 5s;
constexpr auto kMeasure = 5s;

std::string client_program() {
    const char* other = std::getenv("QUORIN_BENCH_CLIENT");
    return other ? other : std::string(QUORIN_BINARY_DIR) + "/client/quorin";
}

long long steady_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct TraceLine {
    char kind = 0;
    long long shown = 0, requested = 0;
};

std::vector<TraceLine> read_trace(const fs::path& file) {
    std::ifstream in(file);
    std::vector<TraceLine> lines;
    TraceLine line;
    while (in >> line.kind >> line.shown >> line.requested) lines.push_back(line);
    return lines;
}

std::uint64_t read_swaps(const fs::path& file) {
    std::uint64_t count = 0;
    std::ifstream in(file, std::ios::binary);
    in.read(reinterpret_cast<char*>(&count), sizeof count);
    return count;
}

// A program under measurement with its frame trace and swap count.
struct Measured {
    pid_t pid = -1;
    fs::path trace, swaps;
};

Measured start(const std::vector<std::string>& args, const fs::path& folder, const std::string& tag) {
    Measured m;
    m.trace = folder / (tag + ".trace");
    m.swaps = folder / (tag + ".swaps");
    fs::remove(m.trace);
    fs::remove(m.swaps);
    ::setenv("QUORIN_FRAME_TRACE", m.trace.c_str(), 1);
    ::setenv("QUORIN_SWAP_COUNT_FILE", m.swaps.c_str(), 1);
    ::setenv("LD_PRELOAD", kSwapCounter.c_str(), 1);
    m.pid = test::spawn_quiet(args);
    ::unsetenv("LD_PRELOAD");
    ::unsetenv("QUORIN_FRAME_TRACE");
    ::unsetenv("QUORIN_SWAP_COUNT_FILE");
    return m;
}

struct Figures {
    double cpu_share = 0, fps = 0, cpu_ms_per_frame = 0;
    std::vector<double> delays_ms;
};

// Measures `m` for kMeasure while `during` runs (it may post messages).
template <class During>
Figures measure(const Measured& m, During during) {
    const double cpu0 = test::process_cpu_time(m.pid).value_or(std::chrono::duration<double>{}).count();
    const std::uint64_t swaps0 = read_swaps(m.swaps);
    const long long t0 = steady_ns();
    during();
    const long long t1 = steady_ns();
    const double cpu1 = test::process_cpu_time(m.pid).value_or(std::chrono::duration<double>{}).count();
    const std::uint64_t swaps1 = read_swaps(m.swaps);
    const double seconds = static_cast<double>(t1 - t0) / 1e9;
    Figures f;
    const auto trace = read_trace(m.trace);
    std::size_t frames = 0;
    for (const TraceLine& line : trace)
        if (line.shown >= t0 && line.shown < t1) ++frames;
    if (trace.empty()) frames = static_cast<std::size_t>(swaps1 - swaps0);
    f.cpu_share = (cpu1 - cpu0) / seconds;
    f.fps = static_cast<double>(frames) / seconds;
    f.cpu_ms_per_frame = frames ? (cpu1 - cpu0) * 1000.0 / static_cast<double>(frames) : 0.0;
    return f;
}

Figures measure_idle(const Measured& m) {
    return measure(m, [] { std::this_thread::sleep_for(kMeasure); });
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void print_row(const char* what, const std::vector<Figures>& rounds) {
    std::vector<double> cpu, fps, per_frame;
    for (const Figures& f : rounds) {
        cpu.push_back(f.cpu_share * 100);
        fps.push_back(f.fps);
        per_frame.push_back(f.cpu_ms_per_frame);
    }
    auto range = [](const std::vector<double>& v) {
        char text[64];
        std::snprintf(text, sizeof text, "%.2f (%.2f-%.2f)", median(v), *std::min_element(v.begin(), v.end()),
                      *std::max_element(v.begin(), v.end()));
        return std::string(text);
    };
    std::printf("%-44s CPU %% of a core %-24s frames/s %-24s CPU ms/frame %s\n", what, range(cpu).c_str(),
                range(fps).c_str(), range(per_frame).c_str());
}

void print_delays(const std::vector<double>& all) {
    if (all.empty()) return (void)std::printf("  no message delays traced\n");
    std::vector<double> v = all;
    std::sort(v.begin(), v.end());
    std::printf("  message to first frame shown: median %.1f ms, 99th percentile %.1f ms, max %.1f ms (%zu messages)\n",
                v[v.size() / 2], v[v.size() * 99 / 100], v.back(), v.size());
}

Figures bare_round(const fs::path& folder) {
    Measured bare = start({kBareProgram}, folder, "bare");
    Figures f;
    if (test::wait_for_window(kPaintedProperty, bare.pid, 30000ms, 10ms)) {
        std::this_thread::sleep_for(kSettle);
        f = measure_idle(bare);
    }
    test::stop_process(bare.pid);
    return f;
}

void BM_SignInScreen(benchmark::State& state) {
    test::XvfbDisplay display;
    if (!display.ok()) return state.SkipWithError("Xvfb could not be started");
    test::TempDir dir;
    const std::string feed = "http://127.0.0.1:" + std::to_string(test::pick_free_port()) + "/";
    ::setenv("QUORIN_FEED", feed.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
    for (auto _ : state) {
        std::vector<Figures> client_rounds, bare_rounds;
        for (int round = 0; round < kRounds; ++round) {
            const fs::path config = dir.path() / ("signin-" + std::to_string(round));
            ::setenv("QUORIN_CONFIG_DIR", config.c_str(), 1);
            Measured client = start({client_program()}, dir.path(), "client");
            if (!test::wait_for_window(kPaintedProperty, client.pid, 60000ms, 10ms)) {
                test::stop_process(client.pid);
                return state.SkipWithError("the client painted nothing");
            }
            std::this_thread::sleep_for(kSettle);
            client_rounds.push_back(measure_idle(client));
            test::stop_process(client.pid);
            bare_rounds.push_back(bare_round(dir.path()));
        }
        std::printf("(b) sign-in screen, no input (%s)\n", client_program().c_str());
        print_row("  client", client_rounds);
        print_row("  bare program", bare_rounds);
        state.counters["client_cpu_pct"] = median([&] {
            std::vector<double> v;
            for (auto& f : client_rounds) v.push_back(f.cpu_share * 100);
            return v;
        }());
    }
}
BENCHMARK(BM_SignInScreen)->Iterations(1)->Unit(benchmark::kSecond);

void BM_SignedInChannel(benchmark::State& state) {
    test::XvfbDisplay display;
    if (!display.ok()) return state.SkipWithError("Xvfb could not be started");
    test::TempDir dir;
    ::setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
    const std::string feed = "http://127.0.0.1:" + std::to_string(test::pick_free_port()) + "/";
    ::setenv("QUORIN_FEED", feed.c_str(), 1);
    const std::string port = std::to_string(test::pick_free_port());
    test::DevServerProcess server({"--port", port, "--state", (dir.path() / "state.json").string()});
    if (server.port() == 0) return state.SkipWithError("the development server did not start");
    auto checked = validate_server_address("ws://127.0.0.1:" + port, "");
    if (!checked) return state.SkipWithError("bad server address");
    const ServerSettings settings = checked.value();
    HeadlessSession writer;
    {
        HeadlessSession reader;
        if (!reader.sign_in(settings, "alice", true)) return state.SkipWithError("registering failed");
    }
    if (!writer.sign_in(settings, "bob", true)) return state.SkipWithError("the writer did not sign in");
    int posted = 0;

    for (auto _ : state) {
        std::vector<Figures> idle_rounds, busy_rounds, bare_rounds;
        std::vector<double> delays;
        for (int round = 0; round < kRounds; ++round) {
            const fs::path config = dir.path() / ("alice-" + std::to_string(round));
            ::setenv("QUORIN_CONFIG_DIR", config.c_str(), 1);
            ::setenv("QUORIN_SERVER", settings.url.c_str(), 1);
            const fs::path connection = config / "connection.json";
            if (!save_connection(connection, settings, "alice") ||
                !write_remembered_login(connection, display_server_address(settings), "alice", "correct horse"))
                return state.SkipWithError("could not prepare the settings folder");
            const fs::path remembered = config / "remembered-login.bin";
            const auto before = read_file_bounded(remembered, 4096, SymbolicLinks::refuse);
            Measured client = start({client_program(), "--skip-update-once"}, dir.path(), "client");
            auto window = test::wait_for_window(kPaintedProperty, client.pid, 60000ms, 10ms);
            const bool signed_in = window && before && eventually([&] {
                auto now = read_file_bounded(remembered, 4096, SymbolicLinks::refuse);
                return now && *now != *before;
            }, 60000ms);
            if (!signed_in) {
                test::stop_process(client.pid);
                return state.SkipWithError("the client did not sign in");
            }
            writer.run_until([] { return false; }, kSettleSignedIn);
            idle_rounds.push_back(measure_idle(client));

            // Fifty messages a second from the other account, on the beat.
            const long long from = steady_ns();
            busy_rounds.push_back(measure(client, [&] {
                auto next = std::chrono::steady_clock::now();
                const auto end = next + kMeasure;
                while (next < end) {
                    commands::Post post;
                    post.room = 1;
                    post.nonce = "busy-" + std::to_string(posted++);
                    post.body = "Сообщение " + std::to_string(posted);
                    send_command(writer.app, post);
                    next += 20ms;
                    writer.run_until([&] { return std::chrono::steady_clock::now() >= next; }, 100ms);
                }
            }));
            // Every frame that served a request: from the request (the
            // message's arrival) to the frame's showing.
            std::this_thread::sleep_for(500ms);
            for (const TraceLine& line : read_trace(client.trace))
                if (line.kind == 'F' && line.requested >= from)
                    delays.push_back(static_cast<double>(line.shown - line.requested) / 1e6);
            test::stop_process(client.pid);
            bare_rounds.push_back(bare_round(dir.path()));
        }
        std::printf("(a) signed in, channel 1 open, no input (%s)\n", client_program().c_str());
        print_row("  client", idle_rounds);
        std::printf("(c) 50 messages a second arriving in the open channel\n");
        print_row("  client", busy_rounds);
        print_delays(delays);
        print_row("  bare program (idle, beside)", bare_rounds);
    }
}
BENCHMARK(BM_SignedInChannel)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
