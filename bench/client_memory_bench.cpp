// Resident memory of the signed-in client under Xvfb against the bare GLFW +
// OpenGL 3.3 + ImGui program (bare_window) on the same display: the client
// shows channel 1 with 600 loaded lines while the server knows 1,000
// accounts. The two run alternately for several rounds; each round prints
// the client's smaps_rollup figures above the bare program's, the end their
// median and range (the first round also where the pages lie, grouped by
// mapping). About 15 s a round; not part of the test run.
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

#include <boost/json.hpp>

#include <X11/Xlib.h>
#undef Status
#undef None

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

namespace {

using namespace quorin;
using namespace std::chrono_literals;
using test::eventually;
using test::HeadlessSession;
namespace fs = std::filesystem;
namespace json = boost::json;

const std::string kProgram = std::string(QUORIN_BINARY_DIR) + "/client/quorin";
const std::string kBareProgram = std::string(QUORIN_BINARY_DIR) + "/bench/bare_window";
constexpr int kLines = 600;
constexpr int kAccounts = 1000;
// Long enough for the frames after the last event to run and the allocator
// to settle.
constexpr auto kSettle = 3s;

struct Rollup {
    long rss = 0, pss = 0, private_dirty = 0, private_clean = 0, shared = 0;  // kB
};

Rollup rollup(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    Rollup r;
    std::string key;
    long value = 0;
    std::string unit;
    while (in >> key) {
        if (key.back() != ':') {
            std::getline(in, unit);
            continue;
        }
        if (!(in >> value >> unit)) break;
        if (key == "Rss:") r.rss = value;
        else if (key == "Pss:") r.pss = value;
        else if (key == "Private_Dirty:") r.private_dirty = value;
        else if (key == "Private_Clean:") r.private_clean = value;
        else if (key == "Shared_Clean:" || key == "Shared_Dirty:") r.shared += value;
    }
    return r;
}

struct Share {
    long rss = 0, private_dirty = 0;
};

// Resident pages per mapped file (anonymous mappings by their kind).
std::map<std::string, Share> shares(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
    std::map<std::string, Share> out;
    std::string line, current = "?";
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string first;
        fields >> first;
        if (first.find('-') != std::string::npos && first.back() != ':') {
            std::string perms, offset, device, inode, path;
            fields >> perms >> offset >> device >> inode;
            std::getline(fields, path);
            path.erase(0, path.find_first_not_of(' '));
            current = path.empty() ? "[anonymous]" : fs::path(path).filename().string();
            if (current.empty()) current = path;
            continue;
        }
        long value = 0;
        fields >> value;
        if (first == "Rss:") out[current].rss += value;
        else if (first == "Private_Dirty:") out[current].private_dirty += value;
    }
    return out;
}

void print_shares(const char* who, pid_t pid, std::size_t count) {
    auto all = shares(pid);
    std::vector<std::pair<std::string, Share>> sorted(all.begin(), all.end());
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second.rss > b.second.rss; });
    std::printf("%s: largest resident mappings (kB)\n", who);
    for (std::size_t i = 0; i < sorted.size() && i < count; ++i)
        std::printf("  %8ld rss %8ld private dirty  %s\n", sorted[i].second.rss, sorted[i].second.private_dirty,
                    sorted[i].first.c_str());
}

void print_rollup(const char* who, const Rollup& r) {
    std::printf("%s: Rss %ld kB, Pss %ld kB, private dirty %ld kB, private clean %ld kB, shared %ld kB\n", who, r.rss,
                r.pss, r.private_dirty, r.private_clean, r.shared);
}

// The bare program alone on the display, measured once it has painted.
std::optional<Rollup> measure_bare(bool print) {
    const pid_t pid = test::spawn_quiet({kBareProgram});
    if (!test::wait_for_window(kPaintedProperty, pid, 20000ms, 10ms)) {
        test::stop_process(pid);
        return std::nullopt;
    }
    std::this_thread::sleep_for(kSettle);
    const Rollup bare = rollup(pid);
    if (print) print_shares("bare_window", pid, 8);
    test::stop_process(pid);
    return bare;
}

// The client signed in with a settings folder of its own against a server
// started from `seeded` (the accounts, no lines), while `kLines` lines
// arrive live in the open channel. Empty with the reason in `error`.
std::optional<Rollup> measure_client(const fs::path& seeded, const fs::path& folder, bool print, std::string& error) {
    const fs::path journal = folder / "state.json";
    fs::create_directories(folder);
    fs::copy_file(seeded, journal, fs::copy_options::overwrite_existing);
    const std::string port = std::to_string(test::pick_free_port());
    test::DevServerProcess server(std::vector<std::string>{"--port", port, "--state", journal.string()});
    if (server.port() == 0) return error = "the development server did not start", std::nullopt;
    auto checked = validate_server_address("ws://127.0.0.1:" + port, "");
    if (!checked) return error = "bad server address", std::nullopt;
    const ServerSettings settings = checked.value();

    const fs::path config = folder / "alice";
    ::setenv("QUORIN_CONFIG_DIR", config.c_str(), 1);
    ::setenv("QUORIN_SERVER", settings.url.c_str(), 1);
    const fs::path connection = config / "connection.json";
    if (!save_connection(connection, settings, "alice") ||
        !write_remembered_login(connection, display_server_address(settings), "alice", "correct horse"))
        return error = "could not prepare the settings folder", std::nullopt;
    const fs::path remembered = config / "remembered-login.bin";
    const auto before = read_file_bounded(remembered, 4096, SymbolicLinks::refuse);
    // QUORIN_MEMORY_HEAPTRACK=<file>: the client's heap calls are
    // recorded there by heaptrack's preload library (for
    // heaptrack_interpret), to see where its heap goes.
    const char* trace = std::getenv("QUORIN_MEMORY_HEAPTRACK");
    if (trace) {
        ::setenv("LD_PRELOAD", "/usr/lib/heaptrack/libheaptrack_preload.so", 1);
        ::setenv("DUMP_HEAPTRACK_OUTPUT", trace, 1);
    }
    const pid_t client = test::spawn_quiet({kProgram, "--skip-update-once"});
    ::unsetenv("LD_PRELOAD");
    ::unsetenv("DUMP_HEAPTRACK_OUTPUT");
    auto window = test::wait_for_window(kPaintedProperty, client, 20000ms, 10ms);
    // The remembered login is written again once signed in.
    const bool signed_in = window && before && eventually([&] {
        auto now = read_file_bounded(remembered, 4096, SymbolicLinks::refuse);
        return now && *now != *before;
    }, 30000ms);
    if (!signed_in) {
        test::stop_process(client);
        return error = "the client did not sign in", std::nullopt;
    }
    std::this_thread::sleep_for(1s);  // the channel's history arrives

    // The lines arrive live while the channel is open.
    HeadlessSession writer;
    if (!writer.sign_in(settings, "bob", false)) {
        test::stop_process(client);
        return error = "the writer did not sign in", std::nullopt;
    }
    for (int i = 0; i < kLines; ++i) {
        commands::Post post;
        post.room = 1;
        post.nonce = "memory-" + std::to_string(i);
        post.body = "Сообщение " + std::to_string(i) +
                    (i % 3 == 0 ? ": строка подлиннее, чтобы она перенеслась на вторую строку и показала перенос"
                                : "");
        // The session's queue is bounded: a refused command is offered again.
        while (!send_command(writer.app.link, post)) writer.run_until([] { return false; }, 10ms);
        writer.run_until([] { return false; }, 2ms);
    }
    // Every line stored (and so sent to the reader) before measuring.
    const bool stored = eventually([&] {
        std::ifstream in(journal);
        std::string record;
        int lines = 0;
        while (std::getline(in, record)) lines += record.find("\"kind\":\"line\"") != std::string::npos;
        return lines >= kLines;
    }, 30000ms);
    writer.run_until([&] { return false; }, 1000ms);
    if (!stored) {
        test::stop_process(client);
        return error = "the server did not store every line", std::nullopt;
    }
    std::this_thread::sleep_for(kSettle);
    const Rollup memory = rollup(client);
    if (print) print_shares("client", client, 16);
    test::stop_process(client);
    return memory;
}

struct Spread {
    double median = 0, low = 0, high = 0;
};

Spread spread(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
    return {median, values.front(), values.back()};
}

// QUORIN_MEMORY_ROUNDS rounds (5 unless set), each the bare program and
// then the client, so both see the same state of the machine; the mappings
// are printed for the first round.
void BM_SignedInResidentMemory(benchmark::State& state) {
    test::XvfbDisplay display;
    if (!display.ok()) return state.SkipWithError("Xvfb could not be started");
    test::TempDir dir;
    ::setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
    const std::string feed = "http://127.0.0.1:" + std::to_string(test::pick_free_port()) + "/";
    ::setenv("QUORIN_FEED", feed.c_str(), 1);
    const char* rounds_text = std::getenv("QUORIN_MEMORY_ROUNDS");
    const int rounds = std::clamp(rounds_text ? std::atoi(rounds_text) : 5, 1, 50);

    for (auto _ : state) {
        // The accounts, once: two registered, the rest written into the journal.
        const fs::path seeded = dir.path() / "seeded.json";
        {
            const std::string port = std::to_string(test::pick_free_port());
            auto server = std::make_unique<test::DevServerProcess>(
                std::vector<std::string>{"--port", port, "--state", seeded.string()});
            if (server->port() == 0) return state.SkipWithError("the development server did not start");
            auto checked = validate_server_address("ws://127.0.0.1:" + port, "");
            if (!checked) return state.SkipWithError("bad server address");
            HeadlessSession reader, writer;
            if (!reader.sign_in(checked.value(), "alice", true) || !writer.sign_in(checked.value(), "bob", true))
                return state.SkipWithError("registering failed");
            const std::uint64_t writer_id = *writer.app.link.account_id;
            server.reset();
            if (!test::seed_accounts(seeded, writer_id + 1, kAccounts - 2)) return state.SkipWithError("seeding failed");
        }

        std::vector<double> rss, pss, dirty;
        for (int round = 0; round < rounds; ++round) {
            const std::optional<Rollup> bare = measure_bare(round == 0);
            if (!bare) return state.SkipWithError("the bare program painted nothing");
            std::string error;
            const std::optional<Rollup> client =
                measure_client(seeded, dir.path() / ("round-" + std::to_string(round)), round == 0, error);
            if (!client) return state.SkipWithError(error.c_str());
            if (round == 0) {
                print_rollup("bare_window", *bare);
                print_rollup("client", *client);
            }
            rss.push_back(static_cast<double>(client->rss - bare->rss) / 1024.0);
            pss.push_back(static_cast<double>(client->pss - bare->pss) / 1024.0);
            dirty.push_back(static_cast<double>(client->private_dirty - bare->private_dirty) / 1024.0);
            std::printf("round %d: bare Rss %.1f MB, client Rss %.1f MB; above bare: Rss %+.1f MB, Pss %+.1f MB, "
                        "private dirty %+.1f MB\n",
                        round + 1, static_cast<double>(bare->rss) / 1024.0, static_cast<double>(client->rss) / 1024.0,
                        rss.back(), pss.back(), dirty.back());
            std::fflush(stdout);
        }
        const Spread r = spread(rss), p = spread(pss), d = spread(dirty);
        std::printf("client above bare over %d rounds, median (range): Rss %+.1f MB (%+.1f to %+.1f), "
                    "Pss %+.1f MB (%+.1f to %+.1f), private dirty %+.1f MB (%+.1f to %+.1f); goals Rss +40, "
                    "private dirty +20\n",
                    rounds, r.median, r.low, r.high, p.median, p.low, p.high, d.median, d.low, d.high);
        state.counters["above_rss_mb"] = r.median;
        state.counters["above_pss_mb"] = p.median;
        state.counters["above_dirty_mb"] = d.median;
        state.counters["rounds"] = rounds;
    }
}
BENCHMARK(BM_SignedInResidentMemory)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
