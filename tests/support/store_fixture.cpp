/*
 * Opens a second SQLite connection on an existing store file, runs statements on it and returns
 * rows with every value turned into text. Failures are reported with ADD_FAILURE, so the test is
 * marked failed but keeps running. store_file rebuilds the path the store itself uses from its
 * arguments.
 */
#include "store_fixture.h"

#include <gtest/gtest.h>
#include <quorin/text.h>
#include <sqlite3.h>

#include <cstdlib>

namespace quorin::test {

SideConnection::SideConnection(const std::filesystem::path& file) {
    // No SQLITE_OPEN_CREATE, so the store file must already exist. On failure the object is still
    // constructed.
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << "side connection: " << sqlite3_errmsg(db_);
    }
    // Side statements wait up to 2000 ms for the store's locks instead of failing with SQLITE_BUSY
    // at once.
    sqlite3_busy_timeout(db_, 2000);
}

SideConnection::~SideConnection() { sqlite3_close_v2(db_); }

void SideConnection::exec(const std::string& sql) {
    char* message = nullptr;
    // SQLite allocates message only on error; a null message prints "?". It is freed in both
    // cases.
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        ADD_FAILURE() << "side exec failed: " << (message ? message : "?") << "\n  in: " << sql;
    }
    sqlite3_free(message);
}

Rows SideConnection::query(const std::string& sql) {
    Rows rows;
    sqlite3_stmt* stmt = nullptr;
    // A statement that fails to prepare yields no rows. Only the first statement in sql is
    // prepared.
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << "side query failed: " << sqlite3_errmsg(db_) << "\n  in: " << sql;
        return rows;
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
            switch (sqlite3_column_type(stmt, i)) {
                case SQLITE_INTEGER: row.push_back(std::to_string(sqlite3_column_int64(stmt, i))); break;
                // std::to_string prints six decimals: 1.5 becomes "REAL:1.500000".
                case SQLITE_FLOAT: row.push_back("REAL:" + std::to_string(sqlite3_column_double(stmt, i))); break;
                case SQLITE_NULL: row.push_back("NULL"); break;
                case SQLITE_TEXT: {
                    const auto* text = sqlite3_column_text(stmt, i);
                    // Taken with its byte count, so text with zero bytes inside keeps them.
                    row.emplace_back(reinterpret_cast<const char*>(text),
                                     static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
                    break;
                }
                // This is the SQLITE_BLOB case; an empty blob gives "BLOB:".
                default: {
                    const void* blob = sqlite3_column_blob(stmt, i);
                    auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt, i));
                    row.push_back("BLOB:" + to_hex_lower(blob, size));
                }
            }
        }
        rows.push_back(std::move(row));
    }
    sqlite3_finalize(stmt);
    return rows;
}

std::filesystem::path store_file(const std::filesystem::path& connection_folder,
                                 std::string_view server_url, std::uint64_t account_id,
                                 std::string_view login_name) {
    // The layout is connection_folder/chat/<name from chat_store_file_name>.
    return connection_folder / "chat" / chat_store_file_name(server_url, account_id, login_name);
}

}  // namespace quorin::test
