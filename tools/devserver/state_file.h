// The server's durable state: an append-only journal of accounts and
// messages, one compact JSON record per line. Each append is synced before
// the caller answers the client, so an acknowledged post survives a kill.
// A torn last line (a crash mid-append) was never acknowledged and is cut off
// on the next start; any other damage refuses the start and leaves the file
// as it is.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <quorin/protocol.h>
#include <quorin/result.h>

namespace devserver {

struct StoredAccount {
    std::uint64_t id = 0;
    std::string name;
    std::string salt;  // hex
    std::string hash;  // hex, PBKDF2-HMAC-SHA256 of the password
    std::uint32_t iterations = 0;
};

struct StoredLine {
    std::int64_t id = 0;
    std::uint64_t room = 0;
    std::uint64_t user = 0;
    std::string name;
    std::string body;
    std::int64_t time = 0;
    std::optional<std::int64_t> reply_to;
    std::string nonce;
    std::uint64_t revision = 0;  // raised by every edit and by the deletion
    bool deleted = false;        // a deleted line keeps no text
};

// A later change of a stored line: an edit (body present) or a deletion.
struct StoredChange {
    std::int64_t id = 0;
    std::uint64_t revision = 0;
    std::optional<std::string> body;
};

// One user's reaction put on (active) or taken back.
struct StoredReaction {
    std::int64_t id = 0;
    std::uint64_t user = 0;
    std::string emoji;
    bool active = false;
};

// message id -> emoji -> the users who gave it
using ReactionUsers = std::map<std::int64_t, std::map<std::string, std::set<std::uint64_t>>>;

// A channel made or renamed by the owner; a later record of the same id
// replaces the earlier one.
struct StoredChannel {
    std::uint64_t id = 0;
    std::string name;
    bool private_ = false;
};

// The owner opened (allow) or closed a closed channel for one member.
struct StoredAccess {
    std::uint64_t room = 0;
    std::uint64_t user = 0;
    bool allow = false;
};

struct LoadedState {
    std::vector<StoredAccount> accounts;  // ids ascending
    std::vector<StoredLine> lines;        // ids ascending, changes applied
    quorin::Game game;                    // the table as last written
    ReactionUsers reactions;
    std::vector<StoredChannel> channels;  // in the order written
    std::vector<StoredAccess> access;     // in the order written
};

// Largest state file read at start; a bigger one is refused, not truncated.
inline constexpr std::uint64_t max_state_file_bytes = 1ull << 30;

// One journal line without its line feed, and the reverse (for tests too).
std::string encode_record(const StoredAccount& account);
std::string encode_record(const StoredLine& line);
std::string encode_record(const quorin::Game& game);
std::string encode_record(const StoredChange& change);
std::string encode_record(const StoredReaction& reaction);
std::string encode_record(const StoredChannel& channel);
std::string encode_record(const StoredAccess& access);

class StateFile {
public:
    // Opens (creating when missing) and locks the file, reads what it holds.
    static quorin::Result<StateFile> open(const std::string& path, LoadedState& loaded,
                                          std::uint64_t max_bytes = max_state_file_bytes);

    StateFile(StateFile&& other) noexcept;
    StateFile& operator=(StateFile&&) = delete;
    StateFile(const StateFile&) = delete;
    ~StateFile();

    // Appends one record (any of those encode_record writes) and syncs it;
    // on failure the file is left as before. Of the table, the last one
    // written counts.
    template <class Record>
    quorin::Status append(const Record& record) {
        return append_record(encode_record(record) + "\n");
    }

private:
    StateFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    quorin::Status append_record(const std::string& record);

    int fd_ = -1;
    std::uint64_t size_ = 0;  // end of the last complete record
};

}  // namespace devserver
