// The window's side of the voice audio: the real audio starter behind
// restart_audio, and the per-frame upkeep that turns a failed stream into a
// message, mutes and restarts audio a little later.
#pragma once

#include "ui/client_app.h"
#include "ui/client_state.h"

#include "audio/audio_host.h"

#include <chrono>

namespace quorin {

// The process's one audio host (cubeb); made on first use, never destroyed.
AudioHost& process_audio_host();

// restart_audio's starter and test stopper on `host`.
AudioPort audio_port_for(AudioHost& host);
AudioPort default_audio_port();

inline constexpr std::chrono::milliseconds kAudioRestartDelay{800};
inline constexpr std::chrono::seconds kAudioRestartSpacing{5};

// One step per frame while signed in, visible and no update screen shows.
void audio_upkeep(ClientApp& app, const AudioPort& audio);

}  // namespace quorin
