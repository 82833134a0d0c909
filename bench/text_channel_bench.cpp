// The open text channel on the headless harness: a frame of the central
// panel with 600 loaded lines (the bound) and 50 pending entries, and one
// typed character in a 100 KB draft. Budgets: 2 ms and 1 ms of CPU.
#include "design/theme.h"
#include "ui/central_panel.h"
#include "ui/composer.h"

#include "gui_harness.h"

#include <benchmark/benchmark.h>

#include <imgui.h>

#include <ctime>
#include <utility>

namespace quorin {
namespace {

double cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

ClientApp open_channel() {
    ClientApp app;
    app.account_id = 1;
    app.connected = true;
    app.channels_received = true;
    app.channel_panel.channels = {{1, "общий", false}};
    app.room_selection = RoomSelection::text_channel(1);
    app.loaded_room = 1;
    for (std::int64_t id = 1; id <= 600; ++id) {
        ChatLine line;
        line.id = id;
        line.room = 1;
        line.user = static_cast<std::uint64_t>(id % 7);
        line.name = "Участник " + std::to_string(id % 7);
        line.body = "Сообщение номер " + std::to_string(id) + ", в котором есть немного текста для переноса строк.";
        line.time = 1700000000 + id * 60;
        if (id % 10 == 0) line.reply_to = id - 3;
        app.loaded_lines.push_back(std::move(line));
        if (id % 5 == 0) app.loaded_reactions[id] = {{"\u2764", 2, true}, {"\U0001F44D", 1, false}};
    }
    for (int i = 0; i < 50; ++i)
        app.store.outbox.push_back(OutboxEntry{std::nullopt, "n" + std::to_string(i), "ждёт отправки " + std::to_string(i),
                                               std::nullopt, 1, i % 2 == 0});
    return app;
}

void draw(ClientApp& app) {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(1280, 900));
    ImGui::Begin("##central");
    central_panel(app);
    ImGui::End();
}

void BM_OpenChannelFrame(benchmark::State& state) {
    test::GuiHarness gui(ImVec2(1280, 900));
    ClientApp app = open_channel();
    for (int i = 0; i < 3; ++i) gui.frame([&] { draw(app); });  // rows measured once
    double cpu = 0;
    for (auto _ : state) {
        double start = cpu_ms();
        gui.frame([&] { draw(app); });
        cpu += cpu_ms() - start;
    }
    state.counters["cpu_ms"] = cpu / static_cast<double>(state.iterations());
    state.counters["budget_ms"] = 2.0;
}
BENCHMARK(BM_OpenChannelFrame)->Unit(benchmark::kMicrosecond);

void BM_TypeIntoLargeDraft(benchmark::State& state) {
    test::GuiHarness gui(ImVec2(1280, 300));
    ClientApp app = open_channel();
    std::string& draft = app.store.drafts[1];
    for (int i = 0; i < 2000; ++i) draft += "абвгдеёжзийклмнопрстуфхцчшщъыьэюя ";  // about 100 KB
    bool focus = true;
    auto composer_frame = [&] {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(1280, 300));
        ImGui::Begin("T");
        composer(1, "Сообщение в #общий", draft, std::exchange(focus, false));
        ImGui::End();
    };
    for (int i = 0; i < 3; ++i) gui.frame(composer_frame);
    double cpu = 0;
    for (auto _ : state) {
        gui.type("ы");
        double start = cpu_ms();
        gui.frame(composer_frame);
        cpu += cpu_ms() - start;
    }
    state.counters["cpu_ms"] = cpu / static_cast<double>(state.iterations());
    state.counters["budget_ms"] = 1.0;
}
BENCHMARK(BM_TypeIntoLargeDraft)->Unit(benchmark::kMicrosecond)->Iterations(200);

}  // namespace
}  // namespace quorin

BENCHMARK_MAIN();
