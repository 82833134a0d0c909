/*
 * Wraps SQLite handles in move-only owners. A Connection owns the database handle and a cache of
 * prepared statements keyed by their SQL text; prepare lends a cached statement out by setting its
 * heap-held "lent" flag, and the Statement hands it back on release by resetting it and clearing
 * its bindings instead of finalising it. A statement prepared while its cached twin is still lent
 * is owned by the Statement alone and finalised on release. Column reads check the index and
 * storage class before asking SQLite, and every SQLite failure becomes an Error built by error_of.
 */
#include "client_chat/sqlite.h"

#include <quorin/text.h>

#include <sqlite3.h>

#include <utility>

namespace quorin::sqlite {

namespace {

// Builds "what: SQLite's message", for example "bind: ..."; with a null handle, as when open
// produced none, only the prefix is kept.
Error error_of(sqlite3* db, const char* what) {
    std::string text = what;
    if (db != nullptr) {
        text += ": ";
        text += sqlite3_errmsg(db);
    }
    return Error{std::move(text)};
}

}  // namespace

// ---- Statement ----

Statement::Statement(sqlite3_stmt* stmt, bool* lease, bool owned)
    : stmt_(stmt), lease_(lease), owned_(owned) {}

// The moved-from statement is left with a null handle, so its destructor and release do nothing.
Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      lease_(std::exchange(other.lease_, nullptr)),
      owned_(std::exchange(other.owned_, false)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        // The current statement is handed back or finalised first, so a lent cached statement is
        // freed for reuse before this one takes over the other's.
        release();
        stmt_ = std::exchange(other.stmt_, nullptr);
        lease_ = std::exchange(other.lease_, nullptr);
        owned_ = std::exchange(other.owned_, false);
    }
    return *this;
}

Statement::~Statement() { release(); }

// A cached statement goes back to the cache: the reset ends any unfinished step, the cleared
// bindings keep old parameters out of the next use, and the cleared flag lets the next prepare of
// the same text reuse it. An owned statement is finalised instead.
void Statement::release() {
    if (stmt_ == nullptr) return;
    if (owned_) {
        sqlite3_finalize(stmt_);
    } else {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
        if (lease_ != nullptr) *lease_ = false;
    }
    stmt_ = nullptr;
    lease_ = nullptr;
    owned_ = false;
}

Status Statement::bind_integer(int index, std::int64_t value) {
    if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) {
        return error_of(sqlite3_db_handle(stmt_), "bind");
    }
    return {};
}

Status Statement::bind_text(int index, std::string_view value) {
    if (!is_valid_utf8(value)) return Error{"bind: text is not valid UTF-8"};
    // An empty view may carry a null pointer, which SQLite would store as NULL.
    const char* data = value.empty() ? "" : value.data();
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the view only has to live through this
    // call.
    if (sqlite3_bind_text64(stmt_, index, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8) !=
        SQLITE_OK) {
        return error_of(sqlite3_db_handle(stmt_), "bind");
    }
    return {};
}

Status Statement::bind_null(int index) {
    if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) {
        return error_of(sqlite3_db_handle(stmt_), "bind");
    }
    return {};
}

Result<bool> Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return error_of(sqlite3_db_handle(stmt_), "step");
}

Status Statement::execute_done() {
    auto stepped = step();
    if (!stepped) return stepped.error();
    // A row here means the text was a query; for a statement run only for its effect, that counts
    // as a failure.
    if (*stepped) return Error{"step: statement produced a row"};
    return {};
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

StorageClass Statement::column_class(int column) const {
    switch (sqlite3_column_type(stmt_, column)) {
        case SQLITE_INTEGER: return StorageClass::integer;
        case SQLITE_FLOAT: return StorageClass::real;
        case SQLITE_TEXT: return StorageClass::text;
        case SQLITE_BLOB: return StorageClass::blob;
        default: return StorageClass::null;
    }
}

Result<std::int64_t> Statement::column_integer(int column) const {
    // The index is checked against the current column count before SQLite is asked about the
    // column.
    if (column < 0 || column >= column_count()) return Error{"column out of range"};
    if (column_class(column) != StorageClass::integer) return Error{"column is not an integer"};
    return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, column));
}

Result<std::string> Statement::column_text(int column) const {
    if (column < 0 || column >= column_count()) return Error{"column out of range"};
    if (column_class(column) != StorageClass::text) return Error{"column is not text"};
    // Read the bytes before their length, as SQLite asks.
    const auto* data = sqlite3_column_text(stmt_, column);
    int size = sqlite3_column_bytes(stmt_, column);
    // A null pointer with a non-zero length means SQLite could not give the text; null with length
    // zero yields an empty string.
    if (data == nullptr && size != 0) return error_of(sqlite3_db_handle(stmt_), "column");
    std::string text(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
    if (!is_valid_utf8(text)) return Error{"column is not valid UTF-8"};
    return text;
}

// ---- Connection ----

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {
    // The moved map is cleared explicitly, so the other connection's close finalises nothing that
    // now belongs here.
    other.cache_.clear();
}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        // Finalises this connection's statements and closes its handle before it adopts the
        // other's.
        close();
        db_ = std::exchange(other.db_, nullptr);
        cache_ = std::move(other.cache_);
        other.cache_.clear();
    }
    return *this;
}

Connection::~Connection() { close(); }

Result<Connection> Connection::open(const std::string& path, int flags) {
    // The path goes to SQLite through c_str, so a NUL inside would silently cut it short.
    if (path.find('\0') != std::string::npos) return Error{"open: path contains NUL"};
    if (!is_valid_utf8(path)) return Error{"open: path is not valid UTF-8"};
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        Error error = error_of(db, "open");
        sqlite3_close_v2(db);  // SQLite may hand out a handle even on failure
        return error;
    }
    sqlite3_extended_result_codes(db, 1);
    Connection connection;
    connection.db_ = db;
    return connection;
}

void Connection::close() {
    // Cached statements are finalised before the handle is closed; this does not wait for lent
    // statements to come back.
    for (auto& [sql, cached] : cache_) sqlite3_finalize(cached.stmt);
    cache_.clear();
    if (db_ != nullptr) {
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
}

Status Connection::set_busy_timeout(int milliseconds) {
    if (db_ == nullptr) return Error{"no connection"};
    if (sqlite3_busy_timeout(db_, milliseconds) != SQLITE_OK) return error_of(db_, "busy timeout");
    return {};
}

Status Connection::execute_batch(const std::string& sql) {
    if (db_ == nullptr) return Error{"no connection"};
    char* message = nullptr;
    // SQLite allocates the message, so it is freed with sqlite3_free; without one, the text for
    // the result code is used.
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        std::string text = "exec: ";
        text += message != nullptr ? message : sqlite3_errstr(rc);
        sqlite3_free(message);
        return Error{std::move(text)};
    }
    return {};
}

// Example: the first prepare of a text creates its cache entry with the flag set; a second prepare
// while that Statement lives gets a fresh, owned statement that is finalised on release; once the
// first is released, a third prepare reuses the cached one.
Result<Statement> Connection::prepare(const std::string& sql) {
    if (db_ == nullptr) return Error{"no connection"};
    auto found = cache_.find(sql);
    if (found != cache_.end() && !*found->second.lent) {
        *found->second.lent = true;
        return Statement(found->second.stmt, found->second.lent.get(), false);
    }
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                &stmt, nullptr);
    // SQLite reports OK with a null statement for text holding no statement, such as only a
    // comment, so that also counts as a failure.
    if (rc != SQLITE_OK || stmt == nullptr) {
        sqlite3_finalize(stmt);
        return error_of(db_, "prepare");
    }
    if (found != cache_.end()) return Statement(stmt, nullptr, true);  // the cached one is busy
    // The flag lives on the heap, so the pointer a Statement keeps stays valid when the map
    // rehashes or the Connection is moved.
    Cached cached{stmt, std::make_unique<bool>(true)};
    bool* lent = cached.lent.get();
    cache_.emplace(sql, std::move(cached));
    return Statement(stmt, lent, false);
}

// Without a handle there is no open transaction, so this reports autocommit.
bool Connection::in_autocommit() const { return db_ == nullptr || sqlite3_get_autocommit(db_) != 0; }

}  // namespace quorin::sqlite
