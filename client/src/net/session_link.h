// The window's link to the server: who is signed in, the running session,
// and the status line that says what became of the link or of a command.
// A record of its own so that net's send_command needs nothing else of the
// window's state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "net/session_handle.h"

namespace quorin {

struct SessionLink {
    std::optional<std::uint64_t> account_id;
    bool connected = false;
    std::optional<SessionHandle> session;
    std::optional<std::string> status_text;
    bool status_is_login_error = false;
};

}  // namespace quorin
