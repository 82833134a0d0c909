/*
 * Turns interleaved microphone samples of any rate and channel count into mono 16-bit frames at
 * kVoiceRate, each opened by the room's low byte, and offers every full frame to the queue without
 * blocking. make_capture_state raises channels and rate to at least 1. Between callbacks, capture
 * keeps its partial frame, resampling phase and running sum in CaptureState. The transmit counter
 * is read at each callback's start and again before each send; any change throws away the partial
 * work.
 */
#include "audio/capture.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "audio/samples.h"

namespace quorin {

CaptureState make_capture_state(std::shared_ptr<TransmitCounter> transmit, VoiceFrameSender queue,
                                std::size_t channels, std::uint32_t device_rate, std::uint64_t room) {
    CaptureState state;
    state.transmit = std::move(transmit);
    state.queue = std::move(queue);
    state.channels = std::max<std::size_t>(channels, 1);
    state.device_rate = std::max<std::uint32_t>(device_rate, 1);
    state.room = room;
    return state;
}

namespace {

// Average -> 16-bit sample at scale 32767; NaN (e.g. inf - inf) gives 0.
std::int16_t pack_sample(float sum, std::uint32_t count) {
    // Averages before clamping, e.g. a sum of 2.4 over a count of 2 gives 1.2, clamped to 1.0,
    // packed as 32767; -1.0 packs as -32767, never -32768.
    float v = sum / static_cast<float>(count);
    if (std::isnan(v)) return 0;
    v = std::clamp(v, -1.0f, 1.0f);
    return static_cast<std::int16_t>(v * 32767.0f);
}

template <class T>
void capture(CaptureState& state, std::span<const T> samples) {
    // A missing counter reads as 0, which counts as muted, so nothing is sent.
    std::uint64_t c = state.transmit ? state.transmit->load(std::memory_order_acquire) : 0;
    if (c != state.last_transmit) {
        // A mute or unmute: nothing from before it may reach a frame.
        state.last_transmit = c;
        state.frame_size = 0;
        state.phase = 0;
        state.sum = 0.0f;
        state.count = 0;
    }
    if (c % 2 == 0) return;

    const std::size_t channels = std::max<std::size_t>(state.channels, 1);
    const std::uint32_t rate = std::max<std::uint32_t>(state.device_rate, 1);
    const float channels_f = static_cast<float>(channels);
    const std::size_t frames = samples.size() / channels;
    const T* in = samples.data();

    for (std::size_t f = 0; f < frames; ++f) {
        float acc = -0.0f;
        for (std::size_t ch = 0; ch < channels; ++ch) acc += sample_to_f32(*in++);
        state.sum += acc / channels_f;
        ++state.count;
        // Each input frame adds kVoiceRate to phase. At 48000 with a 16000 voice rate, every third
        // frame reaches the rate, and those three frames' average becomes one output sample.
        state.phase += kVoiceRate;
        if (state.phase < rate) continue;

        const std::int16_t s = pack_sample(state.sum, state.count);
        state.sum = 0.0f;
        state.count = 0;
        const auto bits = static_cast<std::uint16_t>(s);
        // Below the voice rate one input crossing emits the sample several times, e.g. at 8000
        // each frame adds 16000 and writes it twice.
        while (state.phase >= rate) {
            state.phase -= rate;
            // The room byte goes first in a frame, then each sample's low byte and high byte.
            if (state.frame_size == 0) state.frame[state.frame_size++] = static_cast<std::uint8_t>(state.room & 0xFF);
            state.frame[state.frame_size++] = static_cast<std::uint8_t>(bits & 0xFF);
            state.frame[state.frame_size++] = static_cast<std::uint8_t>(bits >> 8);
            if (state.frame_size < kVoiceFrameBytes) continue;

            // A frame finished in the same callback as a mute change is not sent.
            std::uint64_t now = state.transmit ? state.transmit->load(std::memory_order_acquire) : 0;
            state.frame_size = 0;
            // Leaves the rest of this callback unread; the next callback sees the new counter and
            // resets its state.
            if (now != state.last_transmit) return;
            state.queue.try_send(state.frame);  // full or closed: dropped
        }
    }
}

}  // namespace

void capture_voice_frames(CaptureState& state, std::span<const float> samples) { capture(state, samples); }
void capture_voice_frames(CaptureState& state, std::span<const std::int32_t> samples) { capture(state, samples); }
void capture_voice_frames(CaptureState& state, std::span<const std::int16_t> samples) { capture(state, samples); }
void capture_voice_frames(CaptureState& state, std::span<const std::uint16_t> samples) { capture(state, samples); }

}  // namespace quorin
