// SQLite's functions the chat store calls, forwarded to the library opened
// on first use: the store opens once signed in, never before the first frame.
#include "platform/lazy_libraries.h"
#include "platform/lazy_library.h"

#include <sqlite3.h>

namespace quorin {
namespace {

constexpr char kSqlite[] = "libsqlite3.so.0";
using Sqlite = LazyLoader<kSqlite>;

}  // namespace

// Lets a caller open SQLite early and learn why it failed; the forwarders below share that outcome
// through the same Sqlite loader.
Status open_sqlite() { return Sqlite::open(); }

}  // namespace quorin

using quorin::Sqlite;

extern "C" {

int sqlite3_open_v2(const char* filename, sqlite3** db, int flags, const char* vfs) {
    // Done by hand instead of with QUORIN_LAZY_CALL because the missing path has two effects: it
    // clears the out-parameter as well as returning a code.
    if (auto* real = Sqlite::real<sqlite3_open_v2>("sqlite3_open_v2")) return real(filename, db, flags, vfs);
    // A caller reading *db after the failure then sees nullptr rather than whatever it held; the
    // null check allows a call with no out-parameter.
    if (db) *db = nullptr;
    // SQLITE_CANTOPEN makes the store report a failed open; sqlite3_errmsg on the nullptr left in
    // *db then gives the load failure's text.
    return SQLITE_CANTOPEN;
}

// The texts of a failed open: without the library, why it is missing.

const char* sqlite3_errmsg(sqlite3* db) {
    // Gives the same load failure text for any db, including the nullptr left by a failed
    // sqlite3_open_v2.
    return QUORIN_LAZY_CALL(Sqlite, sqlite3_errmsg, Sqlite::failure_text(), db);
}

const char* sqlite3_errstr(int code) {
    // The text does not depend on code: every result code maps to the reason the library is
    // missing.
    return QUORIN_LAZY_CALL(Sqlite, sqlite3_errstr, Sqlite::failure_text(), code);
}

// Without the library no connection or statement exists, so the calls
// below on one fail, and closing or freeing nothing does nothing.

int sqlite3_close_v2(sqlite3* db) {
    // SQLITE_OK because there is nothing to release, so a cleanup path reports no error.
    return QUORIN_LAZY_CALL(Sqlite, sqlite3_close_v2, SQLITE_OK, db);
}

void sqlite3_free(void* memory) {
    QUORIN_LAZY_CALL(Sqlite, sqlite3_free, quorin::NoValue{}, memory);
}

int sqlite3_busy_timeout(sqlite3* db, int ms) {
    // SQLITE_MISUSE is SQLite's code for use of an invalid handle; each call below taking a
    // connection or statement gives it.
    return QUORIN_LAZY_CALL(Sqlite, sqlite3_busy_timeout, SQLITE_MISUSE, db, ms);
}

int sqlite3_extended_result_codes(sqlite3* db, int on) {
    return QUORIN_LAZY_CALL(Sqlite, sqlite3_extended_result_codes, SQLITE_MISUSE, db, on);
}

int sqlite3_exec(sqlite3* db, const char* sql, int (*callback)(void*, int, char**, char**), void* argument,
                 char** error) {
    return QUORIN_LAZY_CALL(Sqlite, sqlite3_exec, SQLITE_MISUSE, db, sql, callback, argument, error);
}

int sqlite3_get_autocommit(sqlite3* db) {
    // 0 means not in autocommit mode, so a caller testing for autocommit sees false.
    return QUORIN_LAZY_CALL(Sqlite, sqlite3_get_autocommit, 0, db);
}

int sqlite3_prepare_v3(sqlite3* db, const char* sql, int bytes, unsigned int flags, sqlite3_stmt** statement,
                       const char** tail) {
    return QUORIN_LAZY_CALL(Sqlite, sqlite3_prepare_v3, SQLITE_MISUSE, db, sql, bytes, flags, statement, tail);
}

sqlite3* sqlite3_db_handle(sqlite3_stmt* statement) {
    return QUORIN_LAZY_CALL(Sqlite, sqlite3_db_handle, nullptr, statement);
}

int sqlite3_bind_int64(sqlite3_stmt* statement, int index, sqlite3_int64 value) {
    return QUORIN_LAZY_CALL(Sqlite, sqlite3_bind_int64, SQLITE_MISUSE, statement, index, value);
}

int sqlite3_bind_null(sqlite3_stmt* statement, int index) {
    return QUORIN_LAZY_CALL(Sqlite, sqlite3_bind_null, SQLITE_MISUSE, statement, index);
}

int sqlite3_bind_text64(sqlite3_stmt* statement, int index, const char* text, sqlite3_uint64 bytes,
                        void (*destructor)(void*), unsigned char encoding) {
    return QUORIN_LAZY_CALL(Sqlite, sqlite3_bind_text64, SQLITE_MISUSE, statement, index, text, bytes, destructor,
                            encoding);
}

int sqlite3_clear_bindings(sqlite3_stmt* statement) {
    return QUORIN_LAZY_CALL(Sqlite, sqlite3_clear_bindings, SQLITE_MISUSE, statement);
}

int sqlite3_step(sqlite3_stmt* statement) {
    // SQLITE_MISUSE is neither SQLITE_ROW nor SQLITE_DONE, so a loop that runs while rows come
    // back ends before reading any.
    return QUORIN_LAZY_CALL(Sqlite, sqlite3_step, SQLITE_MISUSE, statement);
}

int sqlite3_reset(sqlite3_stmt* statement) {
    return QUORIN_LAZY_CALL(Sqlite, sqlite3_reset, SQLITE_MISUSE, statement);
}

int sqlite3_finalize(sqlite3_stmt* statement) {
    // SQLITE_OK, like sqlite3_close_v2, so finalizing on a cleanup path reports no error.
    return QUORIN_LAZY_CALL(Sqlite, sqlite3_finalize, SQLITE_OK, statement);
}

int sqlite3_column_count(sqlite3_stmt* statement) {
    // The column reads give an empty result: 0 columns, SQLITE_NULL type, 0 bytes, the value 0 and
    // a nullptr text.
    return QUORIN_LAZY_CALL(Sqlite, sqlite3_column_count, 0, statement);
}

int sqlite3_column_type(sqlite3_stmt* statement, int column) {
    return QUORIN_LAZY_CALL(Sqlite, sqlite3_column_type, SQLITE_NULL, statement, column);
}

int sqlite3_column_bytes(sqlite3_stmt* statement, int column) {
    return QUORIN_LAZY_CALL(Sqlite, sqlite3_column_bytes, 0, statement, column);
}

sqlite3_int64 sqlite3_column_int64(sqlite3_stmt* statement, int column) {
    return QUORIN_LAZY_CALL(Sqlite, sqlite3_column_int64, 0, statement, column);
}

const unsigned char* sqlite3_column_text(sqlite3_stmt* statement, int column) {
    return QUORIN_LAZY_CALL(Sqlite, sqlite3_column_text, nullptr, statement, column);
}

}  // extern "C"
