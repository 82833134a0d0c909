#include "audio/audio_settings.h"

#include "platform/files.h"

#include <quorin/json.h>

namespace quorin {

AudioSettings parse_audio_settings(std::string_view text) {
    AudioSettings settings;
    // The reader refuses invalid UTF-8, a byte-order mark and trailing text.
    auto json = parse_json(text);
    if (!json || !json->is_object()) return settings;
    auto name = [&](const char* key) -> std::optional<std::string> {
        const JsonValue* v = json->find(key);
        if (v == nullptr || !v->is_string() || v->text.empty()) return std::nullopt;
        return v->text;
    };
    settings.input = name("input");
    settings.output = name("output");
    return settings;
}

std::string audio_settings_json(const AudioSettings& settings) {
    std::string out;
    JsonWriter json(out);
    json.begin_object();
    for (auto [key, name] : {std::pair{"input", &settings.input}, std::pair{"output", &settings.output}}) {
        json.key(key);
        if (*name)
            json.string(**name);
        else
            json.null();
    }
    json.end_object();
    return out;
}

namespace fs = std::filesystem;

AudioSettings read_audio_settings(const fs::path& path) {
    // Room for two names of a megabyte, which the program can save; a
    // larger file is damaged or hostile.
    constexpr std::size_t kLimit = 4 << 20;
    auto text = read_file_bounded(path, kLimit, SymbolicLinks::follow);
    if (!text) return AudioSettings{};
    return parse_audio_settings(*text);
}

Status save_audio_settings(const AudioSettings& settings, const fs::path& path) {
    return replace_file(path, audio_settings_json(settings), FlushToDisk::yes);
}

AudioStart load_audio_settings(const std::filesystem::path& settings_folder) {
    AudioStart start;
    start.settings = read_audio_settings(settings_folder / "audio.json");
    return start;
}

}  // namespace quorin
