// The window's side of the voice audio: the real audio starter behind
// restart_audio, and the per-frame upkeep that turns a failed stream into a
// message, mutes and restarts audio a little later.
#pragma once

#include "ui/client_app.h"
#include "ui/client_state.h"

#include "audio/audio_host.h"

#include <chrono>
#include <string_view>

namespace quorin {

// The process's one audio host (cubeb); made on first use, never destroyed.
AudioHost& process_audio_host();

// restart_audio's starter and test stopper on `host`.
AudioPort audio_port_for(AudioHost& host);
AudioPort default_audio_port();

inline constexpr std::chrono::milliseconds kAudioRestartDelay{800};
inline constexpr std::chrono::seconds kAudioRestartSpacing{5};

// One step per frame while signed in, visible and no update screen shows;
// a restart that is not yet due asks `repaint` for a frame then.
void audio_upkeep(ClientApp& app, const AudioPort& audio, Clock::time_point now, const Repainter& repaint);

// The microphone switch: refused with sound off or without a microphone,
// else flips `mic_off`, applies it and sends "mute".
void toggle_microphone(SessionLink& link, VoiceState& voice);
// The sound switch: flips `sound_off`, recomputes the mute state, applies
// it to the engine and playback and sends "mute".
void toggle_sound(SessionLink& link, VoiceState& voice);

// Saves the devices window's choice to "audio.json": on success the window
// closes and, inside a settled voice room, the audio restarts on the new
// devices with the microphone off; on failure the window keeps its choice
// and shows why.
void save_devices(ClientApp& app, const AudioPort& audio);

// The devices window opens at once with the saved choice; its device lists
// and test streams come from the audio thread and land in whichever window
// is open then (a test only while no other was begun or stopped).
void open_devices_window_soon(ClientApp& app, const AudioPort& audio);
void refresh_devices_soon(ClientApp& app, const AudioPort& audio);
void begin_device_test_soon(ClientApp& app, const CorePorts& ports, Direction direction);

inline constexpr std::string_view kSoundOffForMicrophoneText = "Включи звук, чтобы использовать микрофон.";
inline constexpr std::string_view kNoMicrophoneText = "Микрофон недоступен. Проверь выбранное устройство.";
inline constexpr std::string_view kDevicesAppliedText = "Устройства применены. Микрофон выключен.";

}  // namespace quorin
