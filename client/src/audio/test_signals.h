// Signals of the device tests: the microphone's peak level and the speaker
// test's 0.5 s beep at 440 Hz. Both callbacks take no lock and allocate nothing.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

namespace quorin {

// The bits of an f32 level in [0, 1]; raised by the callback, taken by the
// window with take_microphone_level.
using LevelWord = std::atomic<std::uint32_t>;

// Raises `level` to the peak absolute sample of the buffer (NaN skipped,
// capped at 1.0); never lowers it.
void meter_microphone_level(LevelWord& level, std::span<const float> samples);
void meter_microphone_level(LevelWord& level, std::span<const std::int32_t> samples);
void meter_microphone_level(LevelWord& level, std::span<const std::int16_t> samples);
void meter_microphone_level(LevelWord& level, std::span<const std::uint16_t> samples);

// Exchanges the level with 0.0 and returns what it held.
float take_microphone_level(LevelWord& level);

inline constexpr float kToneFrequency = 440.0f;
inline constexpr float kToneAmplitude = 0.12f;
inline constexpr float kToneSeconds = 0.5f;

struct ToneState {
    std::size_t channels = 1;      // at least 1
    std::uint32_t frame_index = 0;  // stops at 2^32 - 1
    float rate = 48000.0f;
};

ToneState make_tone_state(std::size_t channels, std::uint32_t sample_rate);

// The tone's value at one output frame (before format conversion).
float test_tone_value(std::uint32_t frame_index, float rate);

// The speaker test's callback, one variant per output format.
void play_test_tone(ToneState& state, std::span<float> output);
void play_test_tone(ToneState& state, std::span<std::int32_t> output);
void play_test_tone(ToneState& state, std::span<std::int16_t> output);
void play_test_tone(ToneState& state, std::span<std::uint16_t> output);

}  // namespace quorin
