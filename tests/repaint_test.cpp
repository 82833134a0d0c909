// The repaint handle the session and timers use to wake the window thread,
// and how long the event loop may sleep.
#include "platform/window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace quorin {
namespace {

using namespace std::chrono_literals;

// The waker runs only when a request is news: nothing was pending, or the new time is earlier.
// Here the 20s request leaves the wake count at 1 and the due time at 10s. The 5s request wakes
// again. Once take_due at 5s clears the request, the 30s one wakes a third time.
TEST(Repainter, WakesOnceUntilTheLoopTakesTheRequest) {
    Repainter repaint;
    int wakes = 0;
    repaint.set_waker([&] { ++wakes; });
    const auto t0 = Clock::now();

    repaint.request_at(t0 + 10s);
    EXPECT_EQ(wakes, 1);
    repaint.request_at(t0 + 20s);  // later than the waiting one: nothing new
    EXPECT_EQ(wakes, 1);
    EXPECT_EQ(repaint.due_at(), t0 + 10s);
    repaint.request_at(t0 + 5s);  // earlier: the loop must sleep less
    EXPECT_EQ(wakes, 2);
    EXPECT_EQ(repaint.due_at(), t0 + 5s);

    // take_due succeeds only when the given time has reached the due time: 4s is early, 5s is not.
    EXPECT_FALSE(repaint.take_due(t0 + 4s));
    EXPECT_TRUE(repaint.take_due(t0 + 5s));
    EXPECT_FALSE(repaint.due_at());
    repaint.request_at(t0 + 30s);  // taken: the next request wakes again
    EXPECT_EQ(wakes, 3);
}

// Frame and animation times are kept separately, and due_at is the earlier of the two. The 200ms
// frame request wakes even though due_at stays 80ms, because no frame was pending before it.
TEST(Repainter, AnimationRequestsAreKeptApartFromWholeFrames) {
    Repainter repaint;
    int wakes = 0;
    repaint.set_waker([&] { ++wakes; });
    const auto t0 = Clock::now();

    repaint.request_animation_at(t0 + 80ms);
    EXPECT_EQ(wakes, 1);
    EXPECT_EQ(repaint.due_at(), t0 + 80ms) << "the loop wakes for either kind";
    EXPECT_FALSE(repaint.frame_due_at());
    repaint.request_at(t0 + 200ms);
    EXPECT_EQ(wakes, 2) << "a whole frame is news even after an earlier animation";
    EXPECT_EQ(repaint.due_at(), t0 + 80ms);
    EXPECT_EQ(repaint.frame_due_at(), t0 + 200ms);
    EXPECT_EQ(repaint.animation_due_at(), t0 + 80ms);

    // take_due looks only at the frame time, so at 100ms it fails while the 80ms animation is
    // taken. After that, due_at falls back to the frame's 200ms.
    EXPECT_FALSE(repaint.take_due(t0 + 100ms)) << "the animation's time is not the frame's";
    EXPECT_TRUE(repaint.take_animation_due(t0 + 100ms));
    EXPECT_FALSE(repaint.take_animation_due(t0 + 100ms));
    EXPECT_EQ(repaint.due_at(), t0 + 200ms);
    EXPECT_TRUE(repaint.take_due(t0 + 200ms));
    EXPECT_FALSE(repaint.due_at());
}

// The lambda captures a copy, yet wakes are counted on the original and the original's take_due
// sees the request, so copies share one state. Ten thousand requests before any take give one wake
// and leave one request, which can be taken only once.
TEST(Repainter, ABurstFromAnotherThreadLeavesOneRequestAndFewWakes) {
    Repainter repaint;
    std::atomic<int> wakes{0};
    repaint.set_waker([&] { ++wakes; });
    std::thread session([copy = repaint] {
        for (int i = 0; i < 10000; ++i) copy.request();
    });
    session.join();
    EXPECT_EQ(wakes.load(), 1);
    EXPECT_TRUE(repaint.take_due(Clock::now()));
    EXPECT_FALSE(repaint.take_due(Clock::now()));
}

// After set_waker(nullptr), requests still record a due time but call nothing.
TEST(Repainter, RequestsAfterTheWindowIsGoneAreHarmless) {
    Repainter repaint;
    int wakes = 0;
    repaint.set_waker([&] { ++wakes; });
    repaint.set_waker(nullptr);
    repaint.request();
    repaint.request_after(1s);
    EXPECT_EQ(wakes, 0);
    EXPECT_TRUE(repaint.due_at());
}

TEST(Repainter, RequestsFromTheLoopsOwnThreadWakeNothing) {
    Repainter repaint;
    std::atomic<int> wakes{0};
    // Passing the loop's thread id marks requests from that thread as ones that need no wake.
    repaint.set_waker([&] { ++wakes; }, std::this_thread::get_id());
    const auto t0 = Clock::now();

    // The loop's own frame asks for its next picture and frame: it reads
    // both before it sleeps, so a wake would only send it round once more.
    repaint.request_animation_at(t0 + 100ms);
    repaint.request_at(t0 + 400ms);
    repaint.request();
    EXPECT_EQ(wakes.load(), 0);
    EXPECT_EQ(repaint.animation_due_at(), t0 + 100ms);
    // request() made a frame due no later than now, so it can be taken at once.
    EXPECT_TRUE(repaint.take_due(Clock::now()));

    // Another thread's request still wakes the loop.
    std::thread session([copy = repaint] { copy.request(); });
    session.join();
    EXPECT_EQ(wakes.load(), 1);
    // An animation time earlier than anything pending, asked for from another thread, wakes again.
    std::thread timer([copy = repaint, t0] { copy.request_animation_at(t0 + 50ms); });
    timer.join();
    EXPECT_EQ(wakes.load(), 2);
}

// loop_wait returns no value when nothing is due and the window is shown. Otherwise it returns the
// time until the earliest of the repaint time and, while hidden, last_frame plus tick, clamped at
// zero. For example, hidden with the last frame 200ms ago gives 1000 - 200 = 800ms, which beats a
// repaint 5s away.
TEST(LoopWait, EarliestOfRepaintAndHiddenTick) {
    const auto now = Clock::now();
    const auto tick = std::chrono::milliseconds(1000);
    struct Case {
        const char* name;
        std::optional<Clock::time_point> repaint_at;
        bool hidden;
        Clock::time_point last_frame;
        std::optional<Clock::duration> want;
    };
    const std::vector<Case> cases = {
        {"nothing due, shown: wait for an event", std::nullopt, false, now, std::nullopt},
        {"repaint later", now + 300ms, false, now, 300ms},
        {"repaint overdue", now - 5ms, false, now, Clock::duration::zero()},
        {"hidden, no repaint: the tick", std::nullopt, true, now - 400ms, 600ms},
        {"hidden, repaint before the tick", now + 100ms, true, now, 100ms},
        {"hidden, tick before the repaint", now + 5s, true, now - 200ms, 800ms},
        {"hidden, tick overdue", std::nullopt, true, now - 3s, Clock::duration::zero()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(loop_wait(now, c.repaint_at, c.hidden, c.last_frame, tick), c.want) << c.name;
    }
}

}  // namespace
}  // namespace quorin
