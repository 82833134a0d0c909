// Command line of the development chat server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <quorin/result.h>

namespace devserver {

struct TlsFiles {
    std::string certificate;  // PEM chain
    std::string key;          // PEM private key
};

struct Options {
    std::uint16_t port = 0;
    std::optional<TlsFiles> tls;
    std::optional<std::string> state_path;
    std::vector<std::string> channels;
    // Milliseconds between keep-alive pings; the client gives up after 50 s
    // without hearing from the server.
    unsigned ping_ms = 20000;
    // PBKDF2 rounds of a new account's password (tests raise it to make a
    // registration slow, or lower it to make many quickly).
    std::uint32_t password_iterations = 100000;
};

inline constexpr const char* default_channels = "общий,новости";

// Reads argv[1..]; the error text is meant for stderr.
quorin::Result<Options> parse_options(const std::vector<std::string>& args);

// Splits "a,b" into trimmed, non-empty channel names; fails on an empty name.
quorin::Result<std::vector<std::string>> parse_channel_list(const std::string& list);

}  // namespace devserver
