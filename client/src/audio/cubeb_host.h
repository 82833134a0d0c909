// The audio host on cubeb, with the devices listed through libpulse (cubeb's
// own listing crashes on a reply libpulse gave up on). Each stream keeps the
// library context it was opened on; a context that reported a failed stream
// or listing is replaced on the next call, so a sound server that restarted
// is found again. Calls that wait for the server run on a thread of the
// host's own with a time limit; a context whose call ran out of time is left
// to the library.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "audio/audio_host.h"

namespace quorin {

struct CubebOptions {
    // A speaker's loopback ("Monitor of …") is no microphone: offering it
    // would send the room's own voices back into it. Test servers whose
    // null-sink monitors stand in for microphones turn it on.
    bool monitor_inputs = false;
    // How long a call waits for the sound server before it fails; a server
    // that stopped answering must not hold the window.
    std::chrono::milliseconds call_limit{3000};
};

std::unique_ptr<AudioHost> make_cubeb_host(CubebOptions options = {});

// QUORIN_MONITOR_INPUTS=1 turns monitor inputs on (for test servers that
// run the whole program).
CubebOptions cubeb_options_from_environment();

// Our text for one of cubeb's result codes.
std::string cubeb_error_text(int code);

// What a stream's error callback receives when cubeb stops it with its
// error state (device unplugged, sound server gone).
inline constexpr const char* kStreamStoppedText = "звуковая система остановила поток";

}  // namespace quorin
