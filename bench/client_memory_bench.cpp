// Resident memory of the signed-in client under Xvfb against the bare GLFW +
// OpenGL 3.3 + ImGui program (bare_window) on the same display: the client
// shows channel 1 with 600 loaded lines while the server knows 1,000
// accounts. Prints smaps_rollup figures of both and where the client's pages
// lie (grouped by mapping), and reports the difference as counters.
// Takes about half a minute; not part of the test run.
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
#include "nginx_fixture.h"
#include "temp_dir.h"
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
#include <sstream>
#include <thread>

namespace {

using namespace quorin;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = boost::json;

const std::string kProgram = std::string(QUORIN_BINARY_DIR) + "/client/quorin";
const std::string kBareProgram = std::string(QUORIN_BINARY_DIR) + "/bench/bare_window";
constexpr int kLines = 600;
constexpr int kAccounts = 1000;
// Long enough for the frames after the last event to run and the allocator
// to settle.
constexpr auto kSettle = 3s;

template <class Check>
bool eventually(Check check, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (check()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return check();
}

// A session without a window: registers or signs in, then posts.
struct HeadlessSession {
    ClientApp app;
    CorePorts ports = default_core_ports(nullptr);
    bool sign_in(const ServerSettings& server, const std::string& name, bool register_) {
        app.server = server;
        app.login_name = name;
        app.password = "correct horse";
        app.register_mode = register_;
        submit_login(app, ports.spawn_session);
        return run_until([&] { return app.account_id.has_value() && app.connected; }, 15000ms);
    }
    template <class Check>
    bool run_until(Check check, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!check() && std::chrono::steady_clock::now() < deadline) {
            run_core_frame(app, ports);
            std::this_thread::sleep_for(2ms);
        }
        return check();
    }
};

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

// Adds accounts to the server's journal (written while it is stopped) with
// the password record of an existing one; they only need names here.
bool seed_accounts(const fs::path& state, std::uint64_t first_id, int count) {
    std::ifstream in(state);
    std::string line;
    json::object model;
    while (std::getline(in, line)) {
        boost::system::error_code error;
        json::value value = json::parse(line, error);
        if (!error && value.is_object() && value.as_object().contains("kind") && value.at("kind") == "account")
            model = value.as_object();
    }
    in.close();
    if (model.empty()) return false;
    std::ofstream out(state, std::ios::app);
    for (int i = 0; i < count; ++i) {
        json::object o = model;
        o["id"] = first_id + static_cast<std::uint64_t>(i);
        o["name"] = "участник-" + std::to_string(first_id + static_cast<std::uint64_t>(i));
        out << json::serialize(o) << "\n";
    }
    return static_cast<bool>(out);
}

void BM_SignedInResidentMemory(benchmark::State& state) {
    test::XvfbDisplay display;
    if (!display.ok()) return state.SkipWithError("Xvfb could not be started");
    test::TempDir dir;
    ::setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
    const std::string feed = "http://127.0.0.1:" + std::to_string(test::pick_free_port()) + "/";
    ::setenv("QUORIN_FEED", feed.c_str(), 1);

    for (auto _ : state) {
        // The reference first, alone on the display.
        Rollup bare;
        {
            const pid_t pid = test::spawn_quiet({kBareProgram});
            if (!test::wait_for_window(kPaintedProperty, pid, 20000ms, 10ms)) {
                std::fprintf(stderr, "bare pid %d on %s\n", static_cast<int>(pid), display.name().c_str());
                test::stop_process(pid);
                return state.SkipWithError("the bare program painted nothing");
            }
            std::this_thread::sleep_for(kSettle);
            bare = rollup(pid);
            print_shares("bare_window", pid, 8);
            test::stop_process(pid);
        }

        const fs::path journal = dir.path() / "state.json";
        const std::string port = std::to_string(test::pick_free_port());
        auto server = std::make_unique<test::DevServerProcess>(
            std::vector<std::string>{"--port", port, "--state", journal.string()});
        if (server->port() == 0) return state.SkipWithError("the development server did not start");
        auto checked = validate_server_address("ws://127.0.0.1:" + port, "");
        if (!checked) return state.SkipWithError("bad server address");
        const ServerSettings settings = checked.value();
        std::uint64_t writer_id = 0;
        {
            HeadlessSession reader, writer;
            if (!reader.sign_in(settings, "alice", true) || !writer.sign_in(settings, "bob", true))
                return state.SkipWithError("registering failed");
            writer_id = *writer.app.account_id;
        }
        server.reset();
        if (!seed_accounts(journal, writer_id + 1, kAccounts - 2)) return state.SkipWithError("seeding failed");
        server = std::make_unique<test::DevServerProcess>(
            std::vector<std::string>{"--port", port, "--state", journal.string()});
        if (server->port() == 0) return state.SkipWithError("the development server did not restart");

        const fs::path config = dir.path() / "alice";
        ::setenv("QUORIN_CONFIG_DIR", config.c_str(), 1);
        ::setenv("QUORIN_SERVER", settings.url.c_str(), 1);
        const fs::path connection = config / "connection.json";
        if (!save_connection(connection, settings, "alice") ||
            !write_remembered_login(connection, display_server_address(settings), "alice", "correct horse"))
            return state.SkipWithError("could not prepare the settings folder");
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
            return state.SkipWithError("the client did not sign in");
        }
        std::this_thread::sleep_for(1s);  // the channel's history arrives

        // The lines arrive live while the channel is open.
        HeadlessSession writer;
        if (!writer.sign_in(settings, "bob", false)) {
            test::stop_process(client);
            return state.SkipWithError("the writer did not sign in");
        }
        for (int i = 0; i < kLines; ++i) {
            commands::Post post;
            post.room = 1;
            post.nonce = "memory-" + std::to_string(i);
            post.body = "Сообщение " + std::to_string(i) +
                        (i % 3 == 0 ? ": строка подлиннее, чтобы она перенеслась на вторую строку и показала перенос"
                                    : "");
            // The session's queue is bounded: a refused command is offered again.
            while (!send_command(writer.app, post)) writer.run_until([] { return false; }, 10ms);
            writer.run_until([] { return false; }, 2ms);
        }
        // Every line stored (and so sent to the reader) before measuring.
        int stored_lines = 0;
        const bool stored = eventually([&] {
            std::ifstream in(journal);
            std::string record;
            int lines = 0;
            while (std::getline(in, record)) lines += record.find("\"kind\":\"line\"") != std::string::npos;
            stored_lines = lines;
            return lines >= kLines;
        }, 30000ms);
        writer.run_until([&] { return false; }, 1000ms);
        if (!stored) {
            test::stop_process(client);
            std::fprintf(stderr, "%d lines stored\n", stored_lines);
            return state.SkipWithError("the server did not store every line");
        }
        std::this_thread::sleep_for(kSettle);
        const Rollup client_memory = rollup(client);
        print_shares("client", client, 16);
        test::stop_process(client);

        print_rollup("bare_window", bare);
        print_rollup("client", client_memory);
        std::printf("client above bare: Rss %+ld kB, Pss %+ld kB, private dirty %+ld kB\n", client_memory.rss - bare.rss,
                    client_memory.pss - bare.pss, client_memory.private_dirty - bare.private_dirty);
        state.counters["bare_rss_mb"] = static_cast<double>(bare.rss) / 1024.0;
        state.counters["client_rss_mb"] = static_cast<double>(client_memory.rss) / 1024.0;
        state.counters["above_rss_mb"] = static_cast<double>(client_memory.rss - bare.rss) / 1024.0;
        state.counters["above_pss_mb"] = static_cast<double>(client_memory.pss - bare.pss) / 1024.0;
        state.counters["above_dirty_mb"] = static_cast<double>(client_memory.private_dirty - bare.private_dirty) / 1024.0;
        state.counters["goal_mb"] = 40;
    }
}
BENCHMARK(BM_SignedInResidentMemory)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
