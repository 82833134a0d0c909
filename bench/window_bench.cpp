// The main window: how long the real program takes from its start to the
// first painted frame under Xvfb, what it costs while idle, and what one run
// of the frame step costs without GL (signed out, and signed in with an
// empty chat).
#include "design/theme.h"
#include "platform/window_properties.h"
#include "platform/window.h"
#include "ui/apply_events.h"
#include "ui/client_app.h"

#include "app_fixture.h"
#include "headless_session.h"
#include "xvfb_display.h"

#include <benchmark/benchmark.h>

#include <imgui.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace {

using namespace quorin;
using namespace std::chrono_literals;
using BenchClock = std::chrono::steady_clock;

const std::string kProgram = std::string(QUORIN_BINARY_DIR) + "/client/quorin";

// One display for the whole run; made on first use.
test::XvfbDisplay& display() {
    static test::XvfbDisplay instance;
    return instance;
}

// The user's cache folder (the built font atlas) while a client starts:
// kept across starts, or a fresh one for a first start.
test::TempDir& kept_cache() {
    static test::TempDir dir;
    return dir;
}

// A started client with a settings folder of its own; stopped when dropped.
struct Client {
    explicit Client(const std::filesystem::path& config, const std::filesystem::path& cache = kept_cache().path()) {
        ::setenv("QUORIN_CONFIG_DIR", config.c_str(), 1);
        ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);
        ::setenv("QUORIN_FEED", "http://127.0.0.1:9/", 1);  // the update check stays local
        started = BenchClock::now();
        pid = test::spawn_quiet({kProgram});
    }
    ~Client() { test::stop_process(pid); }
    // Time from the start to the first painted frame; none after 20 s.
    std::optional<BenchClock::duration> wait_painted() const {
        if (!test::wait_for_window(kPaintedProperty, pid, 20000ms, 1ms)) return std::nullopt;
        return BenchClock::now() - started;
    }
    BenchClock::time_point started;
    pid_t pid = -1;
};

// state.range(0): 0 = first start (empty settings and cache folders), 1 = a
// later start (the folders an earlier run left behind).
void BM_StartToFirstPaint(benchmark::State& state) {
    if (!display().ok()) return state.SkipWithError("Xvfb could not be started");
    const bool later = state.range(0) != 0;
    test::TempDir kept, kept_cache;
    if (later) {
        Client earlier(kept.path(), kept_cache.path());
        if (!earlier.wait_painted()) return state.SkipWithError("the earlier start painted nothing");
    }
    double client_cpu = 0;
    for (auto _ : state) {
        std::optional<test::TempDir> fresh, fresh_cache;
        if (!later) fresh.emplace(), fresh_cache.emplace();
        Client client(later ? kept.path() : fresh->path(), later ? kept_cache.path() : fresh_cache->path());
        const auto took = client.wait_painted();
        if (!took) return state.SkipWithError("no window carries Quorin.Painted");
        state.SetIterationTime(std::chrono::duration<double>(*took).count());
        if (auto cpu = test::process_cpu_time(client.pid)) client_cpu += cpu->count();
    }
    // The client's own CPU time up to its first paint (the CPU column is
    // this program's polling).
    state.counters["client_cpu_ms"] = 1000.0 * client_cpu / static_cast<double>(state.iterations());
}
BENCHMARK(BM_StartToFirstPaint)
    ->ArgName("later")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

const std::string kBareProgram = std::string(QUORIN_BINARY_DIR) + "/bench/bare_window";

// Start-up to the first painted sign-in screen as a ratio to the bare
// reference program, the two started in turn so that load hits both alike.
// range(0): 0 = a first start (empty settings and cache folders each time),
// 1 = a later start (the settings and cache folders an earlier start left).
void BM_StartRatioToBareWindow(benchmark::State& state) {
    if (!display().ok()) return state.SkipWithError("Xvfb could not be started");
    const bool later = state.range(0) != 0;
    test::TempDir kept, kept_cache;
    if (later) {
        Client earlier(kept.path(), kept_cache.path());
        if (!earlier.wait_painted()) return state.SkipWithError("the earlier start painted nothing");
    }
    std::vector<double> client_ms, bare_ms, ratios, cpu_ratios;
    for (auto _ : state) {
        const auto bare_started = BenchClock::now();
        const pid_t bare = test::spawn_quiet({kBareProgram});
        const bool bare_painted = test::wait_for_window(kPaintedProperty, bare, 20000ms, 1ms).has_value();
        const auto bare_took = BenchClock::now() - bare_started;
        const auto bare_cpu = test::process_cpu_time(bare);
        test::stop_process(bare);
        if (!bare_painted) return state.SkipWithError("the bare program painted nothing");
        std::optional<test::TempDir> fresh, fresh_cache;
        if (!later) fresh.emplace(), fresh_cache.emplace();
        Client client(later ? kept.path() : fresh->path(), later ? kept_cache.path() : fresh_cache->path());
        const auto took = client.wait_painted();
        if (!took) return state.SkipWithError("no window carries Quorin.Painted");
        const auto client_cpu = test::process_cpu_time(client.pid);
        if (bare_cpu && client_cpu) cpu_ratios.push_back(*client_cpu / *bare_cpu);
        state.SetIterationTime(std::chrono::duration<double>(*took).count());
        client_ms.push_back(std::chrono::duration<double, std::milli>(*took).count());
        bare_ms.push_back(std::chrono::duration<double, std::milli>(bare_took).count());
        ratios.push_back(client_ms.back() / bare_ms.back());
    }
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    };
    state.counters["client_ms"] = median(client_ms);
    state.counters["bare_ms"] = median(bare_ms);
    // Pairwise ratios: the machine's load changes between pairs less than within one.
    state.counters["ratio_median"] = median(ratios);
    state.counters["ratio_min"] = *std::min_element(ratios.begin(), ratios.end());
    state.counters["ratio_max"] = *std::max_element(ratios.begin(), ratios.end());
    // CPU time (all threads) up to the first paint: steadier than wall time
    // on a loaded machine, though blind to waiting.
    if (!cpu_ratios.empty()) {
        state.counters["cpu_ratio_median"] = median(cpu_ratios);
        state.counters["cpu_ratio_min"] = *std::min_element(cpu_ratios.begin(), cpu_ratios.end());
        state.counters["cpu_ratio_max"] = *std::max_element(cpu_ratios.begin(), cpu_ratios.end());
    }
}
BENCHMARK(BM_StartRatioToBareWindow)
    ->ArgName("later")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(9);

// The sign-in screen left alone, and the chat idle or busy: bench/render_cost_bench.

// Loading the theme's fonts and the first frame of text: nothing is baked
// at start, the glyphs of the frame's text are made as it is drawn.
void BM_LoadFontsAndFirstText(benchmark::State& state) {
    int width = 0, height = 0;
    for (auto _ : state) {
        ImGuiContext* gui = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.BackendFlags |= ImGuiBackendFlags_RendererHasTextures;
        io.DisplaySize = ImVec2(1280, 800);
        if (!load_fonts(gui)) {
            ImGui::DestroyContext(gui);
            return state.SkipWithError("the theme's font could not be loaded");
        }
        ImGui::NewFrame();
        ImGui::Begin("text");
        for (float size : {13.0f, 15.0f, 16.0f, 21.0f, 28.0f}) colored_label("Вход в Кворин: ник и пароль 0123", size, colours::kMainText);
        ImGui::End();
        ImGui::Render();
        width = io.Fonts->TexData->Width;
        height = io.Fonts->TexData->Height;
        ImGui::DestroyContext(gui);
    }
    state.counters["atlas_width"] = width;
    state.counters["atlas_height"] = height;
}
BENCHMARK(BM_LoadFontsAndFirstText)->Unit(benchmark::kMillisecond);

// The frame step with a headless GUI context; range(0): 0 = signed out,
// 1 = signed in with an empty chat (no channels, members or lines).
void BM_UpdateFrame(benchmark::State& state) {
    ImGuiContext* gui = ImGui::CreateContext();
    ImGui::GetIO().IniFilename = nullptr;
    test::TempDir dir;
    test::StartRecorder recorder;
    test::RecordingWindow window;
    Clock::time_point now = Clock::now();
    CreationContext context{gui, &window, Repainter()};
    const CorePorts ports = default_core_ports(&window);
    ClientApp app = new_client_app(
        context, test::test_app_start(dir.path(), {"--skip-update-once"}, {}, now, recorder));
    app.now = [&now] { return now; };
    ImGui::GetIO().BackendFlags |= ImGuiBackendFlags_RendererHasTextures;
    if (state.range(0) != 0) {
        app.account_id = 1;
        app.connected = true;
        app.chat_window_applied = true;
    }
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(1280, 800);
    io.DeltaTime = 1.0f / 60.0f;
    std::size_t vertices = 0;
    for (auto _ : state) {
        ImGui::NewFrame();
        update_frame(app, ports, window);
        ImGui::Render();
        vertices = static_cast<std::size_t>(ImGui::GetDrawData()->TotalVtxCount);
        now += 16ms;
    }
    state.counters["vertices"] = static_cast<double>(vertices);
    ImGui::DestroyContext(gui);
}
BENCHMARK(BM_UpdateFrame)->ArgName("signed_in")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
