// Signing in from the window thread: the login step that starts a session,
// the automatic login of the per-frame update, and taking over new server
// settings after a sign-out.
#pragma once

#include "platform/repaint.h"
#include "net/session_start.h"
#include "ui/client_app.h"

#include <quorin/protocol.h>

#include <cstddef>
#include <functional>
#include <string>

namespace quorin {

// Starts a session thread and gives the window's handle on it. Tests put a
// double here whose far ends they hold.
using SessionSpawner = std::function<SessionHandle(std::string url, std::string pin, Command auth,
                                                   RepaintRequest repaint, SessionStart start)>;

// The real session thread with the default limits.
SessionSpawner default_session_spawner();

inline constexpr const char* kSettingsChangedText =
    "Параметры подключения обновились. Введи пароль ещё раз.";

inline constexpr const char* kEnterNameAndPasswordText = "Введи ник и пароль.";
inline constexpr const char* kNameTooShortText = "В нике нужно хотя бы 3 символа.";
// A new account's name has at least this many characters (scalar values).
inline constexpr std::size_t kMinRegisterNameLength = 3;

// The login step: ends a pending automatic login; does nothing while a
// session runs; checks the trimmed name, the password and the server
// address (each refusal becomes the status text and nothing connects); then
// clears the status text and starts the session with the trimmed name.
void submit_login(ClientApp& app, const CorePorts& ports, SessionStart start = SessionStart::SignIn);

// Recomputes the effective server (environment first, then the verified
// release). When address or pin changed it is taken over: the session is
// dropped, passwords are emptied and the login flags cleared. Never fails.
void refresh_connection_settings(ClientApp& app);

// The automatic-login step of the per-frame update: acts only while the
// updater is idle; a pending re-login goes first, then the remembered login.
// A re-login while the outage notice is up is the one the server's return
// asked for, and its session waits out the server's passing refusals.
void run_automatic_login(ClientApp& app, const CorePorts& ports);

}  // namespace quorin
