// The open microphone and speaker streams of one stay in a voice room.
// The streams themselves are built by the audio engine work; releasing the
// value ends them.
#pragma once

#include <cstdint>

namespace quorin {

struct AudioEngine {
    std::uint64_t voice_room = 0;
};

}  // namespace quorin
