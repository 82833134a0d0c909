// The window's one way of handing a command to the running session: never
// waits, never retries; a refusal is said in the status text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <quorin/protocol.h>

#include "net/session_handle.h"

namespace quorin {

inline constexpr std::string_view kReconnectingText = "Соединение восстанавливается.";
inline constexpr std::string_view kCommandNotSentText =
    "Не удалось отправить команду. Проверь соединение.";

// True when the command was queued; otherwise it is dropped and status_text
// says why. `session` is the running session, or null.
bool send_command_to(bool connected, SessionHandle* session, std::optional<std::string>& status_text,
                     Command command);

// For the application object: uses its `connected`, `session` (optional or
// pointer-like) and `status_text`.
template <class App>
bool send_command(App& app, Command command) {
    SessionHandle* session = app.session ? &*app.session : nullptr;
    return send_command_to(app.connected, session, app.status_text, std::move(command));
}

}  // namespace quorin
