// The chosen microphone and speakers, kept by device name in "audio.json"
// of the settings folder: the file's bytes, its reading and saving.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <quorin/result.h>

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

// "audio.json": never fails to read; a missing, unreadable, oversized or
// damaged file gives both names absent.
AudioSettings read_audio_settings(const std::filesystem::path& path);

// Replaces "audio.json" through a flushed temporary file; on failure the old
// file is left as it was and no temporary file remains.
Status save_audio_settings(const AudioSettings& settings, const std::filesystem::path& path);

// The voice-and-audio state a new application object starts with (the
// devices window, held beside it, starts closed).
struct AudioStart {
    AudioSettings settings;
    std::optional<std::chrono::steady_clock::time_point> audio_restart_at;
    std::optional<std::chrono::steady_clock::time_point> last_audio_reconnect;
    bool mic_off = true;
    bool sound_off = false;
};

// Reads "audio.json" of the settings folder.
AudioStart load_audio_settings(const std::filesystem::path& settings_folder);

}  // namespace quorin
