// The chat itself, without the network: accounts, channels, messages and
// who is present. Single-threaded; the network layer feeds it what each
// connection says and delivers what it answers through a PeerLink.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "events.h"
#include "state_file.h"

namespace devserver {

// What the hub needs of the network.
class PeerLink {
public:
    virtual ~PeerLink() = default;
    virtual void send(std::uint64_t peer, std::string text) = 0;
    // One binary message (a relayed voice frame).
    virtual void send_binary(std::uint64_t peer, std::string bytes) = 0;
    // Closes the connection once everything sent before has gone out.
    virtual void end(std::uint64_t peer) = 0;
    // The peer's sign-in is answered: what it sent after may be read again.
    virtual void resume(std::uint64_t) {}
};

// Where passwords are hashed. PBKDF2 at 100,000 rounds takes tens of
// milliseconds, which the one network thread must not spend.
class PasswordHasher {
public:
    enum class Kind { sign_in, registration };
    // The hex hash ("" when hashing failed), or none when the job was put
    // out of the queue to make room for another client's.
    using Done = std::function<void(std::optional<std::string>)>;
    virtual ~PasswordHasher() = default;
    // Hashes later and calls `done` on the hub's thread; false, without
    // calling it, when too many of this kind already wait. `client` (the
    // peer's address) is what the room is shared by.
    virtual bool submit(Kind kind, std::string client, std::string password, std::string salt_hex,
                        std::uint32_t iterations, Done done) = 0;
};

struct HubSettings {
    std::vector<std::string> channels;  // channel ids are 1, 2, … in this order
    std::uint32_t password_iterations = 100000;
    std::function<std::int64_t()> now;  // Unix seconds; the system clock when empty
    // Hashes in the caller's thread when null.
    PasswordHasher* hasher = nullptr;
};

// The client treats a page of 100 lines or more as "there may be older ones".
inline constexpr std::size_t history_page = 100;
inline constexpr std::size_t max_nonce_bytes = 128;
// The two voice rooms are 0 and 1.
inline constexpr std::uint64_t voice_room_count = 2;
// What a client sends: the room's low byte and 320 samples; what it gets:
// the speaker's id first.
inline constexpr std::size_t voice_frame_bytes = 641;
inline constexpr std::size_t relayed_voice_frame_bytes = 649;

class ChatHub {
public:
    // `state` may be null (memory only); `loaded` is what it held at start.
    ChatHub(HubSettings settings, PeerLink& link, StateFile* state, LoadedState loaded);

    // `address` is the peer's network address.
    void on_open(std::uint64_t peer, std::string address = {});
    void on_text(std::uint64_t peer, std::string_view text);
    // A voice frame from a member of a voice room goes to the other members
    // of that room; anything else binary is dropped.
    void on_binary(std::uint64_t peer, std::span<const std::uint8_t> bytes);
    void on_close(std::uint64_t peer);
    // The peer's sign-in is being hashed: the network layer holds back what
    // it sends next until PeerLink::resume, so it is heard in order.
    bool waiting(std::uint64_t peer) const;

private:
    struct Peer {
        std::optional<std::uint64_t> account;
        bool refused = false;  // told to go; what it still says is ignored
        bool hashing = false;  // its auth waits for the password's hash
        std::string address;
    };
    struct Presence {
        unsigned connections = 0;
        std::optional<std::uint64_t> voice;
        bool muted = false;
    };

    void handle_auth(std::uint64_t peer, const boost::json::object& command);
    // Runs `then` with the hash once it is made, unless the peer has gone.
    void hash_then(std::uint64_t peer, PasswordHasher::Kind kind, std::string password,
                   std::string salt_hex, std::uint32_t iterations,
                   std::function<void(std::string)> then);
    void finish_registration(std::uint64_t peer, StoredAccount account);
    // Welcome, channels, presence and the table for a signed-in peer.
    void admit(std::uint64_t peer, std::uint64_t account);
    void handle_post(std::uint64_t peer, std::uint64_t account,
                     const boost::json::object& command);
    void handle_change(std::uint64_t peer, std::uint64_t account, bool edit,
                       const boost::json::object& command);
    void handle_reaction(std::uint64_t peer, std::uint64_t account, const boost::json::object& command);
    void handle_signed_in(std::uint64_t peer, std::uint64_t account, std::string_view op,
                          const boost::json::object& command);
    // "search" and the table's commands; false for any other op.
    bool handle_search_or_game(std::uint64_t peer, std::uint64_t account, std::string_view op,
                               const boost::json::object& command);
    void handle_search(std::uint64_t peer, const boost::json::object& command);
    void refuse(std::uint64_t peer, const std::string& message);
    void broadcast(const std::string& text);
    void send_to_account(std::uint64_t account, const std::string& text);
    std::string presence_text() const;
    std::vector<const StoredLine*> page(std::uint64_t room, std::int64_t before) const;
    const StoredLine* find_line(std::uint64_t room, std::int64_t id) const;
    StoredLine* find_line(std::uint64_t room, std::int64_t id);
    const StoredAccount* find_account(std::uint64_t id) const;
    void handle_channel_command(std::uint64_t peer, std::uint64_t account, std::string_view op,
                                const boost::json::object& command);
    bool is_owner(std::uint64_t account) const;
    // Open channels, and closed ones for the owner and the members let in.
    bool can_see(std::uint64_t account, std::uint64_t room) const;
    std::string channels_text(std::uint64_t account) const;
    // Every signed-in connection gets its own list again.
    void send_channel_lists();
    ChannelInfo* find_channel(std::uint64_t room);
    std::int64_t now() const;

    HubSettings settings_;
    PeerLink& link_;
    StateFile* state_;
    std::vector<ChannelInfo> channels_;                     // server order
    std::map<std::uint64_t, std::set<std::uint64_t>> allowed_;  // closed channel -> members let in
    std::vector<StoredAccount> accounts_;                 // ids ascending
    std::map<std::string, std::uint64_t> account_by_key_;  // lower-cased name -> id
    std::vector<StoredLine> lines_;                       // ids ascending
    ReactionUsers reactions_;
    std::map<std::uint64_t, std::vector<std::size_t>> room_lines_;
    std::map<std::pair<std::uint64_t, std::string>, std::size_t> nonces_;
    std::map<std::uint64_t, Peer> peers_;
    std::map<std::uint64_t, Presence> present_;
    quorin::Game game_;
};

// A search answers with at most this many lines, newest first.
inline constexpr std::size_t search_page = 50;
inline constexpr std::size_t search_query_min = 3;
inline constexpr std::size_t search_query_max = 96;

// A client's report is logged at most this long: its texts are the client's
// and may fill a whole 2 MiB message.
inline constexpr std::size_t logged_report_bytes = 2048;
// `text` cut to at most `max_bytes` (on a character boundary) with its full
// length noted after it.
std::string cut_for_log(std::string text, std::size_t max_bytes);

// PBKDF2-HMAC-SHA256 of the password, lower-case hex.
std::string hash_password(std::string_view password, std::string_view salt_hex,
                          std::uint32_t iterations);

}  // namespace devserver
