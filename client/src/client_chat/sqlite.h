// A thin RAII layer over SQLite 3 for the local store: one connection,
// statements prepared once and cached by their text, positional binding,
// stepping and column reads that check the storage class.
//
// Errors carry SQLite's own message; the store replaces them with the
// user's text, so they are never shown.
#pragma once

#include <quorin/result.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

struct sqlite3;
struct sqlite3_stmt;

namespace quorin::sqlite {

// Storage classes as SQLite reports them for a column of the current row.
enum class StorageClass { integer, real, text, blob, null };

class Connection;

// A statement lent out by a Connection. Dropping it resets the statement
// and clears its bindings, so a cached statement never keeps a read
// transaction open between operations.
class Statement {
public:
    Statement() = default;
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    // Parameters are 1-based, as in ?1, ?2.
    Status bind_integer(int index, std::int64_t value);
    // Only valid UTF-8 is ever stored: anything else fails the bind.
    Status bind_text(int index, std::string_view value);
    Status bind_null(int index);

    // true: a row is ready; false: the statement is done.
    Result<bool> step();
    // Steps once; the statement must finish without producing a row.
    Status execute_done();

    int column_count() const;
    StorageClass column_class(int column) const;
    // Each read fails unless the column holds exactly that storage class.
    Result<std::int64_t> column_integer(int column) const;
    Result<std::string> column_text(int column) const;  // also: valid UTF-8

private:
    friend class Connection;
    Statement(sqlite3_stmt* stmt, bool* lease, bool owned);
    void release();

    sqlite3_stmt* stmt_ = nullptr;
    bool* lease_ = nullptr;  // the cache's "in use" flag, when cached
    bool owned_ = false;     // finalised on release (not cached)
};

class Connection {
public:
    Connection() = default;
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // Opens `path` (UTF-8, no NUL) with the given SQLITE_OPEN_* flags.
    static Result<Connection> open(const std::string& path, int flags);

    bool is_open() const { return db_ != nullptr; }
    void close();

    Status set_busy_timeout(int milliseconds);
    // Runs a text of one or more statements; rows they yield are ignored.
    Status execute_batch(const std::string& sql);

    // Returns the cached statement for this text, preparing it the first
    // time. If the cached one is still lent out, a fresh one is prepared.
    Result<Statement> prepare(const std::string& sql);

    // False while a transaction is open.
    bool in_autocommit() const;

private:
    struct Cached {
        sqlite3_stmt* stmt = nullptr;
        std::unique_ptr<bool> lent;
    };

    sqlite3* db_ = nullptr;
    std::unordered_map<std::string, Cached> cache_;
};

}  // namespace quorin::sqlite
