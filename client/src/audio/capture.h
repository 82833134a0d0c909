// The microphone's data callback: every 20 ms of sound becomes one VoiceFrame
// (room byte + 320 samples at 16 kHz mono), offered to the VoiceFrameQueue
// without waiting. Takes no lock and allocates nothing.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "audio/voice_frame.h"
#include "audio/voice_frame_queue.h"

namespace quorin {

// Odd while the microphone transmits, even while muted; every mute and
// unmute adds 1. Written by the window thread, read by the capture callback.
using TransmitCounter = std::atomic<std::uint64_t>;

struct CaptureState {
    VoiceFrame frame{};            // the frame being built
    std::size_t frame_size = 0;    // bytes of `frame` filled, 0 to 641
    std::shared_ptr<TransmitCounter> transmit;
    std::uint64_t last_transmit = 0;  // counter seen at the previous callback
    VoiceFrameSender queue;
    std::size_t channels = 1;         // at least 1
    std::uint64_t room = 0;           // only the low 8 bits are sent
    std::uint32_t phase = 0;          // resampling phase, below device_rate between input frames
    float sum = 0.0f;                 // mono input since the last output sample
    std::uint32_t count = 0;          // input frames in `sum`
    std::uint32_t device_rate = 48000;  // at least 1
};

CaptureState make_capture_state(std::shared_ptr<TransmitCounter> transmit, VoiceFrameSender queue,
                                std::size_t channels, std::uint32_t device_rate, std::uint64_t room);

// The capture callback, one variant per input format. `samples` is
// interleaved, `channels` per input frame; a trailing partial frame is ignored.
void capture_voice_frames(CaptureState& state, std::span<const float> samples);
void capture_voice_frames(CaptureState& state, std::span<const std::int32_t> samples);
void capture_voice_frames(CaptureState& state, std::span<const std::int16_t> samples);
void capture_voice_frames(CaptureState& state, std::span<const std::uint16_t> samples);

}  // namespace quorin
