// What an audio stream carries: the sample format and shape the device
// layer reports for a device's default configuration.
#pragma once

#include <cstdint>

namespace quorin {

// The four interleaved sample formats a stream may use; Other is what a
// device may report beyond them (no stream is built for it).
enum class SampleFormat { F32, I32, I16, U16, Other };

struct StreamConfig {
    SampleFormat format = SampleFormat::F32;
    std::uint32_t channels = 1;      // samples per interleaved frame
    std::uint32_t sample_rate = 48000;  // frames per second
};

}  // namespace quorin
