// The voice devices window: device choosers, the microphone and speaker
// tests, and saving the choice. Drawing reads the window record and
// returns what the user did; the frame's devices_window_step keeps the
// tests before drawing and applies the actions in the same frame.
#pragma once

#include "audio/devices_window.h"
#include "design/floating_window.h"
#include "ui/actions.h"
#include "ui/apply_events.h"
#include "ui/client_app.h"

#include <optional>
#include <string_view>

namespace quorin {

inline constexpr const char* kDevicesWindowTitle = "Устройства голоса";

// The window with its close button around the body, opening over `place`;
// a closed window gives CloseDevicesWindow. `level` is the microphone's
// peak this frame.
Actions show_devices_window(const DevicesWindow& window, bool in_room, const AudioEngine* engine,
                            std::optional<float> level, const FloatingPlace& place);

// The window's contents, top to bottom.
Actions devices_window_body(const DevicesWindow& window, bool in_room, const AudioEngine* engine,
                            std::optional<float> level);

// One drop-down list for one direction; a ChooseDevice when the choice
// changed in this frame.
Actions device_choice_list(const char* label, Direction direction, const std::optional<std::string>& chosen,
                           const DeviceNames& list);

// The test buttons' row.
Actions device_test_buttons();

// The text on the level bar: "Уровень микрофона · 25%".
std::string microphone_level_text(float level);

// Before drawing, outside a voice room: a test past its deadline or failed
// ends; the microphone test's level of this frame.
std::optional<float> keep_devices_window_tests(ClientApp& app, Clock::time_point now);

// The window while it is open, showing `level`; what the user did, a save
// winning over a close.
Actions devices_window_frame(const ClientApp& app, std::optional<float> level);

// After its actions: a repaint within 60 ms while a test runs, and one more
// frame while the window's height follows changed contents.
void request_devices_repaints(const ClientApp& app, const Repainter& repaint);

// The frame's step for the window: the above, its actions applied in order
// (none after one closed the window).
void devices_window_step(ClientApp& app, const CorePorts& ports);

}  // namespace quorin
