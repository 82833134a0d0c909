// The window's one way of handing a command to the running session: never
// waits, never retries; a refusal is said in the status text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <quorin/protocol.h>

#include "net/session_link.h"

namespace quorin {

inline constexpr std::string_view kReconnectingText = "Соединение восстанавливается.";
inline constexpr std::string_view kCommandNotSentText =
    "Не удалось отправить команду. Проверь соединение.";

// True when the command was queued; otherwise it is dropped and the link's
// status_text says why.
bool send_command(SessionLink& link, Command command);

}  // namespace quorin
