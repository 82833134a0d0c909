// The frame step under load: 10,000 new lines of the open channel arriving
// in full queues (256 items a frame), and a 100-line history answer. The
// reference moves the same items through the queue and drops them, so the
// ratio says what applying costs over merely receiving.
#include "ui/apply_events.h"

#include "session_double.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

namespace {

using namespace quorin;
using BenchClock = std::chrono::steady_clock;

constexpr std::uint64_t kRoom = 5;
constexpr int kEvents = 10'000;
constexpr std::size_t kFrameItems = kEventQueueCapacity;

struct Rig {
    Rig() {
        app.link.session.emplace(test::make_session_double(far));
        app.link.account_id = 1;
        app.link.connected = true;
        app.channels_received = true;
        app.room_selection = RoomSelection::text_channel(kRoom);
        app.room.loaded_room = kRoom;
        app.channel_panel.channels = {TextChannel{kRoom, "общий", false}};
    }
    test::SessionFarEnds far;
    ClientApp app;
    CorePorts ports;
};

ChatLine bench_line(std::int64_t id) {
    ChatLine line = test::line_of(kRoom, id);
    line.body = "Сообщение средней длины для замера: несколько слов и немного латиницы, text.";
    return line;
}

// Sends kEvents line events to a fresh rig, a full queue per frame, and
// times `frame` taking each queue.
template <class Frame>
void run_line_events(benchmark::State& state, Frame frame) {
    for (auto _ : state) {
        state.PauseTiming();
        Rig rig;
        state.ResumeTiming();
        for (int sent = 0; sent < kEvents;) {
            state.PauseTiming();
            for (std::size_t i = 0; i < kFrameItems && sent < kEvents; ++i, ++sent)
                rig.far.push(Event(events::Line{bench_line(sent + 1)}));
            state.ResumeTiming();
            frame(rig);
        }
        benchmark::DoNotOptimize(rig.app.room.loaded_lines.data());
    }
    state.SetItemsProcessed(state.iterations() * kEvents);
}

// Applies kEvents line events, a full queue per frame.
void BM_LineEvents(benchmark::State& state) {
    double longest = 0;
    run_line_events(state, [&](Rig& rig) {
        auto start = BenchClock::now();
        apply_events(rig.app, rig.ports);
        longest = std::max(longest, std::chrono::duration<double, std::milli>(BenchClock::now() - start).count());
    });
    state.counters["longest_frame_ms"] = longest;
}
BENCHMARK(BM_LineEvents)->Unit(benchmark::kMillisecond);

// Reference: the same items received and dropped.
void BM_LineEventsQueueOnly(benchmark::State& state) {
    run_line_events(state, [](Rig& rig) {
        EventQueueItem item;
        while (rig.app.link.session->events.try_receive(item) == QueueReceive::Item) benchmark::DoNotOptimize(&item);
    });
}
BENCHMARK(BM_LineEventsQueueOnly)->Unit(benchmark::kMillisecond);

// One 100-line history answer with a reaction on every tenth line.
void BM_History100(benchmark::State& state) {
    Rig rig;
    events::History history{kRoom, {}, {}};
    for (int i = 1; i <= 100; ++i) {
        history.lines.push_back(bench_line(i));
        if (i % 10 == 0) history.reactions[i] = {Reaction{"👍", 3, true}};
    }
    rig.app.store = ChatStore{};  // the navigation write fails fast: no file in the way
    double longest = 0;
    for (auto _ : state) {
        state.PauseTiming();
        rig.far.push(Event(history));
        state.ResumeTiming();
        auto start = BenchClock::now();
        apply_events(rig.app, rig.ports);
        longest = std::max(longest, std::chrono::duration<double, std::milli>(BenchClock::now() - start).count());
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["longest_frame_ms"] = longest;
}
BENCHMARK(BM_History100)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
