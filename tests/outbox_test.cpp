/*
 * Exercises the chat outbox. send_draft turns a room's draft and reply target into a queued entry
 * in one store transaction. hand_over_outbox offers the next due entry to a command queue, at most
 * one every 150 ms, after first writing the entry's attempted flag to the file. acknowledge_post
 * and mark_post_failed then settle an entry by room and nonce. OutboxTest holds a temporary
 * folder, a manual clock and an open ChatStore. It compares memory with rows read through a second
 * connection, and it injects faults by creating triggers on that connection. A forking test kills
 * a sending child and checks that committed entries survive.
 */
#include "client_chat/outbox.h"
#include "store_fixture.h"

#include <gtest/gtest.h>

#include <quorin/text.h>

#include <csignal>
#include <random>
#include <set>
#include <sys/wait.h>
#include <unistd.h>

namespace quorin {
namespace {

using test::Rows;
using test::SideConnection;
using test::TempDir;
using namespace std::chrono_literals;

// The same URL, account and login are given to open_chat_store and store_file, so every open and
// side connection in a test reaches one file.
const std::string kUrl = "wss://chat.example/ws";
constexpr std::uint64_t kAccount = 7;
const std::string kLogin = "Боб";

std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// A nonce is 32 lowercase hex characters; uppercase letters or any other byte fail the check.
bool is_nonce(const std::string& text) {
    return text.size() == 32 &&
           text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

class OutboxTest : public ::testing::Test {
protected:
    void SetUp() override { store = open(); }

    // The manual clock's function is handed to the store, so pacing and overdue checks follow
    // clock.advance rather than real time. On failure the test is marked failed and an empty
    // ChatStore is returned.
    ChatStore open() {
        auto opened = open_chat_store(folder.path(), kUrl, kAccount, kLogin, clock.function());
        EXPECT_TRUE(opened.ok());
        return opened.ok() ? std::move(opened.value()) : ChatStore{};
    }
    // Reloading from the file shows what was persisted, as opposed to what only lives in memory.
    void reopen() {
        store = ChatStore{};  // the old connection closes first
        store = open();
    }
    std::filesystem::path file() const {
        return test::store_file(folder.path(), kUrl, kAccount, kLogin);
    }
    // Sends `text` to `room` and returns the new entry's nonce.
    std::string send(std::uint64_t room, const std::string& text) {
        // The text goes only into memory; send_draft takes the draft from store.drafts.
        store.drafts[room] = text;
        Status sent = send_draft(store, room);
        EXPECT_TRUE(sent.ok()) << (sent.ok() ? "" : sent.error().text);
        // If the send fails while earlier entries exist, this yields the last earlier nonce; the
        // EXPECT above flags that case.
        return store.outbox.empty() ? "" : store.outbox.back().nonce;
    }
    // One frame's hand-over with a queue that takes (or refuses) the command.
    std::optional<commands::Post> pump(bool queue_takes = true) {
        std::optional<commands::Post> taken;
        // The lambda's return value tells hand_over_outbox whether the queue accepted the command.
        Status pumped = hand_over_outbox(store, [&](Command&& command) {
            auto* post = std::get_if<commands::Post>(&command);
            EXPECT_NE(post, nullptr);
            if (queue_takes && post != nullptr) taken = std::move(*post);
            return queue_takes;
        });
        EXPECT_TRUE(pumped.ok()) << (pumped.ok() ? "" : pumped.error().text);
        // Empty when the queue refused, or when no entry was due.
        return taken;
    }
    // Columns are indexed 0 nonce, 1 room, 2 body, 3 error, 4 attempted, 5 target. The LEFT JOIN
    // yields "NULL" in column 5 for entries without a reply row.
    Rows outbox_rows() {
        return SideConnection(file()).query(
            "SELECT o.nonce,o.room,o.body,o.error,o.attempted,r.target FROM outbox o "
            "LEFT JOIN outbox_replies r ON r.nonce=o.nonce ORDER BY o.rowid");
    }

    TempDir folder;
    test::ManualClock clock;
    ChatStore store;
};

// ---- send_draft ----

TEST_F(OutboxTest, SendingMovesDraftAndReplyTargetIntoOneEntry) {
    // Leading spaces and a trailing tab are trimmed, and CRLF becomes LF, giving "Привет,\nмир!".
    store.drafts[4] = "  Привет,\r\nмир!\t";
    ASSERT_TRUE(set_reply_target(store, 4, -12).ok());
    // Saving puts a drafts row in the file, so the check below proves that sending deletes both
    // the draft row and the reply-target row.
    ASSERT_TRUE(save_draft(store, 4).ok());
    ASSERT_TRUE(send_draft(store, 4).ok());

    ASSERT_EQ(store.outbox.size(), 1u);
    const OutboxEntry& entry = store.outbox[0];
    EXPECT_TRUE(is_nonce(entry.nonce)) << entry.nonce;
    EXPECT_EQ(entry.body, "Привет,\nмир!");
    EXPECT_EQ(entry.reply_to, -12);
    EXPECT_EQ(entry.room, 4u);
    EXPECT_FALSE(entry.error);
    EXPECT_FALSE(entry.attempted);
    EXPECT_FALSE(store.drafts.contains(4));
    EXPECT_FALSE(store.draft_replies.contains(4));

    // A new entry starts with a NULL error and attempted 0, and it carries its reply target in its
    // own row.
    EXPECT_EQ(outbox_rows(), (Rows{{entry.nonce, "4", "Привет,\nмир!", "NULL", "0", "-12"}}));
    SideConnection side(file());
    EXPECT_EQ(side.query("SELECT (SELECT count(*) FROM drafts) + (SELECT count(*) FROM draft_replies)"),
              (Rows{{"0"}}));
}

TEST_F(OutboxTest, EveryEntryGetsItsOwnNonce) {
    std::string first = send(1, "a");
    std::string second = send(1, "a");
    EXPECT_TRUE(is_nonce(first));
    EXPECT_TRUE(is_nonce(second));
    EXPECT_NE(first, second);
}

TEST_F(OutboxTest, LengthIsCountedInCharactersAfterTrimmingAndNormalising) {
    struct Case {
        const char* name;
        std::string draft;
        std::optional<std::string> body;  // none: refused with the length text
    };
    // The limit is 2000 characters, counted as code points after trimming and CRLF to LF. For
    // example, 999 × "a\r\n" + "aa" is 2999 bytes but 2000 characters once normalised. A lone CR
    // is kept and counted, so 1000 × "a\r" + "a" is 2001. Two-byte Cyrillic letters pass at 2000
    // (4000 bytes). Input that is all white space is refused with the length text, not the empty
    // text.
    const Case cases[] = {
        {"2000 latin", repeat("a", 2000), repeat("a", 2000)},
        {"2001 latin", repeat("a", 2001), std::nullopt},
        {"2000 after CRLF", repeat("a\r\n", 999) + "aa", repeat("a\n", 999) + "aa"},
        {"2001 after CRLF", repeat("a\r\n", 1000) + "a", std::nullopt},
        {"lone CR counts", repeat("a\r", 1000) + "a", std::nullopt},
        {"2000 cyrillic", repeat("ж", 2000), repeat("ж", 2000)},
        {"2001 cyrillic", repeat("ж", 2001), std::nullopt},
        {"white space outside", "\u3000 \u00a0" + repeat("я", 2000) + "\u2029\n", repeat("я", 2000)},
        {"only white space", " \r\n\t\u00a0\u2003", std::nullopt},
        // U+0420 ends in the byte 0xA0, which is not U+00A0.
        {"A0 byte inside a letter", "ТЕР", "ТЕР"},
        {"zero width space is not white space", "\u200b", "\u200b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store.drafts[9] = c.draft;
        std::size_t before = store.outbox.size();
        Status sent = send_draft(store, 9);
        if (c.body) {
            ASSERT_TRUE(sent.ok());
            EXPECT_EQ(store.outbox.back().body, *c.body);
        } else {
            ASSERT_FALSE(sent.ok());
            EXPECT_EQ(sent.error().text, kMessageLengthText);
            // A refused draft leaves the outbox and the draft exactly as they were.
            EXPECT_EQ(store.outbox.size(), before);
            EXPECT_EQ(store.drafts[9], c.draft);
        }
    }
}

TEST_F(OutboxTest, RefusedDraftsChangeNothing) {
    // With no draft for room 3 at all, the result is the empty-draft text.
    EXPECT_EQ(send_draft(store, 3).error().text, kEmptyDraftText);
    store.drafts[3] = std::string("ok\xff", 3);  // could never be stored
    // The check before storing does not catch this draft; the store write fails, and the caller
    // sees the generic write failure text.
    EXPECT_EQ(send_draft(store, 3).error().text, kStoreWriteFailedText);
    EXPECT_TRUE(store.outbox.empty());
    EXPECT_EQ(outbox_rows(), Rows{});
}

// Every statement of the transaction, and the COMMIT, fails in turn; the
// file and memory must both stay as they were.
TEST_F(OutboxTest, FailedSendLeavesNothingHalfWritten) {
    // Each fault aborts one statement of the send transaction. All faults share the trigger name
    // f, so each round must drop it before the next one creates it.
    struct Case {
        const char* name;
        const char* fault;
    };
    const Case cases[] = {
        {"insert entry", "CREATE TRIGGER f BEFORE INSERT ON outbox BEGIN SELECT RAISE(ABORT,'x'); END"},
        {"insert reply", "CREATE TRIGGER f BEFORE INSERT ON outbox_replies BEGIN SELECT RAISE(ABORT,'x'); END"},
        {"delete reply target",
         "CREATE TRIGGER f BEFORE DELETE ON draft_replies BEGIN SELECT RAISE(ABORT,'x'); END"},
        {"delete draft", "CREATE TRIGGER f BEFORE DELETE ON drafts BEGIN SELECT RAISE(ABORT,'x'); END"},
        // A deferred foreign key that is broken makes COMMIT itself fail.
        {"commit",
         "CREATE TABLE parent(id INTEGER PRIMARY KEY);"
         "CREATE TABLE child(p INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);"
         "CREATE TRIGGER f AFTER INSERT ON outbox BEGIN INSERT INTO child VALUES(99); END"},
    };
    // An earlier committed entry must come through every failed send untouched.
    std::string earlier = send(6, "раньше");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each round saves the draft and reply target again, so the file holds both rows for the
        // failed send to leave in place.
        store.drafts[6] = "текст";
        ASSERT_TRUE(save_draft(store, 6).ok());
        ASSERT_TRUE(set_reply_target(store, 6, 77).ok());
        SideConnection side(file());
        side.exec(c.fault);

        Status sent = send_draft(store, 6);
        ASSERT_FALSE(sent.ok());
        EXPECT_EQ(sent.error().text, kStoreWriteFailedText);
        EXPECT_EQ(store.drafts[6], "текст");
        EXPECT_EQ(store.draft_replies[6], 77);
        ASSERT_EQ(store.outbox.size(), 1u);
        EXPECT_EQ(outbox_rows(), (Rows{{earlier, "6", "раньше", "NULL", "0", "NULL"}}));
        EXPECT_EQ(side.query("SELECT body FROM drafts WHERE room=6"), (Rows{{"текст"}}));
        EXPECT_EQ(side.query("SELECT target FROM draft_replies WHERE room=6"), (Rows{{"77"}}));

        // No transaction is left open: once the fault is gone, sending works.
        side.exec("DROP TRIGGER f");
        // Acknowledging the new entry brings the outbox back to just `earlier` for the next
        // round's checks.
        ASSERT_TRUE(send_draft(store, 6).ok());
        ASSERT_TRUE(acknowledge_post(store, 6, store.outbox.back().nonce).ok());
    }
}

// send_draft deletes the drafts row only when it still holds the text being sent. A row changed by
// another connection survives, while the entry keeps the in-memory text.
TEST_F(OutboxTest, DraftRowEditedElsewhereStaysInTheFile) {
    store.drafts[2] = "в памяти";
    ASSERT_TRUE(save_draft(store, 2).ok());
    SideConnection(file()).exec("UPDATE drafts SET body='в файле' WHERE room=2");
    ASSERT_TRUE(send_draft(store, 2).ok());
    EXPECT_FALSE(store.drafts.contains(2));
    reopen();
    EXPECT_EQ(store.drafts[2], "в файле");
    ASSERT_EQ(store.outbox.size(), 1u);
    EXPECT_EQ(store.outbox[0].body, "в памяти");
}

// ---- reopening ----

TEST_F(OutboxTest, ReopeningKeepsEntriesInOrderWithNonceStateAndError) {
    // a is sent with no reply target; the target set on room 2 goes with b.
    std::string a = send(1, "первое");
    ASSERT_TRUE(set_reply_target(store, 2, 500).ok());
    std::string b = send(2, "второе");
    std::string c = send(1, "третье");
    ASSERT_TRUE(pump().has_value());  // a is attempted now
    ASSERT_TRUE(mark_post_failed(store, 2, b, "Канал закрыт").ok());
    std::vector<OutboxEntry> before = store.outbox;

    reopen();
    EXPECT_EQ(store.outbox, before);
    EXPECT_EQ(store.outbox[0].nonce, a);
    EXPECT_TRUE(store.outbox[0].attempted);
    EXPECT_EQ(store.outbox[1].error, "Канал закрыт");
    EXPECT_EQ(store.outbox[1].reply_to, 500);
    EXPECT_EQ(store.outbox[2].nonce, c);
    // in_flight and last_pump live only in memory, so a reopened store starts with neither.
    EXPECT_TRUE(store.in_flight.empty());
    EXPECT_FALSE(store.last_pump);
    // Everything without an error is offered again, with its own nonce.
    EXPECT_EQ(pump()->nonce, a);
}

// ---- pump ----

TEST_F(OutboxTest, PumpCarriesTheEntryAndWritesAttemptedFirst) {
    ASSERT_TRUE(set_reply_target(store, 3, -1).ok());
    std::string nonce = send(3, "ответ");
    // pump_outbox alone picks the entry and writes attempted, without consulting a queue.
    PumpResult pumped = pump_outbox(store);
    auto* post = std::get_if<OutboxPost>(&pumped);
    ASSERT_NE(post, nullptr);
    EXPECT_EQ(post->nonce, nonce);
    // The Post carries room, nonce, body and reply target, in that order.
    EXPECT_EQ(post->command, Command(commands::Post{3, nonce, "ответ", -1}));
    EXPECT_TRUE(store.outbox[0].attempted);
    // Column 4 is attempted; it is already 1 in the file when the post is returned.
    EXPECT_EQ(outbox_rows()[0][4], "1");
    // The pump alone marks nothing: that is the hand-over's job.
    EXPECT_TRUE(store.in_flight.empty());
    EXPECT_FALSE(store.last_pump);
}

TEST_F(OutboxTest, HandOversArePacedAndInOrder) {
    std::string a = send(1, "a");
    std::string b = send(2, "b");
    std::string c = send(1, "c");
    // Each hand-over stamps both last_pump and the entry's in_flight mark with the current time.
    SteadyTime start = clock.now();
    EXPECT_EQ(pump()->nonce, a);
    EXPECT_EQ(store.last_pump, start);
    EXPECT_EQ(store.in_flight.at(a), start);

    // Hand-overs are at least 150 ms apart, measured from last_pump: 149 999 999 ns is still too
    // early, and exactly 150 ms is enough.
    clock.advance(149'999'999ns);
    EXPECT_FALSE(pump());
    clock.advance(1ns);
    EXPECT_EQ(pump()->nonce, b);
    EXPECT_FALSE(pump());  // same instant
    clock.advance(150ms);
    EXPECT_EQ(pump()->nonce, c);
    clock.advance(150ms);
    // Entries already in flight are not offered again, however much time passes.
    EXPECT_FALSE(pump());  // all in flight
}

TEST_F(OutboxTest, ClockGoingBackwardsCountsAsTooEarly) {
    send(1, "a");
    send(1, "b");
    ASSERT_TRUE(pump());
    // Going back 1 s puts now before last_pump; this is treated as too early.
    clock.advance(-1s);
    EXPECT_FALSE(pump());
}

// A refused hand-over has already written attempted, but it sets neither in_flight nor last_pump.
// The same entry is offered again without waiting 150 ms.
TEST_F(OutboxTest, RefusedHandOverIsOfferedAgainAtOnceWithTheSameNonce) {
    std::string nonce = send(5, "x");
    SideConnection side(file());
    EXPECT_FALSE(pump(/*queue_takes=*/false));
    EXPECT_TRUE(store.in_flight.empty());
    EXPECT_FALSE(store.last_pump);
    EXPECT_EQ(outbox_rows()[0][4], "1");
    // A second write of attempted would now fail; none is made.
    side.exec("CREATE TRIGGER f BEFORE UPDATE ON outbox BEGIN SELECT RAISE(ABORT,'x'); END");
    // Because attempted is already true in memory, this pump makes no UPDATE, so the trigger has
    // nothing to abort.
    auto again = pump();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->nonce, nonce);
}

TEST_F(OutboxTest, FailedAttemptedWriteSendsNothing) {
    std::string nonce = send(5, "x");
    SideConnection side(file());
    side.exec("CREATE TRIGGER f BEFORE UPDATE ON outbox BEGIN SELECT RAISE(ABORT,'x'); END");
    bool offered = false;
    // The assignment both records the call and returns true, as an accepting queue would.
    Status pumped = hand_over_outbox(store, [&](Command&&) { return offered = true; });
    ASSERT_FALSE(pumped.ok());
    EXPECT_EQ(pumped.error().text, kStoreWriteFailedText);
    // The attempted write comes before the offer, so a failed write means the queue never sees the
    // command.
    EXPECT_FALSE(offered);
    EXPECT_FALSE(store.outbox[0].attempted);
    EXPECT_TRUE(store.in_flight.empty());
    EXPECT_EQ(outbox_rows()[0][4], "0");

    side.exec("DROP TRIGGER f");
    EXPECT_EQ(pump()->nonce, nonce);
}

// An entry with an error is skipped in favour of the next one. After 1 s the queued entry is in
// flight and the failed one is still skipped, so nothing is due.
TEST_F(OutboxTest, FailedAndInFlightEntriesDoNotHoldBackLaterOnes) {
    std::string failed = send(1, "a");
    std::string queued = send(1, "b");
    ASSERT_TRUE(mark_post_failed(store, 1, failed, "нет").ok());
    EXPECT_EQ(pump()->nonce, queued);
    clock.advance(1s);
    EXPECT_FALSE(pump());
}

TEST_F(OutboxTest, EntryWithoutConnectionCannotBeMarkedAttempted) {
    // A default ChatStore has no connection to write through.
    ChatStore empty;
    empty.outbox.push_back(OutboxEntry{std::nullopt, std::string(32, 'a'), "b", std::nullopt, 1, false});
    PumpResult pumped = pump_outbox(empty);
    ASSERT_TRUE(std::holds_alternative<Error>(pumped));
    EXPECT_EQ(std::get<Error>(pumped).text, kStoreWriteFailedText);
    // With attempted already true, no store write is needed, so the same store now yields a post.
    empty.outbox[0].attempted = true;  // already written once: no write needed
    EXPECT_TRUE(std::holds_alternative<OutboxPost>(pump_outbox(empty)));
}

// ---- overdue and lost connection ----

TEST_F(OutboxTest, OverdueAfterTwentyWholeSecondsAndResentOnlyAfterReconnection) {
    // The 20 s count runs from the hand-over, so an entry never handed over is not overdue.
    std::string nonce = send(1, "a");
    EXPECT_FALSE(is_post_overdue(store, nonce));
    ASSERT_TRUE(pump());
    // The boundary is inclusive: 1 ns short of 20 s is not overdue, and exactly 20 s is.
    clock.advance(20s - 1ns);
    EXPECT_FALSE(is_post_overdue(store, nonce));
    clock.advance(1ns);
    EXPECT_TRUE(is_post_overdue(store, nonce));
    clock.advance(5s);
    EXPECT_FALSE(pump());  // overdue is never resent on its own

    // clear_in_flight drops every in_flight mark and last_pump, so the entry is due again at once
    // with its own nonce.
    clear_in_flight(store);
    EXPECT_FALSE(is_post_overdue(store, nonce));
    EXPECT_FALSE(store.last_pump);
    auto again = pump();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->nonce, nonce);
}

// ---- answers ----

TEST_F(OutboxTest, AcknowledgeRemovesEntryReplyRowAndMark) {
    ASSERT_TRUE(set_reply_target(store, 1, 3).ok());
    std::string a = send(1, "a");
    std::string b = send(2, "b");
    ASSERT_TRUE(pump());

    // Both room and nonce must match. A mismatch is not an error, but it changes nothing in memory
    // or in the file.
    ASSERT_TRUE(acknowledge_post(store, 2, a).ok());  // wrong room: nothing
    ASSERT_TRUE(acknowledge_post(store, 1, std::string(32, '0')).ok());  // unknown nonce
    EXPECT_EQ(store.outbox.size(), 2u);
    EXPECT_EQ(outbox_rows().size(), 2u);

    // A match removes the entry, its outbox_replies row and its in_flight mark; b stays untouched.
    ASSERT_TRUE(acknowledge_post(store, 1, a).ok());
    EXPECT_FALSE(store.in_flight.contains(a));
    ASSERT_EQ(store.outbox.size(), 1u);
    EXPECT_EQ(store.outbox[0].nonce, b);
    EXPECT_EQ(outbox_rows(), (Rows{{b, "2", "b", "NULL", "0", "NULL"}}));
    EXPECT_EQ(SideConnection(file()).query("SELECT count(*) FROM outbox_replies"), (Rows{{"0"}}));
}

// The message list cancels an entry by the entry's own fields.
TEST_F(OutboxTest, CancelWithTheEntrysOwnNonceClearsItsMark) {
    send(1, "a");
    ASSERT_TRUE(pump());
    // entry, and with it the room and nonce arguments, refers to the very element that
    // acknowledge_post removes. The checks show the in_flight mark is still cleared.
    const OutboxEntry& entry = store.outbox[0];
    ASSERT_TRUE(acknowledge_post(store, entry.room, entry.nonce).ok());
    EXPECT_TRUE(store.outbox.empty());
    EXPECT_TRUE(store.in_flight.empty());
}

TEST_F(OutboxTest, FailureIsStoredAndRetryClearsIt) {
    std::string nonce = send(1, "a");
    ASSERT_TRUE(pump());
    // The failure text is stored in memory and in column 3, and the entry's in_flight mark is
    // dropped.
    ASSERT_TRUE(mark_post_failed(store, 1, nonce, "Слишком часто").ok());
    EXPECT_EQ(store.outbox[0].error, "Слишком часто");
    EXPECT_FALSE(store.in_flight.contains(nonce));
    EXPECT_EQ(outbox_rows()[0][3], "Слишком часто");
    clock.advance(1s);
    EXPECT_FALSE(pump());  // an entry with an error is never sent automatically

    SideConnection side(file());
    // This trigger blocks only writes of attempted. The retry's write of error still succeeds, and
    // the next pump shows that no second write of attempted is made.
    side.exec("CREATE TRIGGER f BEFORE UPDATE OF attempted ON outbox BEGIN SELECT RAISE(ABORT,'x'); END");
    // A nullopt error is a retry: it clears the stored error, so the entry becomes due again.
    ASSERT_TRUE(mark_post_failed(store, 1, nonce, std::nullopt).ok());  // retry
    EXPECT_FALSE(store.outbox[0].error);
    EXPECT_EQ(outbox_rows()[0][3], "NULL");
    auto again = pump();  // no second write of attempted
    ASSERT_TRUE(again);
    EXPECT_EQ(again->nonce, nonce);
}

TEST_F(OutboxTest, FailureForUnknownEntryWritesNothing) {
    std::string nonce = send(1, "a");
    // The trigger aborts any UPDATE, so both calls below can succeed only by writing nothing.
    SideConnection(file()).exec(
        "CREATE TRIGGER f BEFORE UPDATE ON outbox BEGIN SELECT RAISE(ABORT,'x'); END");
    EXPECT_TRUE(mark_post_failed(store, 1, std::string(32, 'b'), "нет").ok());
    EXPECT_TRUE(mark_post_failed(store, 2, nonce, "нет").ok());
    EXPECT_FALSE(store.outbox[0].error);
}

TEST_F(OutboxTest, FailedAnswerWritesKeepMemory) {
    std::string nonce = send(1, "a");
    ASSERT_TRUE(pump());
    SideConnection side(file());
    // Both UPDATE and DELETE on outbox are blocked, so marking a failure and acknowledging both
    // fail.
    side.exec(
        "CREATE TRIGGER f BEFORE UPDATE ON outbox BEGIN SELECT RAISE(ABORT,'x'); END;"
        "CREATE TRIGGER g BEFORE DELETE ON outbox BEGIN SELECT RAISE(ABORT,'x'); END;");
    EXPECT_EQ(mark_post_failed(store, 1, nonce, "нет").error().text, kStoreWriteFailedText);
    EXPECT_FALSE(store.outbox[0].error);
    // Memory follows the file: with the write refused, the error stays unset and the in_flight
    // mark stays.
    EXPECT_TRUE(store.in_flight.contains(nonce));
    EXPECT_EQ(acknowledge_post(store, 1, nonce).error().text, kStoreWriteFailedText);
    EXPECT_EQ(store.outbox.size(), 1u);
    EXPECT_TRUE(store.in_flight.contains(nonce));
    EXPECT_EQ(outbox_rows().size(), 1u);
}

// ---- crash safety ----

// Reads the child's reports ("<nonce>\n" after each COMMIT) until `wanted`
// nonces arrived or the pipe closed.
void read_reports(int fd, std::string& pending, std::vector<std::string>& nonces, std::size_t wanted) {
    char buffer[4096];
    while (nonces.size() < wanted) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        // End of file or a read error stops reading, even if fewer than `wanted` reports arrived.
        if (got <= 0) return;
        pending.append(buffer, static_cast<std::size_t>(got));
        // Complete lines become nonces; a partial line stays in pending and is finished by the
        // next read.
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            nonces.push_back(pending.substr(0, end));
            pending.erase(0, end + 1);
        }
    }
}

// A child sends drafts in a loop and is killed at random points; whatever
// it reported as committed must be in the file exactly once, and nothing
// else but at most the one entry committed just before the kill; and no
// entry is still its room's draft.
TEST(OutboxCrash, KilledSenderLosesNoCommittedEntryAndInventsNone) {
    TempDir folder;
    std::mt19937 random(20240611);
    std::vector<std::string> reported;  // across all rounds, in order
    std::size_t unreported_allowed = 0;
    // Every round's child opens the same folder, so entries pile up across rounds and every check
    // covers all earlier rounds.
    for (int round = 0; round < 8; ++round) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(fds[0]);
            // The child opens the store without the manual clock.
            auto opened = open_chat_store(folder.path(), kUrl, kAccount, kLogin);
            if (!opened) ::_exit(2);
            ChatStore& store = *opened;
            // The loop is far longer than the parent waits, so the kill always lands while it is
            // still sending.
            for (int k = 0; k < 100000; ++k) {
                // Rooms cycle through 1 to 3, and every fourth send carries a reply target.
                std::uint64_t room = 1 + static_cast<std::uint64_t>(k % 3);
                store.drafts[room] = "сообщение " + std::to_string(round) + "/" + std::to_string(k);
                if (!save_draft(store, room)) ::_exit(3);
                if (k % 4 == 0 && !set_reply_target(store, room, k)) ::_exit(3);
                if (!send_draft(store, room)) ::_exit(4);
                // A nonce is reported only after send_draft returned, that is, after its COMMIT.
                // Each exit code marks a different failed step.
                std::string line = store.outbox.back().nonce + "\n";
                if (::write(fds[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
                    ::_exit(5);
                }
            }
            ::_exit(0);
        }
        ::close(fds[1]);
        std::vector<std::string> nonces;
        std::string pending;
        // The parent waits for 1 to 25 reports, then for up to 3 ms, before it kills the child, so
        // kills land at varied points of a send.
        read_reports(fds[0], pending, nonces, std::uniform_int_distribution<std::size_t>(1, 25)(random));
        ::usleep(std::uniform_int_distribution<useconds_t>(0, 3000)(random));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // A child that exited on its own failed some step, which its exit code identifies.
        ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself: " << status;
        // Once the child is dead the pipe's write end is closed, so this drains every report that
        // was written and then stops at end of file.
        read_reports(fds[0], pending, nonces, SIZE_MAX);  // what was written before the kill
        ::close(fds[0]);
        reported.insert(reported.end(), nonces.begin(), nonces.end());
        // A kill between a COMMIT and its report can leave one stored entry nobody reported, so
        // the allowance grows by one each round.
        ++unreported_allowed;

        auto reopened = open_chat_store(folder.path(), kUrl, kAccount, kLogin);
        ASSERT_TRUE(reopened.ok()) << "round " << round;
        std::vector<std::string> stored;
        for (const auto& entry : reopened->outbox) stored.push_back(entry.nonce);
        std::set<std::string> stored_set(stored.begin(), stored.end());
        ASSERT_EQ(stored_set.size(), stored.size()) << "a nonce is stored twice";
        std::size_t found = 0;
        for (const auto& nonce : reported) found += stored_set.count(nonce);
        EXPECT_EQ(found, reported.size()) << "a committed entry is missing, round " << round;
        // found cannot exceed stored.size(), because it counts reported nonces that are present in
        // the file.
        EXPECT_LE(stored.size() - found, unreported_allowed) << "entries nobody committed";
        // The reported ones keep their order among the stored ones.
        std::vector<std::string> reported_in_file;
        std::set<std::string> reported_set(reported.begin(), reported.end());
        for (const auto& nonce : stored) {
            if (reported_set.contains(nonce)) reported_in_file.push_back(nonce);
        }
        EXPECT_EQ(reported_in_file, reported);
        // A send is one transaction: its entry never stands beside the
        // draft it was sent from.
        for (const auto& entry : reopened->outbox) {
            // Draft texts are unique per round and send, so a body equal to the room's draft means
            // that draft survived its own send.
            auto draft = reopened->drafts.find(entry.room);
            EXPECT_FALSE(draft != reopened->drafts.end() && draft->second == entry.body)
                << "round " << round << ": the entry " << entry.nonce << " is still room " << entry.room
                << "'s draft";
        }
        // Later rounds would only repeat the first failure, so the test stops there.
        if (::testing::Test::HasFailure()) return;
    }
    // Each round normally reports at least one commit, so more than 8 shows the children actually
    // got to send.
    EXPECT_GT(reported.size(), 8u);
}

}  // namespace
}  // namespace quorin
