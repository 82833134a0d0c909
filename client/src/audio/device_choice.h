// Turning a saved device name into an open stream: the exact-name rules,
// the fallback the voice engine uses, and the name lists the devices window
// offers. Window thread only; the library may block briefly here.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <quorin/result.h>

#include "audio/audio_engine.h"
#include "audio/audio_host.h"

namespace quorin {

// Names, sorted by bytes without repeats, or the listing's error text.
using DeviceNames = std::variant<std::vector<std::string>, Error>;

struct DeviceLists {
    DeviceNames inputs;
    DeviceNames outputs;
};

// True when the device's name can be read and equals `wanted` byte for byte.
bool device_name_equals(std::string_view wanted, const AudioDevice& device);

// The next device at or after `position` named `wanted`; `position` moves
// past it (or to the end).
std::optional<AudioDevice> find_device_by_name(const std::vector<AudioDevice>& devices, std::size_t& position,
                                               std::string_view wanted);

DeviceLists list_audio_devices(AudioHost& host);

// The device a saved name (none: the system default) designates, or the
// selection's error text. Never falls back.
Result<AudioDevice> select_device(AudioHost& host, Direction direction, const std::optional<std::string>& saved);

Result<CaptureSide> open_input(AudioHost& host, const std::optional<std::string>& saved, bool allow_fallback,
                               const CaptureParams& params);
Result<PlaybackSide> open_output(AudioHost& host, const std::optional<std::string>& saved, bool allow_fallback,
                                 const PlaybackParams& params);

}  // namespace quorin
