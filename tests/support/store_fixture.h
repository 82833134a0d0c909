// Helpers for the local store's suites: a private temporary folder, a
// second SQLite connection on the store's file (to look at rows and to
// inject faults with triggers), and a clock the test moves by hand.
#pragma once

#include "client_chat/chat_store.h"

#include "manual_clock.h"
#include "temp_dir.h"

#include <filesystem>
#include <string>
#include <vector>

struct sqlite3;

namespace quorin::test {

// Rows with every value written as text: integers in decimal, texts as
// they are, "NULL", "REAL:<value>" and "BLOB:<hex>".
using Rows = std::vector<std::vector<std::string>>;

class SideConnection {
public:
    explicit SideConnection(const std::filesystem::path& file);
    ~SideConnection();
    SideConnection(const SideConnection&) = delete;
    SideConnection& operator=(const SideConnection&) = delete;

    // Runs SQL; a failure fails the current test.
    void exec(const std::string& sql);
    Rows query(const std::string& sql);

private:
    sqlite3* db_ = nullptr;
};

// The store file that open_chat_store uses for these arguments.
std::filesystem::path store_file(const std::filesystem::path& connection_folder,
                                 std::string_view server_url, std::uint64_t account_id,
                                 std::string_view login_name);

}  // namespace quorin::test
