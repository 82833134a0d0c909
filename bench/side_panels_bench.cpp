// The chat window's side panels with a big server: one frame of the members
// panel and of the channels panel with 10,000 accounts, members and
// channels, on the headless harness (no renderer). The budget is 2 ms of CPU
// per frame; the reference is the same frame with 10 of each, measured in
// the same run.
#include "ui/channels_panel.h"
#include "ui/members_panel.h"

#include "gui_harness.h"

#include <benchmark/benchmark.h>

#include <ctime>

namespace {

using namespace quorin;

ClientApp big_server(std::size_t count) {
    ClientApp app;
    app.link.account_id = 1;
    app.sign_in.login_name = "owner";
    for (std::uint64_t i = 0; i < count; ++i) {
        app.accounts.push_back(Account{i, "участник " + std::to_string(i)});
        if (i % 2 == 0) app.members.push_back(Member{i, "участник " + std::to_string(i), i % 7 == 0 ? std::optional<std::uint64_t>(i % 2) : std::nullopt, false});
        app.channel_panel.channels.push_back(TextChannel{i + 1, "канал " + std::to_string(i), i % 5 == 0});
    }
    app.channel_panel.is_owner = true;
    return app;
}

double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

template <class Draw>
void run_panel(benchmark::State& state, Draw draw) {
    test::GuiHarness gui(ImVec2(1280, 800));
    gui.set_text_log(false);  // as in the program: the log would lay out every row
    ClientApp app = big_server(static_cast<std::size_t>(state.range(0)));
    auto frame = [&] {
        ImGui::SetNextWindowPos(ImVec2(0, 38));
        ImGui::SetNextWindowSize(ImVec2(260, 762));
        ImGui::Begin("##panel", nullptr, ImGuiWindowFlags_NoTitleBar);
        draw(app);
        ImGui::End();
    };
    gui.frame(frame);
    double cpu = 0;
    for (auto _ : state) {
        double before = cpu_seconds();
        gui.frame(frame);
        cpu += cpu_seconds() - before;
    }
    const double per_frame_ms = cpu * 1000.0 / static_cast<double>(state.iterations());
    state.counters["cpu_ms_per_frame"] = per_frame_ms;
    state.counters["within_2ms"] = per_frame_ms < 2.0 ? 1 : 0;
}

void MembersPanel(benchmark::State& state) {
    run_panel(state, [](ClientApp& app) { members_panel(app); });
}
BENCHMARK(MembersPanel)->Arg(10)->Arg(10000);

void ChannelsPanel(benchmark::State& state) {
    ChatWidgets widgets;
    const Repainter repaint;
    run_panel(state, [&widgets, &repaint](ClientApp& app) {
        benchmark::DoNotOptimize(channels_panel(app, widgets, Clock::now(), repaint));
    });
}
BENCHMARK(ChannelsPanel)->Arg(10)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
