// The chat server one connection goes to: what the session, the report
// worker and the window all pass around.
#pragma once

#include <string>

namespace quorin {

struct ServerSettings {
    std::string url;  // "ws://" or "wss://" address, normalised once validated
    std::string pin;  // 64 lower-case hex digits of the leaf certificate's SHA-256, or ""
    bool operator==(const ServerSettings&) const = default;
};

}  // namespace quorin
