// The chosen microphone and speakers, kept by device name in "audio.json".
// The file's bytes are made and read here; the settings folder's file
// access lives with the other settings files.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorin {

// Absent names mean the system's default device.
struct AudioSettings {
    std::optional<std::string> input;
    std::optional<std::string> output;
    bool operator==(const AudioSettings&) const = default;
};

// Lenient: any damage gives the system devices; empty names count as absent.
AudioSettings parse_audio_settings(std::string_view text);

// Compact, "input" then "output", each a name or null.
std::string audio_settings_json(const AudioSettings& settings);

}  // namespace quorin
