// The voice room panel of the central panel, the account footer's voice
// rows and the member rows under a voice room in the channel list. Each
// reads the state it shows and returns what the user did.
#pragma once

#include "ui/actions.h"
#include "ui/client_app.h"

#include <quorin/protocol.h>

#include <chrono>
#include <cstdint>

namespace quorin {

inline constexpr float kWaveformHeight = 56.0f;
inline constexpr float kVoiceButtonHeight = 35.0f;
inline constexpr std::chrono::milliseconds kSpinnerFrame{16};

// The body of voice room `room` in the central panel (inside its scroll
// area and frame); `in_room` when `voice_room` is that room.
Actions voice_room_panel(const ClientApp& app, std::uint64_t room, bool in_room, const Repainter& repaint);

// The fixed waveform picture at the panel's top.
void voice_waveform(bool in_room);
// Lines of a waveform `width` points wide.
int waveform_lines(float width);
// Half the height of line `i` of `n`, in points.
float waveform_half_height(int i, int n);

// The spinner and "Подключение…" while a voice request is pending; asks
// for the spinner's next frame.
void voice_connecting_row(const Repainter& repaint);

// The microphone switch and "Покинуть комнату".
Actions leave_room_button(const VoiceState& voice);

// True when clicked in this frame.
bool microphone_toggle_button(bool enabled, bool muted);

// "Устройства" and, in a settled voice room, the sound switch.
Actions sound_buttons(const VoiceState& voice);
// The microphone switch and "Выйти"; the footer shows the row while in a voice room.
Actions voice_buttons(const VoiceState& voice);

// One member of a voice room in the channel list, in the caller's row.
void mic_off_badge(const Member& member);

}  // namespace quorin
