// Whatever another program left in the store's file, opening it gives the
// store or the open failure text, and the store's operations on what was
// loaded never crash. The input is SQL run by a second connection after
// the schema exists (rows of any storage class, dropped or replaced
// tables), then the store is opened and used.
#include "client_chat/chat_store.h"
#include "client_chat/outbox.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace quorin;

const std::string kUrl = "ws://127.0.0.1/chat";
const std::string kLogin = "fuzz";

const std::filesystem::path& folder() {
    static const std::filesystem::path path = [] {
        // Memory-backed when there is one: every commit of the store waits for fsync.
        std::error_code absent;
        std::filesystem::path base = std::filesystem::is_directory("/dev/shm", absent)
                                         ? std::filesystem::path("/dev/shm")
                                         : std::filesystem::temp_directory_path();
        std::string pattern = (base / "quorin-fuzz-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        static char made[4096];
        pattern.copy(made, sizeof made - 1);
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(made, ignored);
        });
        return std::filesystem::path(pattern);
    }();
    return path;
}

int stop_long_statements(void* steps) {
    return ++*static_cast<int*>(steps) > 2000;  // called every 1000 VM steps
}

// Runs the input on a side connection. Triggers are dropped afterwards and
// unbounded queries are refused, so the store's own statements stay short.
void run_side_sql(const std::filesystem::path& file, const std::string& sql) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
        int steps = 0;
        sqlite3_progress_handler(db, 1000, stop_long_statements, &steps);
        sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
        sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        sqlite3_exec(db, "PRAGMA writable_schema=OFF", nullptr, nullptr, nullptr);
        std::vector<std::string> drops;
        sqlite3_stmt* list = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT type,name FROM sqlite_master WHERE type IN ('trigger','view')",
                               -1, &list, nullptr) == SQLITE_OK) {
            while (sqlite3_step(list) == SQLITE_ROW) {
                char* drop = sqlite3_mprintf("DROP %s IF EXISTS \"%w\"", sqlite3_column_text(list, 0),
                                             sqlite3_column_text(list, 1));
                if (drop != nullptr) drops.emplace_back(drop);
                sqlite3_free(drop);
            }
        }
        sqlite3_finalize(list);
        for (const auto& drop : drops) sqlite3_exec(db, drop.c_str(), nullptr, nullptr, nullptr);
    }
    sqlite3_close_v2(db);
}

void use_store(ChatStore& store) {
    SteadyTime now{};
    store.clock = [&now] { return now; };
    for (int frame = 0; frame < 4; ++frame) {
        (void)hand_over_outbox(store, [](Command&&) { return true; });
        now += kPumpSpacing;
    }
    std::vector<std::uint64_t> rooms;
    for (const auto& [room, text] : store.drafts) rooms.push_back(room);
    for (std::uint64_t room : rooms) {
        (void)save_draft(store, room);
        (void)set_reply_target(store, room, 1);
        (void)send_draft(store, room);
        (void)save_navigation(store, room);
    }
    if (!store.outbox.empty()) {
        const OutboxEntry first = store.outbox.front();
        (void)mark_post_failed(store, first.room, first.nonce, "нет");
        (void)is_post_overdue(store, first.nonce);
        (void)acknowledge_post(store, first.room, first.nonce);
    }
    clear_in_flight(store);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 400) return -1;
    std::string sql(reinterpret_cast<const char*>(data), size);
    std::string upper = sql;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (upper.find("RECURSIVE") != std::string::npos || upper.find("ATTACH") != std::string::npos) {
        return -1;
    }

    const std::filesystem::path file = folder() / "chat" / chat_store_file_name(kUrl, 1, kLogin);
    std::error_code ignored;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        std::filesystem::remove(file.string() + suffix, ignored);
    }
    {
        auto fresh = open_chat_store(folder(), kUrl, 1, kLogin);
        if (!fresh) std::abort();
    }
    run_side_sql(file, sql);

    auto opened = open_chat_store(folder(), kUrl, 1, kLogin);
    if (!opened) {
        if (opened.error().text != kStoreOpenFailedText) std::abort();
        return 0;
    }
    use_store(*opened);
    return 0;
}
