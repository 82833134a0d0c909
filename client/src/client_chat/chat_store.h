// The per-account local store: drafts, reply targets, the last open room
// and the outbox, kept in one SQLite file per server URL, account id and
// login name, with an in-memory mirror the window draws from every frame.
//
// Used on the window thread only. The mirror changes only after the write
// (or the transaction's COMMIT) that backs it succeeded; the one exception
// is the draft text, which the composer edits in place.
#pragma once

#include "client_chat/sqlite.h"

#include <quorin/result.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quorin {

inline constexpr const char* kStoreOpenFailedText =
    "Не удалось открыть локальные черновики и очередь сообщений.";
inline constexpr const char* kStoreWriteFailedText =
    "Не удалось сохранить переписку на этом устройстве. Проверь свободное место и доступ к папке "
    "настроек.";

// A writer waits this long for another connection's lock before failing.
inline constexpr std::chrono::milliseconds kStoreBusyTimeout{500};

using SteadyTime = std::chrono::steady_clock::time_point;
// Monotonic time used for pacing the pump and for the in-flight marks;
// tests put a clock of their own here.
using SteadyClock = std::function<SteadyTime()>;

// One message sent from the composer and not yet confirmed by the server.
struct OutboxEntry {
    std::optional<std::int64_t> reply_to;
    std::string nonce;  // 32 lower-case hex digits, made by the database
    std::string body;   // normalised text
    std::optional<std::string> error;  // the server's refusal; never resent on its own
    std::uint64_t room = 0;
    bool attempted = false;  // written before the first hand-over

    bool operator==(const OutboxEntry&) const = default;
};

// Default-constructed, this is the empty store: no connection, nothing
// loaded, and every write answers with kStoreWriteFailedText.
struct ChatStore {
    std::optional<sqlite::Connection> connection;
    std::map<std::uint64_t, std::string> drafts;          // room -> text as typed
    std::map<std::uint64_t, std::int64_t> draft_replies;  // room -> message id
    std::optional<std::uint64_t> navigation;              // last room, as loaded
    std::vector<OutboxEntry> outbox;                      // file row order
    std::unordered_map<std::string, SteadyTime> in_flight;  // nonce -> hand-over
    std::optional<SteadyTime> last_pump;
    SteadyClock clock = [] { return std::chrono::steady_clock::now(); };
};

// The file's name inside the "chat" folder: lower-case hex SHA-256 of the
// server URL, NUL, the decimal account id, NUL, the login name; then
// ".sqlite3".
std::string chat_store_file_name(std::string_view server_url, std::uint64_t account_id,
                                 std::string_view login_name);

// Opens (creating as needed) and loads the store of one account under
// `connection_folder`/"chat". Fails with kStoreOpenFailedText; on failure
// nothing stays open. `clock` replaces the steady clock when given.
Result<ChatStore> open_chat_store(const std::filesystem::path& connection_folder,
                                  std::string_view server_url, std::uint64_t account_id,
                                  std::string_view login_name, SteadyClock clock = {});

// Writes the room's draft as held in `drafts`: a non-empty text is stored
// (upsert), an empty or missing one deletes the row. The in-memory text
// stays as typed whatever happens.
Status save_draft(ChatStore& store, std::uint64_t room);

// With a target, stores it as the room's reply target; without one,
// removes it. Memory follows only a successful write.
Status set_reply_target(ChatStore& store, std::uint64_t room, std::optional<std::int64_t> target);

// Records the room whose history was shown last. Memory is not touched.
Status save_navigation(ChatStore& store, std::uint64_t room);

}  // namespace quorin
