// Absolute URLs parsed and serialised the way web browsers do (the WHATWG
// URL rules), so that an address written by the user, kept in a file or named
// by a release compares byte for byte with the same address from elsewhere.
// There is no base URL: relative references fail.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quorin/result.h"

namespace quorin {

enum class HostKind {
    domain,  // lower-cased ASCII (international names in their "xn--" form)
    ipv4,
    ipv6,
    opaque,  // host of a scheme without special rules, percent-encoded
    empty,   // "" (allowed for "file" and schemes without special rules)
};

struct UrlHost {
    HostKind kind = HostKind::empty;
    std::string text;                   // serialised: "[...]" for IPv6
    std::uint32_t ipv4 = 0;             // when kind == ipv4
    std::array<std::uint16_t, 8> ipv6{};  // when kind == ipv6
};

struct Url {
    std::string scheme;    // lower-case, without ':'
    std::string username;  // percent-encoded; empty when none
    std::string password;  // percent-encoded; empty when none
    std::optional<UrlHost> host;
    std::optional<std::uint16_t> port;  // absent when none or the scheme's default
    std::string path;                   // serialised path ("/a/b", or an opaque path)
    std::optional<std::string> query;     // without '?'; "" differs from absent
    std::optional<std::string> fragment;  // without '#'; "" differs from absent

    bool special() const;
    std::string href() const;
};

// Ports the special schemes drop: ws 80, wss 443, http 80, https 443, ftp 21.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// Parses an absolute URL. Input must be valid UTF-8; the error text is
// technical (callers show their own sentence).
Result<Url> parse_url(std::string_view input);

}  // namespace quorin
