// This program's version and the network protocol it speaks: the one place
// both are written; the auth command, update reports, the window and caption
// titles and the installed program's version section read them from here.
#pragma once

#include <cstdint>
#include <string_view>

// This program's version as a literal, for the few places that need one at
// compile time (the ELF version section, the caption title).
#define QUORIN_CLIENT_VERSION "0.2.18"

namespace quorin {

// The protocol version sent in "auth" and required in "welcome".
inline constexpr std::uint16_t kProtocolVersion = 2;
// This program's version text, sent as `client_version`.
inline constexpr std::string_view kClientVersion = QUORIN_CLIENT_VERSION;

}  // namespace quorin
