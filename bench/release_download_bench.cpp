// The release download against nginx in the same run, the sides
// alternating round by round so that the machine's load falls on all:
// - a 120 MB release (manifests allow at most 128 MiB) downloaded fresh
//   (ranges, no base package) against `curl -o` of the same file, and
//   against `curl -o` followed by an fsync of its file (ours flushes, so
//   that one does the same work), curl timed by its own transfer clock (its
//   process start counted out): throughput ratios, every round and the
//   median and range, and the CPU time of each side. Who goes first turns
//   round by round, and a plain `curl -o`'s file is flushed (untimed) before
//   the next side starts: its 120 MB of dirty pages would otherwise be
//   written back during the next download;
// - a 100 MB delta release with 2 % of its blocks changed and the old
//   package as base: bytes fetched as a share of the package and of the
//   changed blocks, time as a ratio to the fresh download of the same
//   release, and how long the base's reuse takes before the first range.
#include <benchmark/benchmark.h>

#if __has_include("nginx_fixture.h")
#include "nginx_fixture.h"
#include "release_fixture.h"
#include "release_pack.h"
#include "temp_dir.h"
#include "update/transfer.h"
#include "versions.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <thread>

namespace {

namespace fs = std::filesystem;
using Seconds = std::chrono::duration<double>;
using quorin::test::TempDir;

// The release published: newer than this build, or the download refuses it.
const std::string kRelease = quorin::test::version_after();
const std::string kPackage = "client-" + kRelease + ".msi";

std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; i += 8) {
        std::uint64_t v = gen();
        std::memcpy(out.data() + i, &v, std::min<std::size_t>(8, size - i));
    }
    return out;
}

quorin::pack::PublishedRelease publish(const std::string& program, const fs::path& feed) {
    quorin::pack::ReleaseInfo info{kRelease, kPackage, "wss://chat.example.org/ws", ""};
    auto published = quorin::pack::publish_package(
        quorin::pack::tar_package({quorin::pack::PackedFile{"quorin", program, true}}), info,
        quorin::test::test_keys().release1);
    std::string error;
    quorin::pack::write_feed(feed, info, *published, error);
    return std::move(*published);
}

// CPU seconds of this process (all its threads) or of its reaped children.
double cpu_seconds(int who) {
    struct rusage usage {};
    ::getrusage(who, &usage);
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Download {
    double seconds = 0;
    double cpu = 0;  // the whole process's, from the start to the thread's end
    double until_first_progress = 0;  // the block map and the base's reuse come before it
    std::uint64_t first_total = 0;
    bool ok = false;
};

// Median, smallest and largest of one figure over the rounds.
void count_spread(benchmark::State& state, const std::string& name, std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    state.counters[name] = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    state.counters[name + "_min"] = values.front();
    state.counters[name + "_max"] = values.back();
}

Download download(const std::string& feed_url, const quorin::pack::PublishedRelease& published,
                  std::vector<fs::path> bases) {
    TempDir settings;
    auto channel = quorin::open_update_channel();
    quorin::UpdateDownloadOptions options;
    options.env = [feed_url](const char*) -> std::optional<std::string> { return feed_url; };
    options.settings_folder = settings.path();
    options.sleep = [](std::chrono::seconds) {};
    options.base_candidates = std::move(bases);
    auto release = quorin::parse_release(published.manifest, quorin::built_in_release_keys().release_keys).value();
    const double cpu_before = cpu_seconds(RUSAGE_SELF);
    auto started = std::chrono::steady_clock::now();
    // On a thread of its own, so that the first Progress is timed when it is sent.
    std::thread worker([&, sender = quorin::UpdateSender{channel.sender, quorin::Repainter{}}] {
        quorin::update_download_thread(sender, release, options);
    });
    channel.sender = {};
    Download d;
    quorin::UpdateEvent event;
    bool first = true;
    while (channel.receiver.receive(event)) {
        if (auto* p = std::get_if<quorin::update_event::Progress>(&event); p && first) {
            d.until_first_progress = Seconds(std::chrono::steady_clock::now() - started).count();
            d.first_total = p->total;
            first = false;
        }
        if (auto* done = std::get_if<quorin::update_event::Downloaded>(&event)) {
            d.ok = std::holds_alternative<fs::path>(done->result);
            break;
        }
    }
    worker.join();
    d.seconds = Seconds(std::chrono::steady_clock::now() - started).count();
    d.cpu = cpu_seconds(RUSAGE_SELF) - cpu_before;
    return d;
}

// `curl -o` of the same file: its own clock from the start of the transfer
// to its end (`-w %{time_total}`), so its process and library start count
// out; and the wall time with them, for comparison. Then the file is
// flushed to disk, timed as `flush` (a download that must survive a power
// cut ends there), so that no dirty pages are left to the next download.
struct CurlTime {
    double transfer = 0, wall = 0, flush = 0, cpu = 0;
};

CurlTime curl_seconds(const std::string& url, const fs::path& out) {
    const std::string command = "curl -s -o '" + out.string() + "' -w '%{time_total}' '" + url + "'";
    CurlTime t;
    const double cpu_before = cpu_seconds(RUSAGE_CHILDREN);
    auto started = std::chrono::steady_clock::now();
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return t;
    if (std::fscanf(pipe, "%lf", &t.transfer) != 1) t.transfer = 0;
    ::pclose(pipe);
    t.wall = Seconds(std::chrono::steady_clock::now() - started).count();
    t.cpu = cpu_seconds(RUSAGE_CHILDREN) - cpu_before;
    auto flush_started = std::chrono::steady_clock::now();
    int fd = ::open(out.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        if (::fsync(fd) != 0) t.transfer = 0;
        ::close(fd);
    } else {
        t.transfer = 0;
    }
    t.flush = Seconds(std::chrono::steady_clock::now() - flush_started).count();
    std::error_code ec;
    fs::remove(out, ec);
    return t;
}

// The cores this process may run on and the load average, for the figures' conditions.
void print_conditions(benchmark::State& state) {
    cpu_set_t set;
    CPU_ZERO(&set);
    const int cores = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
    double load[3] = {0, 0, 0};
    (void)::getloadavg(load, 3);
    std::printf("%d cores allowed, load average %.2f %.2f %.2f\n", cores, load[0], load[1], load[2]);
    state.counters["cores"] = cores;
    state.counters["load_1min"] = load[0];
}

constexpr int kWholeRounds = 9;
constexpr int kDeltaRounds = 5;

void BM_WholeRelease120MB(benchmark::State& state) {
    TempDir root;
    auto published = publish(random_bytes(120u << 20, 1), root.path() / "feed");
    quorin::test::NginxFixture nginx(root.path());
    TempDir out;
    print_conditions(state);
    for (auto _ : state) {
        std::vector<double> curl_s, curl_wall_s, curl_flush_s, ours_s, ratio, flushed_ratio, wall_ratio;
        std::vector<double> ours_cpu, curl_cpu;
        for (int round = 0; round < kWholeRounds; ++round) {
            // Three sides, the first of them turning round by round: the
            // one after a download reads a warmer page cache.
            CurlTime curl, flushed;
            Download ours;
            for (int k = 0; k < 3; ++k) {
                switch ((round + k) % 3) {
                    case 0: ours = download(nginx.url("feed/"), published, {}); break;
                    case 1: curl = curl_seconds(nginx.url("feed/" + kPackage), out.path() / "curl.msi"); break;
                    case 2: flushed = curl_seconds(nginx.url("feed/" + kPackage), out.path() / "curl.msi"); break;
                }
            }
            if (!ours.ok) state.SkipWithError("download failed");
            if (curl.transfer <= 0 || flushed.transfer <= 0) state.SkipWithError("curl failed");
            const double flushed_s = flushed.transfer + flushed.flush;
            curl_s.push_back(curl.transfer);
            curl_wall_s.push_back(curl.wall);
            curl_flush_s.push_back(flushed_s);
            ours_s.push_back(ours.seconds);
            ours_cpu.push_back(ours.cpu);
            curl_cpu.push_back(curl.cpu);
            ratio.push_back(curl.transfer / ours.seconds);
            flushed_ratio.push_back(flushed_s / ours.seconds);
            wall_ratio.push_back(curl.wall / ours.seconds);
            std::printf(
                "round %d (first: %s): ours %.3f s (CPU %.3f s); curl -o %.3f s (CPU %.3f s, wall with its start "
                "%.3f s), ratio %.2f; curl -o + fsync %.3f s (%.3f + %.3f), ratio %.2f\n",
                round, round % 3 == 0 ? "ours" : round % 3 == 1 ? "curl" : "curl+fsync", ours.seconds, ours.cpu,
                curl.transfer, curl.cpu, curl.wall, ratio.back(), flushed_s, flushed.transfer, flushed.flush,
                flushed_ratio.back());
            std::fflush(stdout);
        }
        count_spread(state, "curl_s", curl_s);
        count_spread(state, "curl_wall_s", curl_wall_s);
        count_spread(state, "curl_fsync_s", curl_flush_s);
        count_spread(state, "ours_s", ours_s);
        count_spread(state, "ours_cpu_s", ours_cpu);
        count_spread(state, "curl_cpu_s", curl_cpu);
        count_spread(state, "throughput_ratio", ratio);
        count_spread(state, "ratio_to_curl_fsync", flushed_ratio);
        count_spread(state, "ratio_with_curl_start", wall_ratio);
    }
}
BENCHMARK(BM_WholeRelease120MB)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Lines "<length> <sha>" of a block map, without its header.
std::vector<std::string> map_lines(const std::string& map) {
    std::vector<std::string> lines;
    std::size_t pos = map.find('\n') + 1;
    while (pos < map.size()) {
        std::size_t nl = map.find('\n', pos);
        lines.push_back(map.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return lines;
}

void BM_DeltaRelease2Percent(benchmark::State& state) {
    TempDir root;
    TempDir base;
    std::string old_program = random_bytes(100u << 20, 2);
    std::string new_program = old_program;
    std::set<std::string> old_blocks;
    {
        auto old_release = publish(old_program, root.path() / "old");
        FILE* f = std::fopen((base.path() / "quorin-update-base.msi").c_str(), "wb");
        std::fwrite(old_release.package.data(), 1, old_release.package.size(), f);
        std::fclose(f);
        // One byte changed in the middle of every 50th block of the old package.
        std::uint64_t offset = 0;
        std::size_t i = 0;
        for (const std::string& line : map_lines(old_release.block_map)) {
            std::uint64_t length = std::stoull(line.substr(0, line.find(' ')));
            if (i++ % 50 == 25 && offset >= 512 && offset + length / 2 - 512 < new_program.size())
                new_program[offset + length / 2 - 512] ^= 0x5A;
            offset += length;
            old_blocks.insert(line);
        }
    }
    auto new_release = publish(new_program, root.path() / "feed");
    std::uint64_t changed = 0;
    std::size_t new_count = 0, changed_count = 0;
    for (const std::string& line : map_lines(new_release.block_map)) {
        ++new_count;
        if (!old_blocks.count(line)) {
            changed += std::stoull(line.substr(0, line.find(' ')));
            ++changed_count;
        }
    }
    quorin::test::NginxFixture nginx(root.path());
    print_conditions(state);
    for (auto _ : state) {
        std::vector<double> full_s, delta_s, ratio, base_s;
        Download delta;
        for (int round = 0; round < kDeltaRounds; ++round) {
            Download full;
            const std::vector<fs::path> bases{base.path() / "quorin-update-base.msi"};
            if (round % 2 == 0) full = download(nginx.url("feed/"), new_release, {});
            delta = download(nginx.url("feed/"), new_release, bases);
            if (round % 2 == 1) full = download(nginx.url("feed/"), new_release, {});
            if (!full.ok || !delta.ok) state.SkipWithError("download failed");
            full_s.push_back(full.seconds);
            delta_s.push_back(delta.seconds);
            ratio.push_back(delta.seconds / full.seconds);
            base_s.push_back(delta.until_first_progress);
            std::printf("round %d: delta %.3f s (%.3f s to the first range), fresh %.3f s, ratio %.2f\n", round,
                        delta.seconds, delta.until_first_progress, full.seconds, ratio.back());
        }
        state.counters["changed_blocks_pct"] = 100.0 * double(changed_count) / double(new_count);
        state.counters["fetched_pct_of_package"] = 100.0 * double(delta.first_total) / double(new_release.package.size());
        state.counters["fetched_over_changed"] = double(delta.first_total) / double(changed);
        count_spread(state, "full_s", full_s);
        count_spread(state, "delta_s", delta_s);
        count_spread(state, "time_ratio_to_full", ratio);
        count_spread(state, "delta_until_ranges_s", base_s);
    }
}
BENCHMARK(BM_DeltaRelease2Percent)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

const bool kCurlReady = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;

}  // namespace
#endif

BENCHMARK_MAIN();
