// One update check (fetch "version.txt", verify, keep it) against `curl -s`
// fetching the same file from the same nginx in the same run. Wall time and
// CPU time (the child's for curl) per operation, and their ratios.
#include <benchmark/benchmark.h>

#if __has_include("nginx_fixture.h")
#include "nginx_fixture.h"
#include "release_fixture.h"
#include "temp_dir.h"
#include "update/update_check.h"

#include <curl/curl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>

// Passed to posix_spawnp so curl inherits this process's environment.
extern char** environ;

namespace {

using Seconds = std::chrono::duration<double>;

// Sums user and system time from getrusage: RUSAGE_THREAD counts only the calling thread,
// RUSAGE_CHILDREN only children already waited for; 1 s plus 250000 µs reads as 1.25.
double cpu_seconds(int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    auto secs = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return secs(usage.ru_utime) + secs(usage.ru_stime);
}

// Serves a directory holding version.txt, the signed manifest, through nginx; the second directory
// holds what the check keeps between runs.
struct Feed {
    quorin::test::TempDir root;
    quorin::test::TempDir settings;
    std::unique_ptr<quorin::test::NginxFixture> nginx;
    Feed() {
        // The manifest is written before nginx starts, so the first request already finds it.
        std::ofstream(root.path() / "version.txt") << quorin::test::signed_manifest();
        nginx = std::make_unique<quorin::test::NginxFixture>(root.path());
    }
};
Feed& feed() {
    // Built on the first call, which main makes before any benchmark, and shared by both
    // benchmarks so nginx starts once.
    static Feed* f = new Feed;
    return *f;
}

struct Figures {
    double wall = 0, cpu = 0;
};
// Each benchmark leaves its averages here so main can print the ratios after all runs.
Figures check_figures, curl_figures;

void BM_UpdateCheck(benchmark::State& state) {
    quorin::UpdateCheckOptions options;
    const std::string url = feed().nginx->url();
    // Whatever variable the check asks for, it gets the local nginx URL.
    options.env = [url](const char*) -> std::optional<std::string> { return url; };
    options.settings_folder = feed().settings.path();
    double wall = 0, cpu = 0;
    for (auto _ : state) {
        const double cpu0 = cpu_seconds(RUSAGE_THREAD);
        const auto t0 = std::chrono::steady_clock::now();
        auto result = quorin::run_update_check(options);
        wall += Seconds(std::chrono::steady_clock::now() - t0).count();
        cpu += cpu_seconds(RUSAGE_THREAD) - cpu0;
        if (!std::holds_alternative<quorin::Release>(result)) state.SkipWithError("check failed");
    }
    check_figures = {wall / double(state.iterations()), cpu / double(state.iterations())};
    state.counters["cpu_us"] = check_figures.cpu * 1e6;
}
BENCHMARK(BM_UpdateCheck)->UseRealTime()->Iterations(200);

void BM_CurlReference(benchmark::State& state) {
    const std::string url = feed().nginx->url("version.txt");
    double wall = 0, cpu = 0;
    for (auto _ : state) {
        char* argv[] = {const_cast<char*>("curl"), const_cast<char*>("-s"), const_cast<char*>("-o"),
                        const_cast<char*>("/dev/null"), const_cast<char*>(url.c_str()), nullptr};
        // Children count only once reaped, so the difference taken after waitpid is curl's own CPU
        // time.
        const double cpu0 = cpu_seconds(RUSAGE_CHILDREN);
        const auto t0 = std::chrono::steady_clock::now();
        pid_t pid = -1;
        int status = 0;
        // A spawn failure, a wait that returns another pid, or any nonzero status marks the run
        // failed.
        if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv, environ) != 0 || ::waitpid(pid, &status, 0) != pid ||
            status != 0)
            state.SkipWithError("curl failed");
        wall += Seconds(std::chrono::steady_clock::now() - t0).count();
        cpu += cpu_seconds(RUSAGE_CHILDREN) - cpu0;
    }
    curl_figures = {wall / double(state.iterations()), cpu / double(state.iterations())};
    state.counters["cpu_us"] = curl_figures.cpu * 1e6;
}
BENCHMARK(BM_CurlReference)->UseRealTime()->Iterations(200);

}  // namespace

int main(int argc, char** argv) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    benchmark::Initialize(&argc, argv);
    if (!feed().nginx->ok()) {
        std::fprintf(stderr, "nginx did not start\n");
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    // With curl skipped or filtered out its figures stay zero, and no ratio is printed.
    if (curl_figures.wall > 0 && curl_figures.cpu > 0)
        std::printf("update check / curl -s: wall %.2f, cpu %.2f (goal <= 1.5)\n",
                    check_figures.wall / curl_figures.wall, check_figures.cpu / curl_figures.cpu);
    return 0;
}
#else
// Without the fixture header the benchmark builds as a program that does nothing and succeeds.
int main() { return 0; }
#endif
