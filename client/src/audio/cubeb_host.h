// The audio host on cubeb. Each stream keeps the library context it was
// opened on; a context that reported a failed stream or listing is replaced
// on the next call, so a sound server that restarted is found again.
#pragma once

#include <memory>
#include <string>

#include "audio/audio_host.h"

namespace quorin {

std::unique_ptr<AudioHost> make_cubeb_host();

// Our text for one of cubeb's result codes.
std::string cubeb_error_text(int code);

// What a stream's error callback receives when cubeb stops it with its
// error state (device unplugged, sound server gone).
inline constexpr const char* kStreamStoppedText = "звуковая система остановила поток";

}  // namespace quorin
