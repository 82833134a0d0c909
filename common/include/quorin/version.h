// This program's version and the network protocol it speaks: the one place
// both are written; the auth command, update reports and the window title
// read them from here.
#pragma once

#include <cstdint>
#include <string_view>

namespace quorin {

// The protocol version sent in "auth" and required in "welcome".
inline constexpr std::uint16_t kProtocolVersion = 2;
// This program's version text, sent as `client_version`.
inline constexpr std::string_view kClientVersion = "0.2.18";

}  // namespace quorin
