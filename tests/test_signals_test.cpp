/*
 * Tests the microphone level meter and the test tone generator. The meter keeps a float's bits in
 * a LevelWord. Each buffer, in any of four sample formats, can only raise the value to its peak,
 * and taking the level reads it and resets it to zero. The tone tests trace a 440 Hz sine with a
 * rising and falling envelope through a ToneState's frame index. They cover every channel and
 * format, and the index stops at its largest value instead of wrapping.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "audio/test_signals.h"

namespace quorin {
namespace {

// A LevelWord stores the float's bit pattern as a 32-bit integer, so the tests write and read it
// through bit_cast.
void set_level(LevelWord& w, float v) { w.store(std::bit_cast<std::uint32_t>(v)); }
float level_of(const LevelWord& w) { return std::bit_cast<float>(w.load()); }

TEST(MicrophoneLevel, RaisesToTheBufferPeakAndNeverLowers) {
    LevelWord level;
    set_level(level, 0.5f);
    std::vector<float> loud{0.1f, -0.8f, 0.7f};
    // Starting at 0.5, the peak magnitude |-0.8| = 0.8 exceeds it, so the level rises to 0.8. The
    // quiet buffer's 0.3 then leaves it there.
    meter_microphone_level(level, std::span<const float>(loud));
    EXPECT_EQ(level_of(level), 0.8f);
    std::vector<float> quiet{0.3f, -0.2f};
    meter_microphone_level(level, std::span<const float>(quiet));
    EXPECT_EQ(level_of(level), 0.8f);

    // Taking returns the held peak and clears the word, so the next period starts from 0.
    EXPECT_EQ(take_microphone_level(level), 0.8f);
    EXPECT_EQ(level_of(level), 0.0f);
}

TEST(MicrophoneLevel, PeakOfEachFormatIsCappedAtOneAndSkipsNaN) {
    struct Case {
        const char* what;
        std::vector<float> f32;
        std::vector<std::int16_t> i16;
        std::vector<std::int32_t> i32;
        std::vector<std::uint16_t> u16;
        float expected;
    };
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    constexpr float kInf = std::numeric_limits<float>::infinity();
    // Each case fills one format and leaves the others empty, so an empty span must not change the
    // level. Scales: i16 by 32768 (16384 gives 0.5), i32 by 2^31 (-2^29 gives 0.25), u16 around
    // 32768 (49152 gives 0.5, 0 gives 1.0).
    const std::vector<Case> cases{
        {"f32 1.7", {1.7f}, {}, {}, {}, 1.0f},
        {"f32 -inf", {0.2f, -kInf}, {}, {}, {}, 1.0f},
        {"f32 NaN skipped", {kNaN, 0.25f, kNaN}, {}, {}, {}, 0.25f},
        {"f32 only NaN", {kNaN}, {}, {}, {}, 0.0f},
        {"empty", {}, {}, {}, {}, 0.0f},
        {"i16 -32768", {}, {-32768, 5}, {}, {}, 1.0f},
        {"i16 16384", {}, {16384, -8192}, {}, {}, 0.5f},
        {"i32 min", {}, {}, {INT32_MIN}, {}, 1.0f},
        {"i32 max", {}, {}, {INT32_MAX}, {}, 1.0f},
        {"i32 -2^29", {}, {}, {-(1 << 29)}, {}, 0.25f},
        {"u16 0", {}, {}, {}, {0}, 1.0f},
        {"u16 32768", {}, {}, {}, {32768}, 0.0f},
        {"u16 49152", {}, {}, {}, {32768, 49152}, 0.5f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LevelWord level;
        set_level(level, 0.0f);
        meter_microphone_level(level, std::span<const float>(c.f32));
        meter_microphone_level(level, std::span<const std::int16_t>(c.i16));
        meter_microphone_level(level, std::span<const std::int32_t>(c.i32));
        meter_microphone_level(level, std::span<const std::uint16_t>(c.u16));
        EXPECT_EQ(level_of(level), c.expected);
    }
}

// The last step of each thread is exactly its top. Any raise that overwrote a larger value from
// the other thread would leave less than 0.9.
TEST(MicrophoneLevel, ConcurrentRaisesKeepTheLargest) {
    LevelWord level;
    set_level(level, 0.0f);
    auto raise = [&level](float top) {
        for (int i = 1; i <= 2000; ++i) {
            std::vector<float> b{top * static_cast<float>(i) / 2000.0f};
            meter_microphone_level(level, std::span<const float>(b));
        }
    };
    std::thread a(raise, 0.9f), b(raise, 0.6f);
    a.join();
    b.join();
    EXPECT_EQ(level_of(level), 0.9f);
}

TEST(TestTone, EnvelopeRisesForTwentyMillisecondsAndEndsAtHalfASecond) {
    constexpr double kTwoPi = 6.283185307179586;
    // The expected sample is envelope × 0.12 × sin(2π·440·t), with t in seconds.
    auto tone = [&](double t, double envelope) { return envelope * 0.12 * std::sin(kTwoPi * 440 * t); };
    EXPECT_EQ(test_tone_value(0, 48000.0f), 0.0f);
    // At 48000 Hz, 480 frames is 10 ms, half of the 20 ms rise, so the envelope is 0.5. Frame
    // 23520 is 0.49 s, 10 ms before the end, so it is again 0.5.
    EXPECT_NEAR(test_tone_value(480, 48000.0f), tone(0.01, 0.5), 2e-6);   // half way up
    EXPECT_NEAR(test_tone_value(960, 48000.0f), tone(0.02, 1.0), 2e-6);   // full
    EXPECT_NEAR(test_tone_value(12007, 48000.0f), tone(12007 / 48000.0, 1.0), 2e-5);
    EXPECT_NEAR(test_tone_value(23520, 48000.0f), tone(0.49, 0.5), 2e-5);  // half way down
    for (std::uint32_t i : {24000u, 24001u, 48000u, 4000000000u, UINT32_MAX}) {
        EXPECT_EQ(test_tone_value(i, 48000.0f), 0.0f) << i;
    }
}

// 0.12 × 32768 = 3932.16, so no int16 sample passes 3932. Half a second at 48 kHz is 24000 stereo
// frames, and the odd trailing sample is no whole frame.
TEST(TestTone, SameValueOnEveryChannelAndAtMost3932InInt16) {
    ToneState state = make_tone_state(2, 48000);
    std::vector<std::int16_t> out(2 * 24000 + 1, 7);
    play_test_tone(state, std::span<std::int16_t>(out));
    EXPECT_EQ(state.frame_index, 24000u);
    EXPECT_EQ(out.back(), 7);  // partial frame untouched
    int peak = 0;
    for (std::size_t i = 0; i + 1 < out.size(); i += 2) {
        ASSERT_EQ(out[i], out[i + 1]) << i;
        peak = std::max(peak, std::abs(static_cast<int>(out[i])));
    }
    EXPECT_LE(peak, 3932);
    EXPECT_GE(peak, 3925);

    std::vector<std::int16_t> after(8, 7);
    play_test_tone(state, std::span<std::int16_t>(after));
    EXPECT_EQ(after, std::vector<std::int16_t>(8, 0));
}

TEST(TestTone, EveryFormatConvertsLikeTheMixer) {
    // Compare each format against the f32 stream of the same tone.
    ToneState f = make_tone_state(1, 44100), a = f, b = f, c = f;
    std::vector<float> ref(2000);
    std::vector<std::int32_t> i32(2000);
    std::vector<std::int16_t> i16(2000);
    std::vector<std::uint16_t> u16(2000);
    play_test_tone(f, std::span<float>(ref));
    play_test_tone(a, std::span<std::int32_t>(i32));
    play_test_tone(b, std::span<std::int16_t>(i16));
    play_test_tone(c, std::span<std::uint16_t>(u16));
    for (std::size_t i = 0; i < ref.size(); ++i) {
        ASSERT_EQ(i32[i], static_cast<std::int32_t>(static_cast<double>(ref[i]) * 2147483648.0)) << i;
        ASSERT_EQ(i16[i], static_cast<std::int16_t>(static_cast<double>(ref[i]) * 32768.0)) << i;
        // Unsigned 16-bit is the signed value shifted by 32768, so silence is 32768.
        ASSERT_EQ(u16[i], static_cast<std::uint16_t>(i16[i] + 32768)) << i;
    }
}

TEST(TestTone, FrameIndexStopsAtItsLimit) {
    ToneState state = make_tone_state(1, 48000);
    // Two frames short of the limit, so a 3-frame buffer reaches UINT32_MAX and the index must
    // stop there. The frames are long past 0.5 s and stay silent.
    state.frame_index = UINT32_MAX - 1;
    std::vector<std::uint16_t> out(3, 1);
    play_test_tone(state, std::span<std::uint16_t>(out));
    EXPECT_EQ(state.frame_index, UINT32_MAX);
    EXPECT_EQ(out, std::vector<std::uint16_t>(3, 32768));
}

TEST(TestTone, DefaultsAreTheAgreedValues) {
    EXPECT_EQ(kToneFrequency, 440.0f);
    EXPECT_EQ(kToneAmplitude, 0.12f);
    EXPECT_EQ(kToneSeconds, 0.5f);
}

}  // namespace
}  // namespace quorin
