/*
 * Produces the device-test signals. On the capture side, meter_microphone_level raises a shared
 * atomic level word to each buffer's peak, and take_microphone_level reads it and resets it to
 * zero. On the playback side, a ToneState from make_tone_state is advanced by play_test_tone,
 * which writes the enveloped sine from test_tone_value into every channel of each frame.
 */
#include "audio/test_signals.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "audio/samples.h"

namespace quorin {

namespace {

template <class T>
void meter(LevelWord& level, std::span<const T> samples) {
    // Example: an int16 buffer whose largest magnitude is -16384 gives a peak of 0.5, and a float
    // sample of 1.7 is capped to 1.0.
    float peak = 0.0f;
    for (T x : samples) {
        float v = std::fabs(sample_to_f32(x));
        if (v > peak) peak = v;  // false for NaN: skipped
    }
    peak = std::min(peak, 1.0f);
    // Non-negative floats order like their bit patterns.
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(peak);
    std::uint32_t current = level.load(std::memory_order_relaxed);
    // On failure compare_exchange_weak reloads `current`, so the loop stops as soon as another
    // writer has stored a level at least this high; the word is never lowered here.
    while (bits > current &&
           !level.compare_exchange_weak(current, bits, std::memory_order_relaxed)) {
    }
}

template <class T>
void tone(ToneState& state, std::span<T> output) {
    const std::size_t channels = std::max<std::size_t>(state.channels, 1);
    // A trailing partial frame is left unwritten.
    const std::size_t frames = output.size() / channels;
    T* out = output.data();
    for (std::size_t f = 0; f < frames; ++f) {
        const T sample = output_sample<T>(test_tone_value(state.frame_index, state.rate));
        for (std::size_t c = 0; c < channels; ++c) *out++ = sample;
        // Saturating instead of wrapping keeps the index far past the end, so the beep never
        // starts again.
        if (state.frame_index != std::numeric_limits<std::uint32_t>::max()) ++state.frame_index;
    }
}

}  // namespace

void meter_microphone_level(LevelWord& level, std::span<const float> samples) { meter(level, samples); }
void meter_microphone_level(LevelWord& level, std::span<const std::int32_t> samples) { meter(level, samples); }
void meter_microphone_level(LevelWord& level, std::span<const std::int16_t> samples) { meter(level, samples); }
void meter_microphone_level(LevelWord& level, std::span<const std::uint16_t> samples) { meter(level, samples); }

float take_microphone_level(LevelWord& level) {
    // Returns the highest peak metered since the last take, then starts the next interval from
    // 0.0.
    return std::bit_cast<float>(level.exchange(std::bit_cast<std::uint32_t>(0.0f)));
}

ToneState make_tone_state(std::size_t channels, std::uint32_t sample_rate) {
    // A channel count or rate of 0 is raised to 1, so tone() never divides by zero.
    return ToneState{std::max<std::size_t>(channels, 1), 0,
                     static_cast<float>(std::max<std::uint32_t>(sample_rate, 1))};
}

float test_tone_value(std::uint32_t frame_index, float rate) {
    const float t = static_cast<float>(frame_index) / rate;
    const float s = std::sin((t * 6.2831855f) * kToneFrequency);
    // The ramp is 20 ms long at each end. At 48000 Hz, frame 480 gives t = 0.01 and e = 0.5, and
    // from frame 24000 (t = 0.5) onward e ≤ 0 clamps to 0, so the tone is silent.
    float e = std::min(50.0f * t, 50.0f * (kToneSeconds - t));
    if (std::isnan(e)) e = 50.0f * t;
    e = std::clamp(e, 0.0f, 1.0f);
    return (e * s) * kToneAmplitude;
}

void play_test_tone(ToneState& state, std::span<float> output) { tone(state, output); }
void play_test_tone(ToneState& state, std::span<std::int32_t> output) { tone(state, output); }
void play_test_tone(ToneState& state, std::span<std::int16_t> output) { tone(state, output); }
void play_test_tone(ToneState& state, std::span<std::uint16_t> output) { tone(state, output); }

}  // namespace quorin
