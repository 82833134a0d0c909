// The tray's share of every frame when nothing changed (goal: under 50 µs and
// no bus traffic), against one copy of the tooltip text as reference; and
// the time from a restarted StatusNotifierWatcher to the icon registered
// again on a private dbus-daemon.
#include "tray/sni_tray_host.h"
#include "tray/tray_icon.h"
#include "tray/window_hooks.h"
#include "platform/window_icon.h"

#include "app_fixture.h"
#include "dbus_fixture.h"

#include <benchmark/benchmark.h>

#include <thread>

namespace quorin {
namespace {

using namespace std::chrono_literals;

// The real host on a private bus with a watcher, the icon shown: a frame's
// tray steps with the same name and time as the last.
void BM_TrayStepsPerFrameUnchanged(benchmark::State& state) {
    test::PrivateBus bus;
    test::TestWatcher watcher(bus.address());
    test::RecordingWindow window;
    TrayState tray;
    tray.window = &window;
    tray.host = start_sni_tray_host({}, bus.address());
    for (int i = 0; i < 300 && tray.host->take_events().empty(); ++i) std::this_thread::sleep_for(5ms);
    auto now = Clock::now();
    const std::optional<std::string> name = std::string("Лиса-из-леса");
    refresh_tray(tray, window, name, now);
    watcher.wait_registered(1, 3000ms);
    for (auto _ : state) {
        tray_before_frame(tray, window);
        refresh_tray(tray, window, name, now);
    }
    state.counters["icon_ready"] = window.has_property("Quorin.TrayReady");
}
BENCHMARK(BM_TrayStepsPerFrameUnchanged);

void BM_ReferenceTooltipCopy(benchmark::State& state) {
    const std::optional<std::string> name = std::string("Лиса-из-леса");
    for (auto _ : state) benchmark::DoNotOptimize(tray_tooltip_text(name));
}
BENCHMARK(BM_ReferenceTooltipCopy);

void BM_WatcherRestartToRegistered(benchmark::State& state) {
    test::PrivateBus bus;
    auto host = start_sni_tray_host({}, bus.address());
    auto pictures = tray_pixmaps(embedded_window_icon(), tray_icon_sizes());
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        test::TestWatcher watcher(bus.address());
        bool restarted = false;
        while (!restarted && std::chrono::steady_clock::now() - start < 3s) {
            for (auto& e : host->take_events())
                if (std::holds_alternative<tray_event::HostRestarted>(e)) restarted = true;
            if (!restarted) std::this_thread::sleep_for(100us);
        }
        host->add_icon(pictures, "Кворин");  // what the window does on that event
        watcher.wait_registered(1, 3000ms);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        state.PauseTiming();
        // The watcher goes away at the end of the scope; wait for the host to see it.
        state.ResumeTiming();
    }
}
BENCHMARK(BM_WatcherRestartToRegistered)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorin

BENCHMARK_MAIN();
