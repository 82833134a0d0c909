/*
 * Builds each server event as a boost::json object and serializes it to compact text. tagged
 * inserts "op" before any other key, and json::object keeps insertion order, so the order of the
 * assignments below is the order of the fields on the wire. line_object is the one shape of a chat
 * line, shared by the history, older, posted, line, message_source and search_results events.
 * game_object is exposed beside game_event so the table's record can be written without the "op"
 * wrapper.
 */
#include "events.h"

#include <boost/json.hpp>

#include <quorin/protocol.h>

namespace devserver {
namespace json = boost::json;
namespace {

// Every event starts from this object, so "op" always leads the serialized text.
json::object tagged(const char* op) {
    json::object o;
    o["op"] = op;
    return o;
}

// An absent value is written as JSON null rather than left out, so the key is always present.
json::value optional_value(const std::optional<std::uint64_t>& v) {
    return v ? json::value(*v) : json::value(nullptr);
}

// Keys are inserted in this order and serialize in it. revision and deleted are constants, so
// every line sent reads as unedited and not deleted.
json::object line_object(const StoredLine& line) {
    json::object o;
    o["reply_to"] = line.reply_to ? json::value(*line.reply_to) : json::value(nullptr);
    o["revision"] = 0;
    o["deleted"] = false;
    o["id"] = line.id;
    o["room"] = line.room;
    o["name"] = line.name;
    o["user"] = line.user;
    o["body"] = line.body;
    o["time"] = line.time;
    return o;
}

// Each pointer is dereferenced, so the span must hold no nulls.
json::array line_array(std::span<const StoredLine* const> lines) {
    json::array a;
    a.reserve(lines.size());
    for (const StoredLine* line : lines) a.push_back(line_object(*line));
    return a;
}

}  // namespace

std::string welcome_event(std::uint64_t id, const std::string& name) {
    json::object o = tagged("welcome");
    o["id"] = id;
    o["name"] = name;
    o["protocol"] = quorin::kProtocolVersion;
    o["server_version"] = server_version;
    return json::serialize(o);
}

std::string channels_event(const std::vector<ChannelInfo>& rooms, bool owner) {
    json::object o = tagged("channels");
    json::array a;
    // Every room goes out with "private": false, whatever it is.
    for (const auto& room : rooms)
        a.push_back(json::object{{"id", room.id}, {"name", room.name}, {"private", false}});
    o["rooms"] = std::move(a);
    // One owner flag covers the whole list, not each room.
    o["owner"] = owner;
    return json::serialize(o);
}

std::string presence_event(const std::vector<MemberInfo>& members,
                           const std::vector<AccountInfo>& accounts) {
    json::object o = tagged("presence");
    json::array m;
    for (const auto& member : members)
        m.push_back(json::object{{"id", member.id},
                                 {"name", member.name},
                                 {"voice", optional_value(member.voice)},
                                 {"muted", member.muted}});
    json::array a;
    for (const auto& account : accounts)
        a.push_back(json::object{{"id", account.id}, {"name", account.name}});
    o["members"] = std::move(m);
    o["accounts"] = std::move(a);
    return json::serialize(o);
}

std::string history_event(std::uint64_t room, std::span<const StoredLine* const> lines) {
    json::object o = tagged("history");
    o["room"] = room;
    o["lines"] = line_array(lines);
    // Reactions are always sent as an empty object.
    o["reactions"] = json::object{};
    return json::serialize(o);
}

std::string older_event(std::uint64_t room, std::int64_t before,
                        std::span<const StoredLine* const> lines) {
    json::object o = tagged("older");
    o["room"] = room;
    // Echoes the `before` the page was read under alongside the lines.
    o["before"] = before;
    o["lines"] = line_array(lines);
    o["reactions"] = json::object{};
    return json::serialize(o);
}

std::string posted_event(std::uint64_t room, const std::string& nonce, const StoredLine& line) {
    json::object o = tagged("posted");
    o["room"] = room;
    // The client's nonce comes back with the stored line.
    o["nonce"] = nonce;
    o["line"] = line_object(line);
    return json::serialize(o);
}

std::string post_failed_event(std::uint64_t room, const std::string& nonce,
                              const std::string& message) {
    json::object o = tagged("post_failed");
    o["room"] = room;
    o["nonce"] = nonce;
    o["message"] = message;
    return json::serialize(o);
}

std::string line_event(const StoredLine& line) {
    json::object o = tagged("line");
    o["line"] = line_object(line);
    return json::serialize(o);
}

std::string message_source_event(const StoredLine& line) {
    json::object o = tagged("message_source");
    o["line"] = line_object(line);
    return json::serialize(o);
}

std::string voice_state_event(std::optional<std::uint64_t> room) {
    json::object o = tagged("voice_state");
    o["room"] = optional_value(room);
    return json::serialize(o);
}

std::string error_event(const std::string& message) {
    json::object o = tagged("error");
    o["message"] = message;
    return json::serialize(o);
}

std::string search_results_event(std::uint64_t room, std::uint64_t request,
                                 std::span<const StoredLine* const> lines) {
    json::object o = tagged("search_results");
    o["room"] = room;
    // The request number is echoed unchanged next to the results.
    o["request"] = request;
    o["lines"] = line_array(lines);
    return json::serialize(o);
}

json::object game_object(const quorin::Game& game) {
    json::object o;
    // Always two entries, each a user id or null; seat 0 held by user 7 with seat 1 free gives
    // [7,null].
    o["seats"] = json::array{optional_value(game.seats[0]), optional_value(game.seats[1])};
    json::array board;
    for (const auto& row : game.board) {
        json::array cells;
        // Cells go out as plain numbers, one array per row.
        for (std::uint8_t cell : row) cells.push_back(cell);
        board.push_back(std::move(cells));
    }
    o["board"] = std::move(board);
    o["turn"] = game.turn;
    o["winner"] = optional_value(game.winner);
    o["draw"] = game.draw;
    o["again"] = json::array{game.again[0], game.again[1]};
    return o;
}

std::string game_event(const quorin::Game& game) {
    json::object o = tagged("game");
    o["game"] = game_object(game);
    return json::serialize(o);
}

}  // namespace devserver
