/*
 * Turns the chosen input and output device names into the compact "audio.json" text and back.
 * Reading never fails: bad or non-object JSON gives default settings. Writing always emits both
 * keys in a fixed order.
 */
#include "audio/audio_settings.h"

#include <quorin/json.h>

namespace quorin {

AudioSettings parse_audio_settings(std::string_view text) {
    AudioSettings settings;
    // The reader refuses invalid UTF-8, a byte-order mark and trailing text.
    auto json = parse_json(text);
    if (!json || !json->is_object()) return settings;
    // A missing key, a non-string value or an empty string gives no name, so that direction falls
    // back to the system's default device.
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
    // An absent name is written as null rather than left out, so the text always has the same two
    // keys.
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

}  // namespace quorin
