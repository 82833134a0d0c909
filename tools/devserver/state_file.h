// The server's durable state: an append-only journal of accounts and
// messages, one compact JSON record per line. Each append is synced before
// the caller answers the client, so an acknowledged post survives a kill.
// A torn last line (a crash mid-append) was never acknowledged and is cut off
// on the next start; any other damage refuses the start and leaves the file
// as it is.
#pragma once

#include <cstdint>
#include <optional>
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
};

struct LoadedState {
    std::vector<StoredAccount> accounts;  // ids ascending
    std::vector<StoredLine> lines;        // ids ascending
    quorin::Game game;                    // the table as last written
};

// Largest state file read at start; a bigger one is refused, not truncated.
inline constexpr std::uint64_t max_state_file_bytes = 1ull << 30;

class StateFile {
public:
    // Opens (creating when missing) and locks the file, reads what it holds.
    static quorin::Result<StateFile> open(const std::string& path, LoadedState& loaded,
                                          std::uint64_t max_bytes = max_state_file_bytes);

    StateFile(StateFile&& other) noexcept;
    StateFile& operator=(StateFile&&) = delete;
    StateFile(const StateFile&) = delete;
    ~StateFile();

    // Appends one record and syncs it; on failure the file is left as before.
    quorin::Status append(const StoredAccount& account);
    quorin::Status append(const StoredLine& line);
    // The whole table after a change; the last one written counts.
    quorin::Status append(const quorin::Game& game);

private:
    StateFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    quorin::Status append_record(const std::string& record);

    int fd_ = -1;
    std::uint64_t size_ = 0;  // end of the last complete record
};

// One journal line without its line feed, and the reverse (for tests too).
std::string encode_record(const StoredAccount& account);
std::string encode_record(const StoredLine& line);
std::string encode_record(const quorin::Game& game);

}  // namespace devserver
