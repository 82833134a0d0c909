// The open text channel on the headless harness: a frame of the central
// panel with 600 loaded lines (the bound) and 50 pending entries, and the
// composer with a 100 KB draft: a typed character (refused: the field is
// full), an erased one (saved to a store file), a frame with no input; and a
// character typed into the longest draft a user can type; and frames of the
// panel at a new width each. Budgets: 2 ms and 1 ms of CPU.
#include "design/theme.h"
#include "ui/central_panel.h"
#include "ui/apply_action.h"
#include "ui/composer.h"

#include "gui_harness.h"
#include "temp_dir.h"

#include <benchmark/benchmark.h>

#include <GLFW/glfw3.h>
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
    app.link.account_id = 1;
    app.link.connected = true;
    app.channels_received = true;
    app.channel_panel.channels = {{1, "общий", false}};
    app.room_selection = RoomSelection::text_channel(1);
    app.room.loaded_room = 1;
    for (std::int64_t id = 1; id <= 600; ++id) {
        ChatLine line;
        line.id = id;
        line.room = 1;
        line.user = static_cast<std::uint64_t>(id % 7);
        line.name = "Участник " + std::to_string(id % 7);
        line.body = "Сообщение номер " + std::to_string(id) + ", в котором есть немного текста для переноса строк.";
        line.time = 1700000000 + id * 60;
        if (id % 10 == 0) line.reply_to = id - 3;
        app.room.loaded_lines.push_back(std::move(line));
        if (id % 5 == 0) app.room.loaded_reactions[id] = {{"\u2764", 2, true}, {"\U0001F44D", 1, false}};
    }
    for (int i = 0; i < 50; ++i)
        app.store.outbox.push_back(OutboxEntry{std::nullopt, "n" + std::to_string(i), "ждёт отправки " + std::to_string(i),
                                               std::nullopt, 1, i % 2 == 0});
    return app;
}

void draw(ClientApp& app, ChatWidgets& widgets, const CorePorts& ports) {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(1280, 900));
    ImGui::Begin("##central");
    Actions actions = central_panel(app, widgets, ports.now(), ports.repaint);
    ImGui::End();
    apply_actions(app, ports, std::move(actions));
}

void BM_OpenChannelFrame(benchmark::State& state) {
    test::GuiHarness gui(ImVec2(1280, 900));
    ClientApp app = open_channel();
    ChatWidgets widgets;
    const CorePorts ports;
    for (int i = 0; i < 3; ++i) gui.frame([&] { draw(app, widgets, ports); });  // rows measured once
    double cpu = 0;
    for (auto _ : state) {
        double start = cpu_ms();
        gui.frame([&] { draw(app, widgets, ports); });
        cpu += cpu_ms() - start;
    }
    state.counters["cpu_ms"] = cpu / static_cast<double>(state.iterations());
    state.counters["budget_ms"] = 2.0;
}
BENCHMARK(BM_OpenChannelFrame)->Unit(benchmark::kMicrosecond);

// The main window dragged across widths: each frame has a width the list
// has not seen, so every row is measured again. The row-height cache keeps
// one entry per row however many widths pass (cache_entries).
void BM_ResizedChannelFrame(benchmark::State& state) {
    test::GuiHarness gui(ImVec2(1280, 900));
    gui.set_text_log(false);
    ClientApp app = open_channel();
    ChatWidgets widgets;
    const CorePorts ports;
    float width = 1280;
    auto frame = [&] {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(width, 900));
        ImGui::Begin("##central");
        Actions actions = central_panel(app, widgets, ports.now(), ports.repaint);
        ImGui::End();
        apply_actions(app, ports, std::move(actions));
    };
    for (int i = 0; i < 3; ++i) gui.frame(frame);
    double cpu = 0;
    int step = 0;
    for (auto _ : state) {
        width = 1280.0f - static_cast<float>(step++ % 2000) * 0.25f;
        double start = cpu_ms();
        gui.frame(frame);
        cpu += cpu_ms() - start;
    }
    state.counters["cpu_ms"] = cpu / static_cast<double>(state.iterations());
    state.counters["cache_entries"] = static_cast<double>(widgets.row_heights.size());
}
BENCHMARK(BM_ResizedChannelFrame)->Unit(benchmark::kMicrosecond)->Iterations(2000);

// A focused composer holding `draft`, the cursor at its end; `step` runs
// between frames and the frames after it are timed.
struct DraftField {
    explicit DraftField(std::string draft) : gui(ImVec2(1280, 300)), app(open_channel()) {
        gui.set_text_log(false);  // the window keeps no log
        app.store.drafts[1] = std::move(draft);
        for (int i = 0; i < 3; ++i) gui.frame([&] { frame(); });
        gui.key_down(ImGuiKey_LeftCtrl);
        gui.press(ImGuiKey_End, [&] { frame(); });
        gui.key_up(ImGuiKey_LeftCtrl);
    }
    void frame() {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(1280, 300));
        ImGui::Begin("T");
        Actions actions = composer_panel(app, 1, std::nullopt, std::exchange(focus, false));
        ImGui::End();
        if (store_ms) {
            double start = cpu_ms();
            apply_actions(app, CorePorts{}, actions);
            *store_ms += cpu_ms() - start;
        } else {
            // Without the store write the draft still follows the field.
            for (Action& action : actions)
                if (auto* save = std::get_if<actions::SaveDraft>(&action)) app.store.drafts[1] = std::move(save->text);
        }
    }
    test::GuiHarness gui;
    ClientApp app;
    bool focus = true;
    double* store_ms = nullptr;
};

// About 100 KB on one line: far beyond the 2000 characters the field takes,
// so only a draft written by an older program or by hand gets here.
std::string large_draft() {
    std::string draft;
    for (int i = 0; i < 2000; ++i) draft += "абвгдеёжзийклмнопрстуфхцчшщъыьэюя ";
    return draft;
}

// The field is full: the character is refused before it touches the text.
void BM_TypeIntoLargeDraft(benchmark::State& state) {
    DraftField field(large_draft());
    double cpu = 0;
    for (auto _ : state) {
        field.gui.type("ы");
        double start = cpu_ms();
        field.gui.frame([&] { field.frame(); });
        cpu += cpu_ms() - start;
    }
    state.counters["cpu_ms"] = cpu / static_cast<double>(state.iterations());
    state.counters["budget_ms"] = 1.0;
}
BENCHMARK(BM_TypeIntoLargeDraft)->Unit(benchmark::kMicrosecond)->Iterations(200);

// A frame of the focused field with nothing typed: what the toolkit's field
// costs on its own for this text.
void BM_FocusedLargeDraftFrame(benchmark::State& state) {
    DraftField field(large_draft());
    double cpu = 0;
    for (auto _ : state) {
        double start = cpu_ms();
        field.gui.frame([&] { field.frame(); });
        cpu += cpu_ms() - start;
    }
    state.counters["cpu_ms"] = cpu / static_cast<double>(state.iterations());
}
BENCHMARK(BM_FocusedLargeDraftFrame)->Unit(benchmark::kMicrosecond)->Iterations(200);

// Backspace in the 100 KB draft: an edit, so the draft is written to a real
// store file in the same frame (store_ms is that write's share).
void BM_EraseInLargeDraft(benchmark::State& state) {
    test::TempDir dir;
    DraftField field(large_draft());
    auto store = open_chat_store(dir.path(), "wss://example.test", 1, "alice");
    if (!store) return state.SkipWithError("the store could not be opened");
    std::string draft = field.app.store.drafts[1];
    field.app.store = std::move(store.value());
    field.app.store.drafts[1] = std::move(draft);
    double cpu = 0, store_ms = 0;
    field.store_ms = &store_ms;
    for (auto _ : state) {
        field.gui.key_down(ImGuiKey_Backspace);
        double start = cpu_ms();
        field.gui.frame([&] { field.frame(); });
        cpu += cpu_ms() - start;
        field.gui.key_up(ImGuiKey_Backspace);
        field.gui.frame([&] { field.frame(); });
    }
    state.counters["cpu_ms"] = cpu / static_cast<double>(state.iterations());
    state.counters["store_ms"] = store_ms / static_cast<double>(state.iterations());
}
BENCHMARK(BM_EraseInLargeDraft)->Unit(benchmark::kMicrosecond)->Iterations(200);

// The longest text a user can type: one more character into 1999.
void BM_TypeIntoFullLengthDraft(benchmark::State& state) {
    std::string draft;
    for (int i = 0; i < 1999; ++i) draft += i % 40 == 39 ? " " : "ж";
    DraftField field(draft);
    double cpu = 0;
    for (auto _ : state) {
        field.gui.type("ы");
        double start = cpu_ms();
        field.gui.frame([&] { field.frame(); });
        cpu += cpu_ms() - start;
        field.gui.press(ImGuiKey_Backspace, [&] { field.frame(); });
    }
    state.counters["cpu_ms"] = cpu / static_cast<double>(state.iterations());
    state.counters["budget_ms"] = 1.0;
}
BENCHMARK(BM_TypeIntoFullLengthDraft)->Unit(benchmark::kMicrosecond)->Iterations(200);

}  // namespace
}  // namespace quorin

BENCHMARK_MAIN();
