// The server's events, written as the compact JSON text messages the client
// reads: "op" first, then the fields in the client's declaration order.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "state_file.h"

#include <quorin/protocol.h>

namespace devserver {

struct ChannelInfo {
    std::uint64_t id = 0;
    std::string name;
};

struct MemberInfo {
    std::uint64_t id = 0;
    std::string name;
    std::optional<std::uint64_t> voice;
    bool muted = false;
};

struct AccountInfo {
    std::uint64_t id = 0;
    std::string name;
};

inline constexpr const char* server_version = "devserver-1";

std::string welcome_event(std::uint64_t id, const std::string& name);
std::string channels_event(const std::vector<ChannelInfo>& rooms, bool owner);
std::string presence_event(const std::vector<MemberInfo>& members,
                           const std::vector<AccountInfo>& accounts);
std::string history_event(std::uint64_t room, std::span<const StoredLine* const> lines);
std::string older_event(std::uint64_t room, std::int64_t before,
                        std::span<const StoredLine* const> lines);
std::string posted_event(std::uint64_t room, const std::string& nonce, const StoredLine& line);
std::string post_failed_event(std::uint64_t room, const std::string& nonce,
                              const std::string& message);
std::string line_event(const StoredLine& line);
std::string message_source_event(const StoredLine& line);
std::string voice_state_event(std::optional<std::uint64_t> room);
std::string error_event(const std::string& message);
std::string search_results_event(std::uint64_t room, std::uint64_t request,
                                 std::span<const StoredLine* const> lines);
std::string game_event(const quorin::Game& game);
// The table as the "game" event and the state file write it.
boost::json::object game_object(const quorin::Game& game);

}  // namespace devserver
