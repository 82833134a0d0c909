// Voice on the wire: 20 ms of 16 kHz mono signed 16-bit little-endian samples.
// Outgoing frames carry the room byte first; relayed frames carry the
// speaker's id and the room byte first.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace quorin {

inline constexpr std::uint32_t kVoiceRate = 16000;
inline constexpr std::size_t kVoiceFrameSamples = 320;
inline constexpr std::size_t kVoiceSampleBytes = 2 * kVoiceFrameSamples;         // 640
inline constexpr std::size_t kVoiceFrameBytes = 1 + kVoiceSampleBytes;           // 641
inline constexpr std::size_t kRelayedVoiceFrameBytes = 8 + 1 + kVoiceSampleBytes;  // 649

// One outgoing binary message: byte 0 = room id AND 0xFF, then the samples.
using VoiceFrame = std::array<std::uint8_t, kVoiceFrameBytes>;

// One incoming binary message, viewed in place (the samples point into the
// message the caller holds).
struct RelayedVoiceFrame {
    std::uint64_t speaker = 0;
    std::uint8_t room = 0;
    std::span<const std::uint8_t> samples;  // 640 bytes
};

// Splits a binary message into its parts; none unless it is exactly 649 bytes.
inline std::optional<RelayedVoiceFrame> parse_relayed_voice_frame(
    std::span<const std::uint8_t> message) {
    if (message.size() != kRelayedVoiceFrameBytes) return std::nullopt;
    RelayedVoiceFrame frame;
    for (std::size_t i = 0; i < 8; ++i) {
        frame.speaker |= static_cast<std::uint64_t>(message[i]) << (8 * i);
    }
    frame.room = message[8];
    frame.samples = message.subspan(9);
    return frame;
}

}  // namespace quorin
