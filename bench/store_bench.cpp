// The local store on a real file (WAL, synchronous=FULL): one message sent
// and confirmed, and opening a store that holds 10,000 outbox entries.
// Each has a reference measured in the same run on bare SQLite doing the
// same writes or reads, so the ratio says what the store itself costs.
#include "client_chat/chat_store.h"
#include "client_chat/outbox.h"

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace quorin;
using Clock = std::chrono::steady_clock;

// The store is named by this URL, account 1 and this login: fill_outbox and the bare scan rebuild
// the same file name with chat_store_file_name from these values, so all three benchmarks that
// read the file must keep passing the same ones.
const std::string kUrl = "ws://127.0.0.1:9000/chat";
const std::string kLogin = "bench";
const std::string kBody =
    "Сообщение средней длины для замера: несколько слов по-русски и немного латиницы, text.";

// Gives each benchmark its own new empty directory under the system temp directory and deletes it
// with everything inside when the benchmark returns, so no run sees another run's store file.
struct Folder {
    Folder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "quorin-bench-XXXXXX").string();
        // mkdtemp replaces the six X characters in the buffer itself, which is why the writable
        // data() of the string is passed and then copied into path; without a directory no
        // benchmark can run, so failure ends the process.
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        path = pattern;
    }
    ~Folder() {
        // The error_code overload reports failures instead of throwing, so cleanup in the
        // destructor cannot throw.
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::filesystem::path path;
};

// Median and 99th percentile of per-iteration times, in microseconds.
void report_percentiles(benchmark::State& state, std::vector<double>& micros) {
    // Sorts the caller's vector in place; with no samples there is nothing to index, so no
    // counters are set.
    if (micros.empty()) return;
    std::sort(micros.begin(), micros.end());
    state.counters["p50_us"] = micros[micros.size() / 2];
    // The index is size*99/100 capped at the last element: 1000 samples give index 990, 10 samples
    // give index 9.
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

// Each iteration sends one draft in room 5 and then acknowledges it by the nonce of the newest
// outbox entry; the whole pair and the send alone are timed on the steady clock, so the figures
// are wall time, including the disk syncs.
void BM_SendAndAcknowledge(benchmark::State& state) {
    Folder folder;
    auto opened = open_chat_store(folder.path, kUrl, 1, kLogin);
    if (!opened) {
        state.SkipWithError("open failed");
        return;
    }
    ChatStore& store = *opened;
    std::vector<double> micros;
    std::vector<double> send_micros;
    for (auto _ : state) {
        auto start = Clock::now();
        // The draft is set again on every iteration, so each send starts from the same body in
        // room 5.
        store.drafts[5] = kBody;
        if (!send_draft(store, 5)) state.SkipWithError("send failed");
        auto sent = Clock::now();
        // The nonce is read from the back of the outbox, so this relies on send_draft appending
        // the new entry there.
        if (!acknowledge_post(store, 5, store.outbox.back().nonce)) state.SkipWithError("ack failed");
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        send_micros.push_back(std::chrono::duration<double, std::micro>(sent - start).count());
    }
    report_percentiles(state, micros);
    std::sort(send_micros.begin(), send_micros.end());
    // Only the send median is kept; comparing it with p50_us shows the acknowledgment's share.
    if (!send_micros.empty()) state.counters["send_p50_us"] = send_micros[send_micros.size() / 2];
}
BENCHMARK(BM_SendAndAcknowledge)->Unit(benchmark::kMicrosecond);

// Reference: the same rows written with bare SQLite, one transaction and
// one delete, no store around it.
void BM_ReferenceBareInsertDelete(benchmark::State& state) {
    Folder folder;
    sqlite3* db = nullptr;
    std::string path = (folder.path / "bare.sqlite3").string();
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    // The table has the same columns the outbox uses, in WAL mode.
    sqlite3_exec(db,
                 "PRAGMA journal_mode=WAL; CREATE TABLE outbox(nonce TEXT NOT NULL UNIQUE, room "
                 "INTEGER NOT NULL, body TEXT NOT NULL, error TEXT, attempted INTEGER NOT NULL DEFAULT 0)",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_stmt* erase = nullptr;
    // SQLite makes each nonce from 16 random bytes as 32 lowercase hex characters, so the UNIQUE
    // column gets a new value every row.
    sqlite3_prepare_v2(db, "INSERT INTO outbox(nonce,room,body) VALUES(lower(hex(randomblob(16))),5,?1)",
                       -1, &insert, nullptr);
    // The delete runs outside the explicit transaction, so it commits on its own: each iteration
    // makes two commits, like a send followed by an acknowledgment.
    sqlite3_prepare_v2(db, "DELETE FROM outbox WHERE room=5", -1, &erase, nullptr);
    std::vector<double> micros;
    for (auto _ : state) {
        auto start = Clock::now();
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        // SQLITE_STATIC tells SQLite not to copy the text; kBody lives for the whole program.
        sqlite3_bind_text(insert, 1, kBody.data(), static_cast<int>(kBody.size()), SQLITE_STATIC);
        sqlite3_step(insert);
        // Resetting lets the same prepared statement run again in the next iteration.
        sqlite3_reset(insert);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_step(erase);
        sqlite3_reset(erase);
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    report_percentiles(state, micros);
    sqlite3_finalize(insert);
    sqlite3_finalize(erase);
    sqlite3_close_v2(db);
}
BENCHMARK(BM_ReferenceBareInsertDelete)->Unit(benchmark::kMicrosecond);

constexpr int kRows = 10000;

// Creates the store through open_chat_store so its schema exists, then writes kRows outbox rows
// straight into the file in one transaction: row i gets room i%7 and attempted i%2, and every
// third rowid also gets an outbox_replies row pointing at its own rowid (i=3 gives room 3,
// attempted 1, a reply row).
void fill_outbox(const std::filesystem::path& folder) {
    auto opened = open_chat_store(folder, kUrl, 1, kLogin);
    if (!opened) std::abort();
    opened.value() = ChatStore{};  // close before writing from outside
    sqlite3* db = nullptr;
    auto file = folder / "chat" / chat_store_file_name(kUrl, 1, kLogin);
    sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    std::string sql =
        "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM k WHERE i<" + std::to_string(kRows) +
        ") INSERT INTO outbox(nonce,room,body,attempted) SELECT lower(hex(randomblob(16))), i%7, '" +
        kBody + "', i%2 FROM k;"
        "INSERT INTO outbox_replies SELECT nonce, rowid FROM outbox WHERE rowid%3=0;";
    // sqlite3_exec runs both statements in the string in turn, so the reply rows see the outbox
    // rows inserted just before.
    sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close_v2(db);
}

void BM_OpenWith10000Entries(benchmark::State& state) {
    Folder folder;
    fill_outbox(folder.path);
    // Each iteration opens the store from disk again and drops it at the end of the loop body, so
    // one full load of all outbox entries is timed.
    for (auto _ : state) {
        auto opened = open_chat_store(folder.path, kUrl, 1, kLogin);
        // A load that returns fewer or more than kRows entries marks the run as failed.
        if (!opened || opened->outbox.size() != kRows) state.SkipWithError("open failed");
        benchmark::DoNotOptimize(opened);
    }
}
BENCHMARK(BM_OpenWith10000Entries)->Unit(benchmark::kMillisecond);

// Reference: open the same file with bare SQLite and step through the
// same outbox query, copying nothing.
void BM_ReferenceBareOpenAndScan(benchmark::State& state) {
    Folder folder;
    fill_outbox(folder.path);
    auto file = folder.path / "chat" / chat_store_file_name(kUrl, 1, kLogin);
    for (auto _ : state) {
        sqlite3* db = nullptr;
        sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
        sqlite3_stmt* rows = nullptr;
        // The join and order match the rows the store reads, so this times only SQLite's part of
        // the same load.
        sqlite3_prepare_v2(db,
                           "SELECT o.nonce,o.room,o.body,o.error,o.attempted,r.target FROM outbox o "
                           "LEFT JOIN outbox_replies r ON r.nonce=o.nonce ORDER BY o.rowid",
                           -1, &rows, nullptr);
        int count = 0;
        while (sqlite3_step(rows) == SQLITE_ROW) ++count;
        benchmark::DoNotOptimize(count);
        sqlite3_finalize(rows);
        sqlite3_close_v2(db);
    }
}
BENCHMARK(BM_ReferenceBareOpenAndScan)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
