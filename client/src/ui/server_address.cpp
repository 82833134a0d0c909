#include "ui/server_address.h"

#include <algorithm>

#include <quorin/json.h>
#include <quorin/text.h>
#include <quorin/url.h>

namespace quorin {
namespace fs = std::filesystem;

namespace {

// The built-in server: kept together so a build for another server changes one place.
constexpr std::string_view kDefaultServerUrl = "wss://chat.quorin.example:8788";
constexpr std::string_view kDefaultServerPin =
    "5d3f2a9c0b8e47a1c6f9e2d4b7a0c3e6f1d8b5a2c9e6f3d0a7b4c1e8f5a2d9c6";

constexpr std::string_view kAddressHint = "Введи адрес чата, например wss://chat.example.com:8788.";
constexpr std::string_view kBadAddress = "Неверный адрес сервера. Проверь имя и порт.";
constexpr std::string_view kNotPlainWebSocket =
    "Введи адрес WebSocket без логина, пароля, параметров и фрагмента.";
constexpr std::string_view kListenAddress =
    "Вместо адреса прослушивания укажи публичный IP или имя сервера.";
constexpr std::string_view kBadPin = "Отпечаток SHA-256 должен содержать 64 шестнадцатеричных символа.";
constexpr std::string_view kPinNeedsWss = "Для отпечатка сертификата требуется wss://.";

// connection.json holds two short texts and a pin.
constexpr std::size_t kConnectionFileLimit = 1 << 20;

Error user_error(std::string_view text) { return Error{std::string(text)}; }

// Invalid UTF-8 sequences become U+FFFD, as text from the environment must.
std::string to_valid_utf8(std::string_view text) {
    // Valid text is returned as a copy; otherwise the loop walks scalar by scalar, next_scalar
    // moving pos forward each time.
    if (is_valid_utf8(text)) return std::string(text);
    std::string out;
    for (std::size_t pos = 0; pos < text.size();) append_utf8(out, next_scalar(text, pos));
    return out;
}

// True when the trimmed address is empty or holds white space, a C0 or C1 control, DEL or a
// backslash anywhere; such text gets the format hint rather than a parse error.
bool needs_hint(std::string_view trimmed) {
    if (trimmed.empty()) return true;
    for (std::size_t pos = 0; pos < trimmed.size();) {
        char32_t c = next_scalar(trimmed, pos);
        if (is_white_space(c) || c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == U'\\') return true;
    }
    return false;
}

bool is_unspecified(const UrlHost& host) {
    if (host.kind == HostKind::ipv4) return host.ipv4 == 0;
    if (host.kind == HostKind::ipv6)
        return std::all_of(host.ipv6.begin(), host.ipv6.end(), [](auto p) { return p == 0; });
    return false;
}

}  // namespace

ServerSettings default_server_settings() {
    return ServerSettings{std::string(kDefaultServerUrl), std::string(kDefaultServerPin)};
}

Result<ServerSettings> validate_server_address(std::string_view address_in, std::string_view pin_in) {
    std::string address_text = to_valid_utf8(address_in);
    std::string_view trimmed = trim_white_space(address_text);
    if (needs_hint(trimmed)) return user_error(kAddressHint);

    std::string candidate = trimmed.find("://") != std::string_view::npos
                                ? std::string(trimmed)
                                : "ws://" + std::string(trimmed);
    auto url = parse_url(candidate);
    if (!url) return user_error(kBadAddress);
    if ((url->scheme != "ws" && url->scheme != "wss") || !url->host || !url->username.empty() ||
        !url->password.empty() || url->query || url->fragment)
        return user_error(kNotPlainWebSocket);
    if (is_unspecified(*url->host)) return user_error(kListenAddress);

    std::string pin_text = to_valid_utf8(pin_in);
    std::string_view pin_trimmed = trim_white_space(pin_text);
    std::string pin;
    // Spaces, dashes and colons are dropped and upper-case letters lowered, so "AB:CD" and "ab cd"
    // clean to the same pin; any other character stays and fails the hex test.
    for (char c : pin_trimmed) {
        if (c == ' ' || c == '-' || c == ':') continue;
        pin += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    if (!pin_trimmed.empty()) {
        bool hex = pin.size() == 64 && std::all_of(pin.begin(), pin.end(), [](char c) {
                       return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                   });
        if (!hex) return user_error(kBadPin);
        if (url->scheme != "wss") return user_error(kPinNeedsWss);
    }

    std::string href = url->href();
    if (url->path == "/") href.pop_back();
    return ServerSettings{std::move(href), std::move(pin)};
}

std::optional<ServerSettings> server_settings_from_env(const EnvLookup& env) {
    auto server = env("QUORIN_SERVER");
    if (!server) return std::nullopt;
    std::string url = to_valid_utf8(*server);
    std::string pin;
    // A pin that is not valid UTF-8 is dropped whole, unlike the address, which is repaired.
    if (auto pin_value = env("QUORIN_SERVER_PIN"); pin_value && is_valid_utf8(*pin_value))
        pin = *pin_value;
    auto valid = validate_server_address(url, pin);
    // On failure the repaired, unnormalised text is returned rather than nullopt, so
    // resolve_server_settings still prefers it over the release and the default.
    if (valid) return std::move(*valid);
    return ServerSettings{std::move(url), std::move(pin)};
}

ServerSettings release_server_settings(const Release& release) {
    return ServerSettings{release.server, release.certificate_sha256};
}

ServerSettings resolve_server_settings(const std::optional<ServerSettings>& first,
                                       const std::optional<ServerSettings>& second) {
    if (first) return *first;
    if (second) return *second;
    return default_server_settings();
}

ServerSettings effective_server_settings(const std::optional<ServerSettings>& env_server,
                                         const std::optional<Release>& release) {
    std::optional<ServerSettings> from_release;
    if (release) from_release = release_server_settings(*release);
    return resolve_server_settings(env_server, from_release);
}

bool is_local_ws_address(const ServerSettings& settings) {
    auto url = parse_url(settings.url);
    if (!url || url->scheme != "ws" || !url->host) return false;
    const UrlHost& host = *url->host;
    switch (host.kind) {
        case HostKind::domain:
            return host.text == "localhost";
        case HostKind::ipv4:
            return (host.ipv4 >> 24) == 127;
        case HostKind::ipv6:
            return host.ipv6 == std::array<std::uint16_t, 8>{0, 0, 0, 0, 0, 0, 0, 1};
        default:
            return false;
    }
}

std::string display_server_address(const ServerSettings& settings) {
    if (is_local_ws_address(settings)) return settings.url;
    std::string identity = settings.url;
    identity += '\0';
    identity += "sha256=";
    identity += settings.pin;
    return identity;
}

std::string connection_json(const SavedConnection& saved) {
    std::string out = "[";
    append_json_string(out, saved.url);
    out += ',';
    append_json_string(out, saved.login_name);
    out += ',';
    append_json_string(out, saved.pin);
    out += ']';
    return out;
}

std::optional<SavedLogin> load_saved_connection(const fs::path& path, const ServerSettings& current) {
    // Symbolic links are followed; a failed read gives nothing saved.
    auto text = read_file_bounded(path, kConnectionFileLimit, SymbolicLinks::follow);
    if (!text) return std::nullopt;
    auto json = parse_json(*text);
    if (!json || !json->is_array()) return std::nullopt;
    const auto& items = json->items;
    bool all_strings = std::all_of(items.begin(), items.end(), [](const JsonValue& v) { return v.is_string(); });
    // Two-item files carry no pin; any shape other than two or three strings is rejected.
    if (!all_strings || (items.size() != 3 && items.size() != 2)) return std::nullopt;
    // A file for another url gives nothing at all, not a non-matching login.
    if (items[0].text != current.url) return std::nullopt;
    // The name is kept but usable only when the stored pin equals the current one.
    if (items.size() == 3) return SavedLogin{items[1].text, items[2].text == current.pin};
    return SavedLogin{items[1].text, is_local_ws_address(current)};
}

Status save_connection(const fs::path& path, const ServerSettings& settings, std::string_view login_name) {
    std::string text = connection_json({settings.url, std::string(login_name), settings.pin});
    // A bare file name with no folder is refused before replace_file is tried.
    if (path.parent_path().empty()) return Error{"invalid input: the path has no parent folder"};
    return replace_file(path, text, FlushToDisk::yes);
}

}  // namespace quorin
