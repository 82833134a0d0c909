// Which chat server the client talks to, in which form the address is kept,
// and the file "connection.json" that remembers the last server and login.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <quorin/manifest.h>
#include <quorin/result.h>

#include "net/server_settings.h"
#include "platform/files.h"

namespace quorin {

// The server used when neither the environment nor a verified release names one.
ServerSettings default_server_settings();

// Checks and normalises an address and a pin; the error is the user's text.
Result<ServerSettings> validate_server_address(std::string_view address, std::string_view pin);

// QUORIN_SERVER and QUORIN_SERVER_PIN. Absent when QUORIN_SERVER is unset;
// texts that fail validation are kept raw for the login step to refuse.
std::optional<ServerSettings> server_settings_from_env(const EnvLookup& env = process_env);

// The server a verified release names, as the release writes it (the second
// choice of resolve_server_settings).
ServerSettings release_server_settings(const Release& release);

// The first choice, else the second, else the built-in default.
ServerSettings resolve_server_settings(const std::optional<ServerSettings>& first,
                                       const std::optional<ServerSettings>& second);

// The settings in force: the environment's, else the saved release's, else
// the built-in default.
ServerSettings effective_server_settings(const std::optional<ServerSettings>& env_server,
                                         const std::optional<Release>& release);

// A "ws://" address on this computer: localhost, 127.0.0.0/8 or [::1].
bool is_local_ws_address(const ServerSettings& settings);

// The server identity that binds saved logins: the url alone for a local
// "ws://" address, otherwise url + NUL + "sha256=" + pin.
std::string display_server_address(const ServerSettings& settings);

// Content of "connection.json".
struct SavedConnection {
    std::string url;
    std::string login_name;
    std::string pin;
};

// The exact bytes written: ["url","name","pin"], compact.
std::string connection_json(const SavedConnection& saved);

struct SavedLogin {
    std::string login_name;
    bool matches = false;  // a login saved for this connection may be used
    bool operator==(const SavedLogin&) const = default;
};

// Never fails: anything unreadable, another shape or another address gives nothing.
std::optional<SavedLogin> load_saved_connection(const std::filesystem::path& path,
                                                const ServerSettings& current);

// Writes "connection.json" (flushed to disk before it replaces the old file).
Status save_connection(const std::filesystem::path& path, const ServerSettings& settings,
                       std::string_view login_name);

}  // namespace quorin
