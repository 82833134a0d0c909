// The chat protocol: the records the server's events carry, the 16 events
// read from its text messages and the 20 commands the client writes.
//
// Field names follow the wire keys; the two that are C++ keywords carry a
// trailing underscore (`private_` of TextChannel and CreateChannel,
// `register_` of Auth).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <quorin/json.h>
#include <quorin/report.h>
#include <quorin/result.h>
#include <quorin/version.h>

namespace quorin {

// Any event the client cannot read: not JSON, no known "op", a bad field.
inline constexpr std::string_view kUnknownReplyText = "Неизвестный ответ сервера.";

// ---- Records ---------------------------------------------------------------

struct TextChannel {
    std::uint64_t id = 0;
    std::string name;
    bool private_ = false;
    bool operator==(const TextChannel&) const = default;
};

struct Account {
    std::uint64_t id = 0;
    std::string name;
    bool operator==(const Account&) const = default;
};

struct Member {
    std::uint64_t id = 0;
    std::string name;
    std::optional<std::uint64_t> voice;  // the voice room, none: in none
    bool muted = false;
    bool operator==(const Member&) const = default;
};

struct ChatLine {
    std::optional<std::int64_t> reply_to;
    std::uint64_t revision = 0;
    bool deleted = false;
    std::int64_t id = 0;
    std::uint64_t room = 0;
    std::string name;
    std::uint64_t user = 0;
    std::string body;
    std::int64_t time = 0;  // Unix seconds
    bool operator==(const ChatLine&) const = default;
};

// In lines kept in ascending id order: the first whose id is not below `id`.
template <class Lines>
auto lower_bound_by_id(Lines& lines, std::int64_t id) {
    return std::lower_bound(std::begin(lines), std::end(lines), id,
                            [](const ChatLine& line, std::int64_t wanted) { return line.id < wanted; });
}

struct Reaction {
    std::string emoji;
    std::uint64_t count = 0;
    bool mine = false;
    bool operator==(const Reaction&) const = default;
};

inline constexpr std::size_t kBoardRows = 6;
inline constexpr std::size_t kBoardColumns = 7;

// The four-in-a-row table. Row 0 is the top; cell 0 empty, 1 seat 0's disc,
// 2 seat 1's disc. `turn` and `winner` may hold values above 1 (no seat):
// index `seats` only after checking.
struct Game {
    std::array<std::optional<std::uint64_t>, 2> seats{};
    std::array<std::array<std::uint8_t, kBoardColumns>, kBoardRows> board{};
    std::uint64_t turn = 0;
    std::optional<std::uint64_t> winner;
    bool draw = false;
    std::array<bool, 2> again{};
    bool operator==(const Game&) const = default;
};

// Message id -> that message's reactions, ordered by id.
using ReactionsMap = std::map<std::int64_t, std::vector<Reaction>>;

// ---- Events (server -> client) ---------------------------------------------

namespace events {

struct Channels {
    std::vector<TextChannel> rooms;
    bool owner = false;
    bool operator==(const Channels&) const = default;
};
struct Notice {
    std::string message;
    bool operator==(const Notice&) const = default;
};
struct Posted {
    std::uint64_t room = 0;
    std::string nonce;
    ChatLine line;
    bool operator==(const Posted&) const = default;
};
struct PostFailed {
    std::uint64_t room = 0;
    std::string nonce;
    std::string message;
    bool operator==(const PostFailed&) const = default;
};
struct Older {
    std::uint64_t room = 0;
    std::int64_t before = 0;
    std::vector<ChatLine> lines;
    ReactionsMap reactions;
    bool operator==(const Older&) const = default;
};
struct ReactionChanged {
    std::uint64_t room = 0;
    std::int64_t id = 0;
    std::string emoji;
    std::uint64_t count = 0;
    std::optional<bool> mine;
    bool operator==(const ReactionChanged&) const = default;
};
struct SearchResults {
    std::uint64_t room = 0;
    std::uint64_t request = 0;
    std::vector<ChatLine> lines;
    bool operator==(const SearchResults&) const = default;
};
struct MessageChanged {
    ChatLine line;
    bool operator==(const MessageChanged&) const = default;
};
struct MessageSource {
    ChatLine line;
    bool operator==(const MessageSource&) const = default;
};
struct Welcome {
    std::uint64_t id = 0;
    std::string name;
    std::uint16_t protocol = 0;
    std::string server_version;
    bool operator==(const Welcome&) const = default;
};
struct VoiceState {
    std::optional<std::uint64_t> room;
    bool operator==(const VoiceState&) const = default;
};
struct Error {
    std::string message;
    bool operator==(const Error&) const = default;
};
struct Presence {
    std::vector<Member> members;
    // None and an empty list differ: none means "not sent".
    std::optional<std::vector<Account>> accounts;
    bool operator==(const Presence&) const = default;
};
struct History {
    std::uint64_t room = 0;
    std::vector<ChatLine> lines;
    ReactionsMap reactions;
    bool operator==(const History&) const = default;
};
struct Line {
    ChatLine line;
    bool operator==(const Line&) const = default;
};
struct Game {
    quorin::Game game;
    bool operator==(const Game&) const = default;
};

}  // namespace events

using Event = std::variant<events::Channels, events::Notice, events::Posted,
                           events::PostFailed, events::Older, events::ReactionChanged,
                           events::SearchResults, events::MessageChanged,
                           events::MessageSource, events::Welcome, events::VoiceState,
                           events::Error, events::Presence, events::History,
                           events::Line, events::Game>;

// The "op" value of the event's kind.
std::string_view event_op(const Event& event);

// Reads one whole text message. Any breach of the rules rejects the whole
// message; the error text is only a detail for logs.
Result<Event> parse_event(std::string_view text);

// ---- Commands (client -> server) -------------------------------------------

namespace commands {

struct UpdateReport {
    Report report;
    bool operator==(const UpdateReport&) const = default;
};
struct Auth {
    std::uint16_t protocol = 2;
    std::optional<std::string> client_version;
    bool register_ = false;
    std::string name;
    std::string password;
    bool operator==(const Auth&) const = default;
};
struct Open {
    std::uint64_t room = 0;
    bool operator==(const Open&) const = default;
};
struct CreateChannel {
    std::string name;
    bool private_ = false;
    bool operator==(const CreateChannel&) const = default;
};
struct RenameChannel {
    std::uint64_t room = 0;
    std::string name;
    bool operator==(const RenameChannel&) const = default;
};
struct SetChannelAccess {
    std::uint64_t room = 0;
    std::uint64_t user = 0;
    bool allow = false;
    bool operator==(const SetChannelAccess&) const = default;
};
struct Post {
    std::uint64_t room = 0;
    std::string nonce;
    std::string body;
    std::optional<std::int64_t> reply_to;
    bool operator==(const Post&) const = default;
};
struct ReadMessage {
    std::uint64_t room = 0;
    std::int64_t id = 0;
    bool operator==(const ReadMessage&) const = default;
};
struct Older {
    std::uint64_t room = 0;
    std::int64_t before = 0;
    bool operator==(const Older&) const = default;
};
struct SetReaction {
    std::uint64_t room = 0;
    std::int64_t id = 0;
    std::string emoji;
    bool active = false;
    bool operator==(const SetReaction&) const = default;
};
struct Search {
    std::uint64_t room = 0;
    std::string query;
    std::uint64_t request = 0;
    bool operator==(const Search&) const = default;
};
struct EditMessage {
    std::uint64_t room = 0;
    std::int64_t id = 0;
    std::uint64_t revision = 0;
    std::string body;
    bool operator==(const EditMessage&) const = default;
};
struct DeleteMessage {
    std::uint64_t room = 0;
    std::int64_t id = 0;
    std::uint64_t revision = 0;
    bool operator==(const DeleteMessage&) const = default;
};
struct Say {
    std::uint64_t room = 0;
    std::string body;
    bool operator==(const Say&) const = default;
};
struct Voice {
    std::optional<std::uint64_t> room;  // none: leave the voice room
    bool operator==(const Voice&) const = default;
};
struct Mute {
    bool muted = false;
    bool operator==(const Mute&) const = default;
};
struct Sit {
    bool operator==(const Sit&) const = default;
};
struct Stand {
    bool operator==(const Stand&) const = default;
};
struct Drop {
    std::uint64_t column = 0;
    bool operator==(const Drop&) const = default;
};
struct Rematch {
    bool operator==(const Rematch&) const = default;
};

}  // namespace commands

using Command = std::variant<commands::UpdateReport, commands::Auth, commands::Open,
                             commands::CreateChannel, commands::RenameChannel,
                             commands::SetChannelAccess, commands::Post,
                             commands::ReadMessage, commands::Older, commands::SetReaction,
                             commands::Search, commands::EditMessage,
                             commands::DeleteMessage, commands::Say, commands::Voice,
                             commands::Mute, commands::Sit, commands::Stand,
                             commands::Drop, commands::Rematch>;

// The "op" value of each command kind.
std::string_view command_op(const Command& command);

// Appends the compact JSON text of one command: "op" first, then the fields
// in declaration order. Writing into memory cannot fail.
void serialize_command(const Command& command, std::string& out);

// The finished text of one command's WebSocket message.
std::string encode_command(const Command& command);

}  // namespace quorin
