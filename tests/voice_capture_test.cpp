/*
 * Checks capture_voice_frames, which takes device buffers of float, int16, int32 or uint16 samples
 * at any channel count and rate, averages the channels, resamples to frames of kVoiceFrameSamples
 * 16-bit samples (320 per 20 ms, fifty frames a second) and sends each frame, headed by a room
 * byte, into a voice frame queue. The Capture helper ties a TransmitCounter, the queue's ends and
 * a CaptureState together and drains the queue after every buffer. An odd counter transmits and an
 * even one mutes, and any change of the counter between buffers drops the partial frame and
 * restarts resampling.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <tuple>
#include <vector>

#include "audio/capture.h"

namespace quorin {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A capture stream with its queue; frames are drained after every buffer so
// the queue's limit does not hide any.
struct Capture {
    // Starting at 1 (odd) means capture transmits until the counter is changed.
    std::shared_ptr<TransmitCounter> counter = std::make_shared<TransmitCounter>(1);
    VoiceFrameQueueEnds ends = std::move(open_voice_frame_queue()).value();
    CaptureState state;
    std::vector<VoiceFrame> frames;

    // room ends up in the first byte of every frame, cut to its low eight bits.
    Capture(std::size_t channels, std::uint32_t rate, std::uint64_t room = 1)
        : state(make_capture_state(counter, ends.sender, channels, rate, room)) {}

    template <class T>
    void feed(const std::vector<T>& samples) {
        capture_voice_frames(state, std::span<const T>(samples));
        // Draining after every buffer matters because the queue only takes four frames before
        // dropping new ones.
        drain();
    }
    void drain() {
        VoiceFrame f;
        while (ends.receiver.try_receive(f) == VoiceReceive::Frame) frames.push_back(f);
    }
    // One increment flips the parity, so successive calls mute and unmute.
    void toggle_mute() { counter->fetch_add(1); }
};

// Byte 0 is the room; sample i is little-endian at bytes 1 + 2i and 2 + 2i, and the int16 cast
// restores the sign, e.g. 0xFF, 0x7F gives 32767.
std::int16_t sample_at(const VoiceFrame& f, std::size_t i) {
    return static_cast<std::int16_t>(f[1 + 2 * i] | f[2 + 2 * i] << 8);
}

std::vector<std::int16_t> all_samples(const std::vector<VoiceFrame>& frames) {
    std::vector<std::int16_t> out;
    for (const auto& f : frames) {
        for (std::size_t i = 0; i < kVoiceFrameSamples; ++i) out.push_back(sample_at(f, i));
    }
    return out;
}

template <class T>
struct ValueCase {
    T input;
    std::int16_t expected;
};

// Constant input at every rate and channel count, fed in 10 ms buffers:
// 100 ms always gives five whole frames of the expected value.
template <class T>
void check_constant(const std::vector<ValueCase<T>>& cases) {
    for (std::uint32_t rate : {8000u, 16000u, 44100u, 48000u}) {
        for (std::size_t channels : {1u, 2u}) {
            for (const auto& c : cases) {
                SCOPED_TRACE(testing::Message() << "rate " << rate << " channels " << channels
                                                << " input " << +c.input);
                Capture cap(channels, rate, 300);
                // rate / 100 samples per channel is 10 ms, e.g. 441 at 44.1 kHz, so ten buffers
                // give 100 ms and five 20 ms frames.
                std::vector<T> buffer(rate / 100 * channels, c.input);
                for (int i = 0; i < 10; ++i) cap.feed(buffer);
                ASSERT_EQ(cap.frames.size(), 5u);
                for (const auto& f : cap.frames) {
                    ASSERT_EQ(f[0], 44);  // 300 AND 0xFF
                    for (std::size_t i = 0; i < kVoiceFrameSamples; ++i) {
                        ASSERT_EQ(sample_at(f, i), c.expected) << "sample " << i;
                    }
                }
            }
        }
    }
}

// Floats are multiplied by 32767 and truncated, then clipped to ±32767: 0.5 gives 16383.5, stored
// as 16383, infinities clip and NaN becomes 0.
TEST(VoiceCapture, FloatInputScalesBy32767AndClipsNaNAndInfinity) {
    check_constant<float>({{0.0f, 0}, {1.0f, 32767}, {-1.0f, -32767}, {2.5f, 32767},
                           {-2.5f, -32767}, {0.5f, 16383}, {-0.5f, -16383},
                           {kInf, 32767}, {-kInf, -32767}, {kNaN, 0},
                           {std::numeric_limits<float>::max(), 32767}});
}

// An int16 v becomes v / 32768 × 32767, truncated: 32767 gives 32766, 16384 gives 16383 and ±1
// gives 0.
TEST(VoiceCapture, Int16InputIsScaledBy2ToTheMinus15) {
    check_constant<std::int16_t>({{0, 0}, {32767, 32766}, {-32768, -32767}, {16384, 16383},
                                  {-1, 0}, {1, 0}, {-16384, -16383}});
}

// An int32 v is scaled by 2^−31 before the same step: 65536 gives 32767 / 32768, which truncates
// to 0, while 131072 gives 1.
TEST(VoiceCapture, Int32InputIsScaledBy2ToTheMinus31) {
    check_constant<std::int32_t>({{0, 0}, {INT32_MAX, 32767}, {INT32_MIN, -32767},
                                  {1 << 30, 16383}, {-(1 << 30), -16383}, {65536, 0}, {131072, 1}});
}

// 32768 is subtracted first, so 65535 acts as 32767 and becomes 32766, and 0 acts as −32768 and
// becomes −32767.
TEST(VoiceCapture, Uint16InputIsCentredOn32768) {
    check_constant<std::uint16_t>({{32768, 0}, {65535, 32766}, {0, -32767}, {49152, 16383},
                                   {16384, -16383}});
}

// Left and right are averaged before conversion, so infinity plus minus infinity is NaN and gives
// 0, while infinity plus 0 stays infinite and clips to 32767.
TEST(VoiceCapture, StereoChannelsAreAveragedBeforeResampling) {
    struct Case {
        float left, right;
        std::int16_t expected;
    };
    for (Case c : std::vector<Case>{{0.5f, -0.5f, 0}, {1.0f, 0.0f, 16383}, {kInf, -kInf, 0},
                                    {kInf, 0.0f, 32767}, {kNaN, 1.0f, 0}, {-0.0f, -0.0f, 0}}) {
        SCOPED_TRACE(testing::Message() << c.left << " / " << c.right);
        Capture cap(2, 16000);
        std::vector<float> buffer;
        for (std::size_t i = 0; i < kVoiceFrameSamples; ++i) {
            buffer.push_back(c.left);
            buffer.push_back(c.right);
        }
        cap.feed(buffer);
        ASSERT_EQ(cap.frames.size(), 1u);
        EXPECT_EQ(all_samples(cap.frames), std::vector<std::int16_t>(kVoiceFrameSamples, c.expected));
    }
}

TEST(VoiceCapture, DecimatesByPlainAveraging) {
    // 48 kHz: always three inputs per output.
    Capture at48(1, 48000);
    std::vector<float> in{0.3f, 0.3f, 0.6f};
    in.resize(960, 0.0f);
    at48.feed(in);
    ASSERT_EQ(at48.frames.size(), 1u);
    EXPECT_EQ(sample_at(at48.frames[0], 0), 13106);  // trunc(0.4 x 32767)
    // The second group of three inputs is all zero, so its output is 0.
    EXPECT_EQ(sample_at(at48.frames[0], 1), 0);

    // 44.1 kHz: groups of 3, 3, 3, 3, then 2; an impulse shows the group size.
    for (auto [position, output, expected] :
         std::vector<std::tuple<std::size_t, std::size_t, std::int16_t>>{
             {0, 0, 10922}, {3, 1, 10922}, {12, 4, 16383}, {13, 4, 16383}, {14, 5, 10922}}) {
        // At 44.1 kHz the first outputs average groups of 3, 3, 3, 3 and then 2 inputs, so one
        // impulse of 1.0 shows as 32767 / 3 = 10922 in a group of three, or 16383 in the group of
        // two (inputs 12 and 13); 882 inputs are exactly one 20 ms frame.
        Capture at441(1, 44100);
        std::vector<float> impulse(882, 0.0f);
        impulse[position] = 1.0f;
        at441.feed(impulse);
        ASSERT_EQ(at441.frames.size(), 1u);
        auto got = all_samples(at441.frames);
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i], i == output ? expected : 0) << "impulse at " << position << ", output " << i;
        }
    }
}

TEST(VoiceCapture, OneSecondGivesFiftyFramesAtEveryRate) {
    for (std::uint32_t rate : {8000u, 12000u, 16000u, 22050u, 44100u, 48000u, 96000u}) {
        Capture cap(1, rate);
        // Each listed rate divides by 50, so 50 buffers are one second, and exactly 50 frames show
        // that no resampling error builds up.
        std::vector<std::int16_t> buffer(rate / 50, 0);  // 20 ms
        for (int i = 0; i < 50; ++i) cap.feed(buffer);
        EXPECT_EQ(cap.frames.size(), 50u) << rate;
    }
}

TEST(VoiceCapture, BelowSixteenKilohertzEveryValueIsHeld) {
    Capture cap(1, 8000);
    std::vector<std::int16_t> ramp;
    for (int i = 0; i < 160; ++i) ramp.push_back(static_cast<std::int16_t>(i * 128));
    cap.feed(ramp);
    ASSERT_EQ(cap.frames.size(), 1u);
    auto got = all_samples(cap.frames);
    for (std::size_t i = 0; i < got.size(); ++i) {
        // k/256 x 32767 = 128k - k/256, truncated
        auto k = static_cast<std::int32_t>(i / 2);
        EXPECT_EQ(got[i], k == 0 ? 0 : k * 128 - 1) << i;
    }
}

TEST(VoiceCapture, SilenceGivesTheRoomByteAndZeros) {
    Capture cap(1, 48000, 7);
    cap.feed(std::vector<float>(960, 0.0f));
    ASSERT_EQ(cap.frames.size(), 1u);
    VoiceFrame expected{};
    expected[0] = 7;
    // Apart from the room byte, silence gives a frame equal to a zero-initialised one.
    EXPECT_EQ(cap.frames[0], expected);
}

TEST(VoiceCapture, TrailingPartialInputFrameIsIgnored) {
    Capture cap(2, 16000);
    // Five samples: two whole stereo frames of silence and a loud stray one.
    std::vector<float> buffer{0.0f, 0.0f, 0.0f, 0.0f, 1.0f};
    // Each five-sample buffer holds two whole stereo input frames; the loud fifth sample is
    // dropped rather than paired with the next buffer, so 160 buffers give 320 inputs and one
    // silent frame.
    for (int i = 0; i < 160; ++i) cap.feed(buffer);
    ASSERT_EQ(cap.frames.size(), 1u);
    EXPECT_EQ(all_samples(cap.frames), std::vector<std::int16_t>(kVoiceFrameSamples, 0));
}

TEST(VoiceCapture, MutedMicrophoneSendsNothing) {
    Capture cap(1, 16000);
    // An even counter mutes: 3200 samples, ten frames' worth at 16 kHz, produce none.
    cap.counter->store(2);
    cap.feed(std::vector<float>(3200, 0.5f));
    EXPECT_TRUE(cap.frames.empty());
}

TEST(VoiceCapture, MuteAndUnmuteDiscardThePartialFrameAndRestartResampling) {
    // 44.1 kHz so that a kept phase would shift every later sample.
    Capture cap(1, 44100);
    cap.feed(std::vector<float>(441, 0.9f));  // 10 ms, half a frame
    ASSERT_TRUE(cap.frames.empty());
    cap.toggle_mute();
    cap.feed(std::vector<float>(441, 0.9f));  // muted: ignored
    cap.toggle_mute();

    std::vector<float> after(882);
    for (std::size_t i = 0; i < after.size(); ++i) after[i] = static_cast<float>(i % 7) / 8.0f;
    cap.feed(after);

    Capture fresh(1, 44100);
    fresh.feed(after);
    ASSERT_EQ(cap.frames.size(), 1u);
    ASSERT_EQ(fresh.frames.size(), 1u);
    // Byte for byte equal to a capture that never saw the earlier input.
    EXPECT_EQ(cap.frames[0], fresh.frames[0]);
}

TEST(VoiceCapture, CounterChangeBetweenBuffersAlsoRestartsWhileTransmitting) {
    // Two changes in a row leave the counter odd; the next buffer still
    // starts a new frame.
    Capture cap(1, 16000);
    cap.feed(std::vector<float>(200, 0.9f));
    // Adding 2 keeps the counter odd, but the change alone restarts the frame, so the 200 samples
    // of 0.9 are gone and 0.25 × 32767 = 8191.75 gives 8191 throughout.
    cap.counter->fetch_add(2);
    cap.feed(std::vector<float>(320, 0.25f));
    ASSERT_EQ(cap.frames.size(), 1u);
    EXPECT_EQ(all_samples(cap.frames), std::vector<std::int16_t>(kVoiceFrameSamples, 8191));
}

TEST(VoiceCapture, FullQueueDropsNewFramesWithoutStoppingCapture) {
    auto counter = std::make_shared<TransmitCounter>(1);
    auto [tx, rx] = std::move(open_voice_frame_queue()).value();
    CaptureState state = make_capture_state(counter, tx, 1, 16000, 1);
    for (int i = 0; i < 6; ++i) {
        // Frame i holds i × 4096, which scales to 0, 4095, 8191, 12287, …; only the first four fit
        // the queue and the last two are dropped.
        std::vector<std::int16_t> frame(320, static_cast<std::int16_t>(i * 32768 / 8));
        capture_voice_frames(state, std::span<const std::int16_t>(frame));
    }
    VoiceFrame f;
    std::vector<std::int16_t> firsts;
    while (rx.try_receive(f) == VoiceReceive::Frame) firsts.push_back(sample_at(f, 0));
    EXPECT_EQ(firsts, (std::vector<std::int16_t>{0, 4095, 8191, 12287}));

    std::vector<std::int16_t> frame(320, 16384);
    // With the queue drained a new frame gets in again: 16384 gives 16383.
    capture_voice_frames(state, std::span<const std::int16_t>(frame));
    ASSERT_EQ(rx.try_receive(f), VoiceReceive::Frame);
    EXPECT_EQ(sample_at(f, 0), 16383);

    rx.close();  // session gone: frames are dropped, capture goes on
    capture_voice_frames(state, std::span<const std::int16_t>(frame));
    // A full 320-sample buffer still ends its frame against a closed queue, leaving no partial
    // frame behind.
    EXPECT_EQ(state.frame_size, 0u);
}

TEST(VoiceCapture, ZeroChannelsOrRateAreTreatedAsOne) {
    auto counter = std::make_shared<TransmitCounter>(1);
    auto [tx, rx] = std::move(open_voice_frame_queue()).value();
    // Zero channels and a zero rate are raised to 1; a 1 Hz device means each input spreads over
    // 16000 outputs, 50 frames of which only four fit the queue.
    CaptureState state = make_capture_state(counter, tx, 0, 0, 1);
    EXPECT_EQ(state.channels, 1u);
    EXPECT_EQ(state.device_rate, 1u);
    std::vector<float> one(1, 0.5f);
    capture_voice_frames(state, std::span<const float>(one));  // 16000 outputs from one input
    VoiceFrame f;
    int frames = 0;
    while (rx.try_receive(f) == VoiceReceive::Frame) ++frames;
    EXPECT_EQ(frames, 4);  // the rest found the queue full
}

}  // namespace
}  // namespace quorin
