// Completing a sign-in when the server's "welcome" arrives: the account is
// recorded, the previous connection's view is reset and, for another
// account or login name, the account's store is opened and the login files
// are written. A reconnection of the same login keeps the open store.
#pragma once

#include "ui/client_app.h"

#include <quorin/protocol.h>

namespace quorin {

inline constexpr const char* kNoStoreFolderText = "Не удалось найти папку черновиков и очереди сообщений.";
inline constexpr const char* kRememberedLoginNotSavedText = "Не удалось сохранить настройки автоматического входа.";
inline constexpr const char* kConnectionNotSavedText = "Не удалось сохранить профиль входа.";

enum class WelcomeOutcome { Applied, SignedOut };

// SignedOut: another protocol version; the session is dropped.
WelcomeOutcome apply_welcome(ClientApp& app, const CorePorts& ports, events::Welcome welcome);

}  // namespace quorin
