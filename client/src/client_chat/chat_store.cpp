/*
 * Opens one account's local chat database and keeps the ChatStore mirror in step with it.
 * open_chat_store makes a private file under the chat folder, opens it with SQLite, runs the
 * schema batch, then fills drafts, outbox, navigation and draft_replies through for_each_row, and
 * fails as a whole if any read fails. The store_sql helpers bind parameters in order and wrap
 * transactions for the writes here and in the outbox code. Each write first checks that a
 * connection exists, and every SQLite failure becomes the same write error text.
 */
#include "client_chat/chat_store.h"

#include "client_chat/store_sql.h"
#include "platform/files.h"
#include "platform/owned_fd.h"

#include <quorin/text.h>

#include <sqlite3.h>

#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace quorin {

namespace {

// SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                           SQLITE_OPEN_NOMUTEX;
static_assert(kOpenFlags == 0x8046);

// The table declarations are part of the file format: keep every byte.
const std::string kSchema =
    "PRAGMA journal_mode=WAL;\n"
    "            PRAGMA foreign_keys=ON;\n"
    "            CREATE TABLE IF NOT EXISTS draft_replies(room INTEGER PRIMARY KEY,target INTEGER NOT NULL);\n"
    "            CREATE TABLE IF NOT EXISTS drafts(room INTEGER PRIMARY KEY, body TEXT NOT NULL);\n"
    "            CREATE TABLE IF NOT EXISTS navigation(singleton INTEGER PRIMARY KEY CHECK(singleton=1),room INTEGER NOT NULL);\n"
    "            CREATE TABLE IF NOT EXISTS outbox(nonce TEXT NOT NULL UNIQUE, room INTEGER NOT NULL,\n"
    "                body TEXT NOT NULL, error TEXT, attempted INTEGER NOT NULL DEFAULT 0);\n"
    "            CREATE TABLE IF NOT EXISTS outbox_replies(nonce TEXT PRIMARY KEY REFERENCES outbox(nonce) ON DELETE CASCADE,target INTEGER NOT NULL);";

const std::string kLoadDrafts = "SELECT room,body FROM drafts";
// The LEFT JOIN leaves target NULL for an entry without a reply, which load_outbox reads as an
// absent reply_to; ordering by rowid gives the row order the outbox vector keeps.
const std::string kLoadOutbox =
    "SELECT o.nonce,o.room,o.body,o.error,o.attempted,r.target FROM outbox o LEFT JOIN "
    "outbox_replies r ON r.nonce=o.nonce ORDER BY o.rowid";
// The outer SELECT yields exactly one row even when the navigation table is empty, giving NULL
// then, so load_navigation can tell an empty table from a query that returned nothing.
const std::string kLoadNavigation = "SELECT (SELECT room FROM navigation WHERE singleton=1)";
const std::string kLoadDraftReplies = "SELECT room,target FROM draft_replies";

// Upsert keyed on room: saving a room that already has a draft replaces its body instead of
// failing on the primary key.
const std::string kUpsertDraft =
    "INSERT INTO drafts(room,body) VALUES(?1,?2)\n"
    "                ON CONFLICT(room) DO UPDATE SET body=excluded.body";
const std::string kDeleteDraft = "DELETE FROM drafts WHERE room=?1";
const std::string kUpsertReplyTarget =
    "INSERT INTO draft_replies(room,target) VALUES(?1,?2) ON CONFLICT(room) DO UPDATE SET "
    "target=excluded.target";
const std::string kDeleteReplyTarget = "DELETE FROM draft_replies WHERE room=?1";
// The WHERE on the update skips the write when the stored room already equals the new one, so
// saving the same room again changes no row.
const std::string kUpsertNavigation =
    "INSERT INTO navigation(singleton,room) VALUES(1,?1)\n"
    "             ON CONFLICT(singleton) DO UPDATE SET room=excluded.room WHERE room!=excluded.room";

// Every open failure maps to the one user-facing text; the SQLite error behind it is dropped.
Error open_failed() { return Error{kStoreOpenFailedText}; }
Error write_failed() { return Error{kStoreWriteFailedText}; }

// Creates the file as 0600 before SQLite sees it; SQLite gives its WAL and
// shared-memory files the same mode. The file is ours, so a link at its name
// is refused; a FIFO or device there would hang SQLite's first read, so only
// a regular file passes (the open itself cannot block).
bool make_private_file(const std::filesystem::path& file) {
    // O_NOFOLLOW refuses a symbolic link at the final name, and O_NONBLOCK keeps the open itself
    // from waiting on a FIFO; the 0600 mode applies only when O_CREAT makes a new file, so an
    // existing file keeps its mode.
    OwnedFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
    if (!fd) return false;
    struct stat info {};
    // A FIFO or device node that opened successfully is still refused here, since only a regular
    // file passes S_ISREG.
    return ::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode);
}

// SQLite integers are signed 64-bit, so a negative stored room id is refused rather than wrapped
// to a huge unsigned value; bind_params refuses ids above INT64_MAX on the way in, so ids keep the
// same value in both directions.
Result<std::uint64_t> column_unsigned(const sqlite::Statement& row, int column) {
    auto value = row.column_integer(column);
    if (!value) return value.error();
    if (*value < 0) return Error{"negative value in an unsigned column"};
    return static_cast<std::uint64_t>(*value);
}

Result<std::optional<std::string>> column_optional_text(const sqlite::Statement& row, int column) {
    // Checking the storage class first turns a NULL column into an absent value, which stays
    // distinct from an empty string.
    if (row.column_class(column) == sqlite::StorageClass::null) return std::optional<std::string>{};
    auto text = row.column_text(column);
    if (!text) return text.error();
    return std::optional<std::string>(std::move(*text));
}

Result<std::optional<std::int64_t>> column_optional_integer(const sqlite::Statement& row,
                                                            int column) {
    if (row.column_class(column) == sqlite::StorageClass::null) return std::optional<std::int64_t>{};
    auto value = row.column_integer(column);
    if (!value) return value.error();
    return std::optional<std::int64_t>(*value);
}

// Runs a query without parameters and hands each row to `map`.
template <class Map>
Status for_each_row(sqlite::Connection& connection, const std::string& sql, Map map) {
    // The statement is prepared on each call, and the loop stops at the first failing step or
    // mapping, returning that error.
    auto statement = connection.prepare(sql);
    if (!statement) return statement.error();
    for (;;) {
        auto stepped = statement->step();
        if (!stepped) return stepped.error();
        // A step result of false means the rows are exhausted, which ends the loop with success;
        // an empty result calls map zero times.
        if (!*stepped) return {};
        if (Status mapped = map(*statement); !mapped) return mapped;
    }
}

Status load_drafts(ChatStore& store) {
    return for_each_row(*store.connection, kLoadDrafts, [&](const sqlite::Statement& row) -> Status {
        auto room = column_unsigned(row, 0);
        if (!room) return room.error();
        auto body = row.column_text(1);
        if (!body) return body.error();
        store.drafts[*room] = std::move(*body);
        return {};
    });
}

Status load_outbox(ChatStore& store) {
    return for_each_row(*store.connection, kLoadOutbox, [&](const sqlite::Statement& row) -> Status {
        // Every column is read before any field is moved in, and the entry is pushed only at the
        // end, so a failing column leaves no half-filled entry in the outbox.
        OutboxEntry entry;
        auto nonce = row.column_text(0);
        if (!nonce) return nonce.error();
        auto room = column_unsigned(row, 1);
        if (!room) return room.error();
        auto body = row.column_text(2);
        if (!body) return body.error();
        auto error = column_optional_text(row, 3);
        if (!error) return error.error();
        auto attempted = row.column_integer(4);
        if (!attempted) return attempted.error();
        auto reply_to = column_optional_integer(row, 5);
        if (!reply_to) return reply_to.error();
        entry.nonce = std::move(*nonce);
        entry.room = *room;
        entry.body = std::move(*body);
        entry.error = std::move(*error);
        // Any non-zero stored value counts as attempted, so both 1 and 2 load as true.
        entry.attempted = *attempted != 0;
        entry.reply_to = *reply_to;
        store.outbox.push_back(std::move(entry));
        return {};
    });
}

Status load_navigation(ChatStore& store) {
    int rows = 0;
    Status loaded =
        for_each_row(*store.connection, kLoadNavigation, [&](const sqlite::Statement& row) -> Status {
            // Rows are counted so that a result other than the one row the scalar subquery should
            // give can be detected after the loop.
            ++rows;
            if (row.column_class(0) == sqlite::StorageClass::null) {
                store.navigation.reset();
                return {};
            }
            auto room = column_unsigned(row, 0);
            if (!room) return room.error();
            store.navigation = *room;
            return {};
        });
    if (!loaded) return loaded;
    // Zero rows or several rows mean the query did not behave as expected, and opening fails as a
    // whole.
    if (rows != 1) return Error{"navigation query gave no single row"};
    return {};
}

Status load_draft_replies(ChatStore& store) {
    return for_each_row(*store.connection, kLoadDraftReplies,
                        [&](const sqlite::Statement& row) -> Status {
                            auto room = column_unsigned(row, 0);
                            if (!room) return room.error();
                            auto target = row.column_integer(1);
                            if (!target) return target.error();
                            // Reply targets are signed message ids and are kept as read, without
                            // the non-negative check that rooms get.
                            store.draft_replies[*room] = *target;
                            return {};
                        });
}

}  // namespace

// ---- statement helpers ----

namespace store_sql {

// Parameters are bound by position starting at 1, matching ?1, ?2 in the order given; a failing
// bind returns at once and leaves the later parameters unbound.
Status bind_params(sqlite::Statement& statement, std::initializer_list<Param> params) {
    int index = 1;
    for (const Param& param : params) {
        Status bound;
        if (const auto* room = std::get_if<RoomId>(&param)) {
            // For example, a RoomId of 2^63 is refused instead of being cast to a negative integer
            // that column_unsigned would later reject.
            if (room->value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return Error{"room id above the signed 64-bit range"};
            }
            bound = statement.bind_integer(index, static_cast<std::int64_t>(room->value));
        } else if (const auto* integer = std::get_if<std::int64_t>(&param)) {
            bound = statement.bind_integer(index, *integer);
        } else if (const auto* text = std::get_if<std::string_view>(&param)) {
            bound = statement.bind_text(index, *text);
        } else {
            // The remaining alternative binds SQL NULL, which mark_post_failed uses to clear an
            // error.
            bound = statement.bind_null(index);
        }
        if (!bound) return bound;
        ++index;
    }
    return {};
}

Status execute(sqlite::Connection& connection, const std::string& sql,
               std::initializer_list<Param> params) {
    auto statement = connection.prepare(sql);
    if (!statement) return statement.error();
    if (Status bound = bind_params(*statement, params); !bound) return bound;
    return statement->execute_done();
}

Status begin_transaction(sqlite::Connection& connection) {
    // DEFERRED takes no database lock until the first statement reads or writes, so any waiting
    // under the busy timeout happens at that statement rather than at BEGIN.
    return connection.execute_batch("BEGIN DEFERRED");
}

Status commit_transaction(sqlite::Connection& connection) {
    Status committed = connection.execute_batch("COMMIT");
    // A failed COMMIT can leave the transaction open; rolling back returns the connection to
    // autocommit, so the next BEGIN does not fail inside a transaction that is still open.
    if (!committed) rollback_transaction(connection);
    return committed;
}

void rollback_transaction(sqlite::Connection& connection) {
    // Some errors end the transaction on their own; then there is nothing to undo.
    if (!connection.in_autocommit()) (void)connection.execute_batch("ROLLBACK");
}

}  // namespace store_sql

// ---- opening ----

std::string chat_store_file_name(std::string_view server_url, std::uint64_t account_id,
                                 std::string_view login_name) {
    // The NUL separators keep the fields from running together: URL "a" with login "bc" gives
    // "a\01\0bc", while URL "ab" with login "c" gives "ab\01\0c", so the two accounts get
    // different files.
    std::string identity;
    identity.append(server_url);
    identity.push_back('\0');
    identity.append(std::to_string(account_id));
    identity.push_back('\0');
    identity.append(login_name);
    return sha256_hex(identity) + ".sqlite3";
}

Result<ChatStore> open_chat_store(const std::filesystem::path& connection_folder,
                                  std::string_view server_url, std::uint64_t account_id,
                                  std::string_view login_name, SteadyClock clock) {
    // The error_code overload reports a failure to make the path absolute without throwing.
    std::error_code failed;
    // Absolute, so a folder that begins with "file:" is never taken for a URI.
    std::filesystem::path folder = std::filesystem::absolute(connection_folder, failed) / "chat";
    // An empty connection_folder is refused outright, as is any failure of absolute().
    if (failed || connection_folder.empty()) return open_failed();
    if (!create_private_dirs(folder)) return open_failed();
    std::filesystem::path file = folder / chat_store_file_name(server_url, account_id, login_name);
    const std::string& path = file.native();
    // SQLite takes the name as a UTF-8 C string, so an embedded NUL would cut it short and invalid
    // UTF-8 could not be passed on faithfully.
    if (path.find('\0') != std::string::npos || !is_valid_utf8(path)) return open_failed();
    // The file must exist with its private mode before SQLite opens it, so SQLite never creates it
    // with a default mode.
    if (!make_private_file(file)) return open_failed();

    auto connection = sqlite::Connection::open(path, kOpenFlags);
    if (!connection) return open_failed();
    if (!connection->set_busy_timeout(static_cast<int>(kStoreBusyTimeout.count()))) {
        return open_failed();
    }
    // The batch runs on every open; IF NOT EXISTS makes it harmless on an existing file, and it
    // turns on foreign keys for this connection, which the ON DELETE CASCADE of outbox_replies
    // needs.
    if (!connection->execute_batch(kSchema)) return open_failed();

    ChatStore store;
    store.connection.emplace(std::move(*connection));
    // An empty std::function means no clock was passed, so the store keeps its default steady
    // clock.
    if (clock) store.clock = std::move(clock);
    // Short-circuit evaluation stops at the first failing load, so the later tables are not read.
    if (!load_drafts(store) || !load_outbox(store) || !load_navigation(store) ||
        !load_draft_replies(store)) {
        return open_failed();  // the store and its connection are dropped here
    }
    return store;
}

// ---- drafts, reply targets, last room ----

Status save_draft(ChatStore& store, std::uint64_t room) {
    if (!store.connection) return write_failed();
    auto found = store.drafts.find(room);
    Status written;
    // An empty text deletes the row rather than storing "", so with drafts[7] == "" the row for
    // room 7 is removed, just as when room 7 has no entry in drafts at all.
    if (found != store.drafts.end() && !found->second.empty()) {
        written = store_sql::execute(*store.connection, kUpsertDraft,
                                     {store_sql::RoomId{room}, std::string_view(found->second)});
    } else {
        written = store_sql::execute(*store.connection, kDeleteDraft, {store_sql::RoomId{room}});
    }
    if (!written) return write_failed();
    return {};
}

Status set_reply_target(ChatStore& store, std::uint64_t room, std::optional<std::int64_t> target) {
    if (!store.connection) return write_failed();
    if (target) {
        if (!store_sql::execute(*store.connection, kUpsertReplyTarget,
                                {store_sql::RoomId{room}, *target})) {
            return write_failed();
        }
        // The mirror is updated only after the SQL write succeeded, so a failed write leaves
        // draft_replies as it was.
        store.draft_replies[room] = *target;
    } else {
        if (!store_sql::execute(*store.connection, kDeleteReplyTarget, {store_sql::RoomId{room}})) {
            return write_failed();
        }
        store.draft_replies.erase(room);
    }
    return {};
}

Status save_navigation(ChatStore& store, std::uint64_t room) {
    if (!store.connection) return write_failed();
    // The navigation field in memory keeps the value loaded at open; only the file learns the new
    // room.
    if (!store_sql::execute(*store.connection, kUpsertNavigation, {store_sql::RoomId{room}})) {
        return write_failed();
    }
    return {};
}

}  // namespace quorin
