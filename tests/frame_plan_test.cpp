// What the event loop draws when it wakes, and how closely frames asked for
// by the session follow each other.
#include "platform/frame_plan.h"

#include "manual_clock.h"

#include <gtest/gtest.h>

#include <vector>

namespace quorin {
namespace {

using namespace std::chrono_literals;

TEST(FramePlan, OnlyAnAnimationAloneOverAKeptFrameSkipsTheToolkitFrame) {
    const FrameReasons none{}, input{.input = true}, repaint{.repaint = true}, timer{.timer = true},
        fonts{.fonts = true}, animation{.animation = true};
    FrameReasons animation_and_input = animation;
    animation_and_input.input = true;
    FrameReasons animation_and_repaint = animation;
    animation_and_repaint.repaint = true;
    FrameReasons animation_and_fonts = animation;
    animation_and_fonts.fonts = true;
    const struct {
        const char* name;
        FrameReasons reasons;
        bool shown, kept;
        FrameKind want;
    } cases[] = {
        {"nothing due", none, true, true, FrameKind::Nothing},
        {"input", input, true, true, FrameKind::Full},
        {"a repaint request", repaint, true, true, FrameKind::Full},
        {"the hidden tick", timer, false, false, FrameKind::Full},
        {"new fonts", fonts, true, true, FrameKind::Full},
        {"an animation over the kept frame", animation, true, true, FrameKind::Animation},
        {"an animation, no frame kept (resized, shown again)", animation, true, false, FrameKind::Full},
        {"an animation while hidden", animation, false, false, FrameKind::Nothing},
        {"an animation with input", animation_and_input, true, true, FrameKind::Full},
        {"an animation with a repaint request", animation_and_repaint, true, true, FrameKind::Full},
        {"an animation with new fonts", animation_and_fonts, true, true, FrameKind::Full},
    };
    for (const auto& c : cases) EXPECT_EQ(plan_frame(c.reasons, c.shown, c.kept), c.want) << c.name;
}

TEST(FramePlan, SpacingFollowsTheDisplayAndNeverExceedsAThirtieth) {
    const struct {
        int refresh_hz;
        bool software;
        Clock::duration low, high;
    } cases[] = {
        {60, false, 16ms, 17ms},  {144, false, 6ms, 7ms}, {0, false, 16ms, 17ms},
        {60, true, 33ms, 34ms},   {144, true, 33ms, 34ms}, {24, false, 33ms, 34ms},
    };
    for (const auto& c : cases) {
        const auto spacing = frame_spacing(c.refresh_hz, c.software);
        EXPECT_GE(spacing, c.low) << c.refresh_hz << " Hz, software " << c.software;
        EXPECT_LE(spacing, c.high) << c.refresh_hz << " Hz, software " << c.software;
    }
    EXPECT_TRUE(is_software_renderer("llvmpipe (LLVM 15.0.6, 256 bits)"));
    EXPECT_TRUE(is_software_renderer("softpipe"));
    EXPECT_FALSE(is_software_renderer("Mesa Intel(R) UHD Graphics 620 (KBL GT2)"));
}

// The loop as the window runs it, with a frame costing `cost`: fifty
// messages a second, each asking for a repaint when it arrives. A message
// arriving while a frame is drawn waits for that frame and its own, so 20 ms
// is the dearest frame that can keep the 50 ms.
TEST(FramePlan, ABusyChannelGetsAtMostThirtyFramesASecondAndEachMessageWithin50ms) {
    const test::ManualClock clock;
    const auto spacing = frame_spacing(60, true);
    for (const auto cost : {1ms, 10ms, 20ms}) {
        const auto start = clock.now();
        std::vector<Clock::time_point> arrivals;
        for (int i = 0; i < 50; ++i) arrivals.push_back(start + i * 20ms);
        std::optional<Clock::time_point> requested;
        Clock::time_point last_full = start - 1s;
        std::size_t next_arrival = 0, drawn = 0;
        int frames = 0;
        Clock::duration longest{};
        while (drawn < arrivals.size()) {
            // Sleep until the next arrival or the spaced frame, whichever is first.
            auto frame_at = spaced_frame_at(requested, last_full, spacing, cost);
            auto wake = next_arrival < arrivals.size() ? arrivals[next_arrival] : Clock::time_point::max();
            if (frame_at && *frame_at < wake) wake = *frame_at;
            if (wake > clock.now()) clock.advance(wake - clock.now());
            // The session asked at the message's arrival, even while a frame was drawn.
            for (; next_arrival < arrivals.size() && arrivals[next_arrival] <= clock.now(); ++next_arrival)
                if (!requested) requested = arrivals[next_arrival];
            frame_at = spaced_frame_at(requested, last_full, spacing, cost);
            if (!frame_at || *frame_at > clock.now()) continue;
            // The frame shows every message that has arrived.
            requested.reset();
            last_full = clock.now();
            ++frames;
            clock.advance(cost);
            for (; drawn < next_arrival; ++drawn) longest = std::max(longest, clock.now() - arrivals[drawn]);
        }
        const auto seconds = std::chrono::duration<double>(clock.now() - start).count();
        EXPECT_LE(frames / seconds, 31.0) << "cost " << cost.count() << " ms";
        EXPECT_LE(longest, 50ms) << "cost " << cost.count() << " ms";
        EXPECT_GT(frames, 20) << "cost " << cost.count() << " ms";
    }
}

TEST(FramePlan, ARequestAfterAQuietSpellIsDrawnAtOnce) {
    const auto t0 = Clock::time_point{} + 1h;
    const auto spacing = 33ms;
    EXPECT_EQ(spaced_frame_at(std::nullopt, t0, spacing, 5ms), std::nullopt);
    EXPECT_EQ(spaced_frame_at(t0 + 1s, t0, spacing, 5ms), t0 + 1s) << "long after the last frame";
    EXPECT_EQ(spaced_frame_at(t0 + 5ms, t0, spacing, 5ms), t0 + 33ms) << "right after a frame: waits its turn";
    EXPECT_EQ(spaced_frame_at(t0 + 50ms, t0, spacing, 5ms), t0 + 50ms) << "a timer set later keeps its time";
    EXPECT_EQ(spaced_frame_at(t0 + 5ms, t0, spacing, 40ms), t0 + 15ms) << "a slow frame waits less";
    EXPECT_EQ(spaced_frame_at(t0 + 5ms, t0, spacing, 80ms), t0 + 5ms) << "slower than the limit: at once";
}

}  // namespace
}  // namespace quorin
