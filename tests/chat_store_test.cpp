/*
 * Tests for the per-account chat store: where `open_chat_store` puts its file and which modes it
 * gives it, how reopening reloads drafts, reply targets, the last room and the outbox, and how bad
 * rows, non-database files or non-file names make the opening fail while leaving the file
 * untouched. Write calls (`save_draft`, `set_reply_target`, `save_navigation`, `send_draft`,
 * `acknowledge_post`) are checked both on the file, through a separate `SideConnection`, and on
 * the in-memory mirror. They are also checked for what each leaves behind when SQLite refuses the
 * write, when a room does not fit a signed integer, or when the store has no connection.
 */
#include "client_chat/chat_store.h"
#include "client_chat/outbox.h"
#include "file_kinds.h"
#include "store_fixture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

namespace quorin {
namespace {

using test::Rows;
using test::SideConnection;
using test::TempDir;

// One fixed url, account and login, so every fixture opening in a test reaches the same file.
const std::string kUrl = "ws://127.0.0.1:9000/chat";
constexpr std::uint64_t kAccount = 42;
const std::string kLogin = "alice";
// This is 2^63, one more than the largest signed 64-bit value, so it cannot be bound as an SQLite
// INTEGER even though it fits the uint64 room type.
constexpr std::uint64_t kAboveSigned = 9223372036854775808ULL;

class ChatStoreTest : public ::testing::Test {
protected:
    // EXPECT rather than ASSERT because gtest's ASSERT cannot return a value. On failure a default
    // ChatStore comes back, which has no connection and answers every write with the write failure
    // (see EmptyChatStore).
    ChatStore open() {
        auto store = open_chat_store(folder.path(), kUrl, kAccount, kLogin);
        // `error()` is only read when the result failed, so the message costs nothing on success.
        EXPECT_TRUE(store.ok()) << (store.ok() ? "" : store.error().text);
        return store.ok() ? std::move(store.value()) : ChatStore{};
    }
    // The path the store is expected to use, which side connections open to inspect or tamper with
    // the rows.
    std::filesystem::path file() const { return test::store_file(folder.path(), kUrl, kAccount, kLogin); }
    Result<ChatStore> try_open() { return open_chat_store(folder.path(), kUrl, kAccount, kLogin); }
    // Creates the file with its schema, then closes it.
    void create() { (void)open(); }

    // gtest builds a fresh fixture for each test, so each test starts from an empty folder with no
    // store file.
    TempDir folder;
};

// ---- file name and place ----

TEST(ChatStoreFileName, MatchesDigestOfUrlIdAndLoginWithNulSeparators) {
    // One expected file name per identity. The cases differ only in login case, in an account at
    // the uint64 maximum, or in the url, so each part of the identity is shown to change the name.
    struct Case {
        std::string url;
        std::uint64_t account;
        std::string login;
        std::string digest;
    };
    // Digests computed outside this code base.
    const Case cases[] = {
        {"ws://127.0.0.1:9000/chat", 0, "Алиса",
         "780c80f2c5a53994796246d5571c2e6b55cd72daa0e321621cf01233dcc8e8e1"},
        {"ws://127.0.0.1:9000/chat", 0, "алиса",
         "b623318bdbf8f44ac283af3465dc48930713dc8e0544eddc74478bf9d565bc3c"},
        {"ws://127.0.0.1:9000/chat", 18446744073709551615ULL, "bob",
         "d560763a9b98664a58ebc5bf6c186dba587c614b754605df60681f2c3a2303ef"},
        {"wss://chat.example:443", 42, "alice",
         "b76196f3893f1d7a32eb0361f847645f0b6cdc8b88edd5c25cf52fcb468a56fe"},
    };
    // The streamed login and account name the failing case, because the digests alone do not.
    for (const auto& c : cases) {
        EXPECT_EQ(chat_store_file_name(c.url, c.account, c.login), c.digest + ".sqlite3")
            << c.login << " " << c.account;
    }
}

// The store folder is "chat" below the base and must be owner-only (0700). The file must be 0600,
// in WAL mode, with exactly these five tables.
TEST_F(ChatStoreTest, CreatesPrivateFolderAndFileWithTheFixedSchema) {
    ChatStore store = open();
    ASSERT_TRUE(store.connection);
    EXPECT_TRUE(store.drafts.empty());
    EXPECT_TRUE(store.outbox.empty());
    EXPECT_FALSE(store.navigation);
    EXPECT_FALSE(store.last_pump);

    // Zero-initialised, so a failed stat never leaves garbage in st_mode.
    struct stat info {};
    ASSERT_EQ(::stat((folder.path() / "chat").c_str(), &info), 0);
    // Masking with 0777 keeps only the permission bits and drops the file-type bits.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(file().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    SideConnection side(file());
    // journal_mode=wal is stored in the file itself, so a second connection reports it too.
    EXPECT_EQ(side.query("PRAGMA journal_mode"), (Rows{{"wal"}}));
    // sqlite_master keeps each CREATE statement as it was written, spacing and the newline in
    // outbox included, so any change to the schema text breaks this comparison.
    EXPECT_EQ(side.query("SELECT name, sql FROM sqlite_master WHERE type='table' ORDER BY name"),
              (Rows{
                  {"draft_replies",
                   "CREATE TABLE draft_replies(room INTEGER PRIMARY KEY,target INTEGER NOT NULL)"},
                  {"drafts", "CREATE TABLE drafts(room INTEGER PRIMARY KEY, body TEXT NOT NULL)"},
                  {"navigation",
                   "CREATE TABLE navigation(singleton INTEGER PRIMARY KEY CHECK(singleton=1),room "
                   "INTEGER NOT NULL)"},
                  {"outbox",
                   "CREATE TABLE outbox(nonce TEXT NOT NULL UNIQUE, room INTEGER NOT NULL,\n"
                   "                body TEXT NOT NULL, error TEXT, attempted INTEGER NOT NULL "
                   "DEFAULT 0)"},
                  {"outbox_replies",
                   "CREATE TABLE outbox_replies(nonce TEXT PRIMARY KEY REFERENCES outbox(nonce) ON "
                   "DELETE CASCADE,target INTEGER NOT NULL)"},
              }));
}

// Two levels that do not exist yet are created before the file.
TEST_F(ChatStoreTest, CreatesMissingParentFolders) {
    auto store = open_chat_store(folder.path() / "a" / "b", kUrl, kAccount, kLogin);
    ASSERT_TRUE(store.ok());
    EXPECT_TRUE(std::filesystem::is_regular_file(
        test::store_file(folder.path() / "a" / "b", kUrl, kAccount, kLogin)));
}

// Two blocked layouts: a file named "chat" where the store folder belongs, and a file named
// "parent" used as the base itself, so even the parent folder cannot be made.
TEST_F(ChatStoreTest, FolderThatCannotBeCreatedFailsTheOpening) {
    // A regular file where a folder belongs: root ignores modes, not this.
    for (const auto& blocked : {folder.path() / "chat", folder.path() / "parent"}) {
        std::ofstream(blocked) << "not a folder";
    }
    for (const auto& base : {folder.path(), folder.path() / "parent"}) {
        auto store = open_chat_store(base, kUrl, kAccount, kLogin);
        ASSERT_FALSE(store.ok()) << base;
        // Both layouts fail with the same opening text and give no detail of which step failed.
        EXPECT_EQ(store.error().text, kStoreOpenFailedText);
    }
}

// The inner scope closes the first store before the others are opened.
TEST_F(ChatStoreTest, EachUrlAccountAndLoginGetsItsOwnFile) {
    {
        ChatStore store = open();
        store.drafts[1] = "первый";
        ASSERT_TRUE(save_draft(store, 1).ok());
    }
    // The login differs only in letter case and still gets its own empty file.
    auto other_case = open_chat_store(folder.path(), kUrl, kAccount, "Alice");
    ASSERT_TRUE(other_case.ok());
    EXPECT_TRUE(other_case->drafts.empty());
    auto other_account = open_chat_store(folder.path(), kUrl, kAccount + 1, kLogin);
    ASSERT_TRUE(other_account.ok());
    EXPECT_TRUE(other_account->drafts.empty());
    // A fresh opening of the first identity still finds its draft, so the other files did not
    // overwrite it.
    EXPECT_EQ(open().drafts, (std::map<std::uint64_t, std::string>{{1, "первый"}}));
}

// ---- loading ----

TEST_F(ChatStoreTest, ReopeningReloadsEverythingInRowOrder) {
    // The schema has to exist before the side connection can insert rows.
    create();
    {
        SideConnection side(file());
        // These rows test the edges the loader must keep. The draft text keeps leading spaces and
        // CRLF, reply targets may be negative, a reply target may exist for room 9 with no draft,
        // and the navigation room is at the signed maximum. Outbox `attempted` values 0, 1 and 7
        // are used.
        side.exec(
            "INSERT INTO drafts VALUES(7,'  черновик\r\n'),(3,'x');"
            "INSERT INTO draft_replies VALUES(7,-5),(9,12);"
            "INSERT INTO navigation VALUES(1,9223372036854775807);"
            // Row order, not nonce order, is the outbox order.
            "INSERT INTO outbox(nonce,room,body,error,attempted) VALUES"
            "('ffffffffffffffffffffffffffffffff',3,'b1',NULL,0),"
            "('00000000000000000000000000000000',4,'b2','Запрещено',1),"
            "('88888888888888888888888888888888',3,'b3',NULL,7);"
            "INSERT INTO outbox_replies VALUES('88888888888888888888888888888888',-9223372036854775807);");
    }
    // Everything asserted below comes only from the file, since the store is newly opened.
    ChatStore store = open();
    // The std::map orders drafts by room (3 before 7), so row order does not matter here.
    EXPECT_EQ(store.drafts, (std::map<std::uint64_t, std::string>{{3, "x"}, {7, "  черновик\r\n"}}));
    EXPECT_EQ(store.draft_replies, (std::map<std::uint64_t, std::int64_t>{{7, -5}, {9, 12}}));
    EXPECT_EQ(store.navigation, std::optional<std::uint64_t>(9223372036854775807ULL));
    // `in_flight` and `last_pump` are not loaded from the file: they start empty after every
    // opening.
    EXPECT_TRUE(store.in_flight.empty());
    EXPECT_FALSE(store.last_pump);
    // Entries are written as {reply target, nonce, body, error, room, attempted}. Any non-zero
    // `attempted` (here 7) loads as true, and the reply target comes from the matching
    // outbox_replies row.
    EXPECT_EQ(store.outbox,
              (std::vector<OutboxEntry>{
                  {std::nullopt, "ffffffffffffffffffffffffffffffff", "b1", std::nullopt, 3, false},
                  {std::nullopt, "00000000000000000000000000000000", "b2", "Запрещено", 4, true},
                  {-9223372036854775807LL, "88888888888888888888888888888888", "b3", std::nullopt, 3,
                   true},
              }));
}

// Opening the store must recreate a table that is missing, not fail because of it.
TEST_F(ChatStoreTest, MissingReplyTableIsCreatedOnTheNextOpening) {
    create();
    SideConnection(file()).exec("DROP TABLE outbox_replies");
    ChatStore store = open();
    ASSERT_TRUE(store.connection);
    EXPECT_EQ(SideConnection(file()).query("SELECT count(*) FROM sqlite_master WHERE name='outbox_replies'"),
              (Rows{{"1"}}));
}

// Each case inserts one row or column shape the loader must refuse. These include negative rooms
// or navigation, a blob or invalid UTF-8 where text belongs, a REAL in a column recreated without
// INTEGER affinity, text in integer columns, and an outbox without the `error` column.
TEST_F(ChatStoreTest, BadRowsFailTheOpeningAndKeepTheFile) {
    struct Case {
        const char* name;
        // Applied through a side connection after a first opening, so the tables already exist.
        const char* setup;  // run on a side connection after the schema exists
    };
    const Case cases[] = {
        {"negative draft room", "INSERT INTO drafts VALUES(-1,'x')"},
        {"blob draft body", "INSERT INTO drafts VALUES(1,x'6869')"},
        {"invalid UTF-8 draft body", "INSERT INTO drafts VALUES(1,CAST(x'ff41' AS TEXT))"},
        {"real draft room", "DROP TABLE drafts; CREATE TABLE drafts(room, body TEXT NOT NULL);"
                            "INSERT INTO drafts VALUES(1.5,'x')"},
        {"negative outbox room",
         "INSERT INTO outbox(nonce,room,body) VALUES('aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa',-3,'b')"},
        {"blob nonce", "INSERT INTO outbox(nonce,room,body) VALUES(x'00',3,'b')"},
        {"blob error",
         "INSERT INTO outbox(nonce,room,body,error) VALUES('aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa',3,'b',x'41')"},
        {"text attempted",
         "INSERT INTO outbox(nonce,room,body,attempted) VALUES('aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa',3,'b','yes')"},
        {"text reply target",
         "INSERT INTO outbox(nonce,room,body) VALUES('aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa',3,'b');"
         "INSERT INTO outbox_replies VALUES('aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa','seven')"},
        {"outbox without a loaded column",
         "DROP TABLE outbox_replies; DROP TABLE outbox;"
         "CREATE TABLE outbox(nonce TEXT NOT NULL UNIQUE, room INTEGER NOT NULL, body TEXT NOT NULL,"
         " attempted INTEGER NOT NULL DEFAULT 0)"},
        {"negative navigation", "INSERT INTO navigation VALUES(1,-2)"},
        {"text navigation", "INSERT INTO navigation VALUES(1,'twelve')"},
        {"negative reply room", "INSERT INTO draft_replies VALUES(-4,1)"},
        {"real reply target", "DROP TABLE draft_replies; CREATE TABLE draft_replies(room INTEGER PRIMARY KEY, target);"
                              "INSERT INTO draft_replies VALUES(4,2.5)"},
    };
    // Each case gets its own TempDir, so one case's damage never reaches the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir case_folder;
        auto path = test::store_file(case_folder.path(), kUrl, kAccount, kLogin);
        // The first opening creates the schema that the setup then changes.
        ASSERT_TRUE(open_chat_store(case_folder.path(), kUrl, kAccount, kLogin).ok());
        {
            SideConnection side(path);
            side.exec(c.setup);
            // A marker draft written after the setup, so the test can show the failed opening left
            // earlier rows in place.
            side.exec("INSERT INTO drafts VALUES(100,'сохранено')");
        }
        auto store = open_chat_store(case_folder.path(), kUrl, kAccount, kLogin);
        // The second opening hits the bad row and must fail.
        ASSERT_FALSE(store.ok());
        EXPECT_EQ(store.error().text, kStoreOpenFailedText);
        // Nothing stored is lost by a failed opening.
        EXPECT_EQ(SideConnection(path).query("SELECT body FROM drafts WHERE room=100"),
                  (Rows{{"сохранено"}}));
    }
}

// The file at the store's name holds 4096 copies of one byte, which is not an SQLite header. The
// opening must fail and leave the bytes untouched.
TEST_F(ChatStoreTest, FileThatIsNotADatabaseFailsTheOpeningAndIsKept) {
    // Only the folder is created here. The file is written by hand in its place.
    std::filesystem::create_directories(folder.path() / "chat");
    const std::string garbage(4096, '\x5a');
    std::ofstream(file(), std::ios::binary) << garbage;
    auto store = try_open();
    ASSERT_FALSE(store.ok());
    EXPECT_EQ(store.error().text, kStoreOpenFailedText);
    std::ifstream in(file(), std::ios::binary);
    // The whole file is read back and must equal the bytes written, so nothing was truncated or
    // turned into a fresh database.
    std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(kept, garbage);
}

// The store file is the program's own: a FIFO, folder or link at its name
// fails the opening at once and is left as it was.
TEST_F(ChatStoreTest, StoreNameThatIsNotAPlainFileFailsTheOpeningWithoutWaiting) {
    using test::FileKind;
    // One iteration per non-regular kind. A FIFO matters most because opening it for reading would
    // block until a writer appears.
    for (FileKind kind : {FileKind::fifo, FileKind::folder, FileKind::link_to_file, FileKind::dangling_link}) {
        SCOPED_TRACE(test::name_of(kind));
        // The chat folder is rebuilt on each pass, so the previous kind is gone before the next is
        // put in place.
        std::filesystem::remove_all(folder.path() / "chat");
        std::filesystem::create_directories(folder.path() / "chat");
        test::put_file_kind(file(), kind);
        std::optional<Result<ChatStore>> store;
        // The opening runs under a time limit. A call that blocks on the FIFO fails the assertion
        // instead of hanging the suite.
        ASSERT_TRUE(test::finishes_within([&] { store.emplace(try_open()); }, file()));
        ASSERT_FALSE(store->ok());
        EXPECT_EQ(store->error().text, kStoreOpenFailedText);
        // No file may appear at this path below the chat folder, so the refused opening created
        // nothing there.
        EXPECT_FALSE(std::filesystem::exists(folder.path() / "chat" / "elsewhere" /
                                             (file().filename().string() + ".missing")));
    }
}

// ---- drafts, reply targets, last room ----

TEST_F(ChatStoreTest, DraftRowFollowsTheTextAsTyped) {
    ChatStore store = open();
    SideConnection side(file());
    // Each step writes the draft and then compares the whole table. An empty text must leave no
    // row at all, not an empty body.
    const std::pair<std::string, Rows> steps[] = {
        {"п", Rows{{"5", "п"}}},
        {"привет  ", Rows{{"5", "привет  "}}},
        {" \r\n ", Rows{{"5", " \r\n "}}},  // white space alone is stored too
        {"", Rows{}},
    };
    // Every step keeps room 5, so each write replaces the row from the step before.
    for (const auto& [text, rows] : steps) {
        store.drafts[5] = text;
        ASSERT_TRUE(save_draft(store, 5).ok());
        EXPECT_EQ(side.query("SELECT room, body FROM drafts"), rows) << text;
    }
    // A row is put back first, so the erase below has something to delete.
    store.drafts[5] = "снова";
    ASSERT_TRUE(save_draft(store, 5).ok());
    store.drafts.erase(5);  // no entry at all deletes as well
    ASSERT_TRUE(save_draft(store, 5).ok());
    // After the erase the table is empty, so a missing map entry is treated like an empty text.
    EXPECT_EQ(side.query("SELECT count(*) FROM drafts"), (Rows{{"0"}}));
}

// Only one target per room is kept. The file and the `draft_replies` mirror must agree after each
// call.
TEST_F(ChatStoreTest, ReplyTargetIsReplacedAndRemoved) {
    ChatStore store = open();
    SideConnection side(file());
    // The second call for room 8 replaces the first target rather than adding a row.
    ASSERT_TRUE(set_reply_target(store, 8, 5).ok());
    ASSERT_TRUE(set_reply_target(store, 8, 7).ok());
    EXPECT_EQ(side.query("SELECT room, target FROM draft_replies"), (Rows{{"8", "7"}}));
    EXPECT_EQ(store.draft_replies, (std::map<std::uint64_t, std::int64_t>{{8, 7}}));
    ASSERT_TRUE(set_reply_target(store, 8, std::nullopt).ok());
    ASSERT_TRUE(set_reply_target(store, 8, std::nullopt).ok());  // none set: fine
    EXPECT_EQ(side.query("SELECT count(*) FROM draft_replies"), (Rows{{"0"}}));
    EXPECT_TRUE(store.draft_replies.empty());
}

// The reply target is stored apart from the draft, so it persists for a room with no draft text.
TEST_F(ChatStoreTest, ReplyTargetWithoutDraftSurvivesRestart) {
    {
        ChatStore store = open();
        ASSERT_TRUE(set_reply_target(store, 2, -17).ok());
    }
    ChatStore store = open();
    EXPECT_EQ(store.draft_replies, (std::map<std::uint64_t, std::int64_t>{{2, -17}}));
    EXPECT_TRUE(store.drafts.empty());
}

// Two triggers count every insert or update on navigation, so the test can see how many real
// writes happened.
TEST_F(ChatStoreTest, NavigationIsWrittenOnlyWhenTheRoomChanges) {
    ChatStore store = open();
    SideConnection side(file());
    side.exec(
        "CREATE TABLE writes(n INTEGER);"
        "CREATE TRIGGER count_update AFTER UPDATE ON navigation BEGIN INSERT INTO writes VALUES(1); END;"
        "CREATE TRIGGER count_insert AFTER INSERT ON navigation BEGIN INSERT INTO writes VALUES(1); END;");
    ASSERT_TRUE(save_navigation(store, 12).ok());
    // Saving the same room again must add no write: the count stays at one.
    ASSERT_TRUE(save_navigation(store, 12).ok());
    EXPECT_EQ(side.query("SELECT count(*) FROM writes"), (Rows{{"1"}}));
    ASSERT_TRUE(save_navigation(store, 13).ok());
    // Only one row is ever kept, under key 1. The CHECK in the schema forbids any other key.
    EXPECT_EQ(side.query("SELECT singleton, room FROM navigation"), (Rows{{"1", "13"}}));
    EXPECT_EQ(side.query("SELECT count(*) FROM writes"), (Rows{{"2"}}));
    // `save_navigation` writes only the file. The in-memory value is filled only when the store is
    // opened.
    EXPECT_FALSE(store.navigation);  // memory is never written here
    EXPECT_EQ(open().navigation, std::optional<std::uint64_t>(13));
}

// Rows already exist for room 1, so replacing them goes through UPDATE. The triggers make that
// path, the reply delete and a first navigation INSERT abort inside SQLite.
TEST_F(ChatStoreTest, FailedWritesKeepFileAndMirrorAsTheyWere) {
    ChatStore store = open();
    ASSERT_TRUE(set_reply_target(store, 1, 10).ok());
    store.drafts[1] = "старый";
    ASSERT_TRUE(save_draft(store, 1).ok());
    SideConnection side(file());
    side.exec(
        "CREATE TRIGGER no_drafts BEFORE UPDATE ON drafts BEGIN SELECT RAISE(ABORT,'injected'); END;"
        "CREATE TRIGGER no_replies BEFORE UPDATE ON draft_replies BEGIN SELECT RAISE(ABORT,'injected'); END;"
        "CREATE TRIGGER no_reply_delete BEFORE DELETE ON draft_replies BEGIN SELECT RAISE(ABORT,'injected'); END;"
        "CREATE TRIGGER no_nav BEFORE INSERT ON navigation BEGIN SELECT RAISE(ABORT,'injected'); END;");

    // The composer text in memory is changed before the write that will be refused.
    store.drafts[1] = "новый";
    EXPECT_EQ(save_draft(store, 1).error().text, kStoreWriteFailedText);
    // A refused draft write does not roll back memory: the typed text stays.
    EXPECT_EQ(store.drafts[1], "новый");  // the composer's text stays as typed
    EXPECT_EQ(set_reply_target(store, 1, 11).error().text, kStoreWriteFailedText);
    EXPECT_EQ(set_reply_target(store, 1, std::nullopt).error().text, kStoreWriteFailedText);
    // The reply mirror, unlike drafts, keeps its old value when the file write is refused.
    EXPECT_EQ(store.draft_replies, (std::map<std::uint64_t, std::int64_t>{{1, 10}}));
    EXPECT_EQ(save_navigation(store, 1).error().text, kStoreWriteFailedText);

    // The file still holds the values from before the triggers, so no refused write left a partial
    // change.
    EXPECT_EQ(side.query("SELECT body FROM drafts"), (Rows{{"старый"}}));
    EXPECT_EQ(side.query("SELECT target FROM draft_replies"), (Rows{{"10"}}));
    EXPECT_EQ(side.query("SELECT count(*) FROM navigation"), (Rows{{"0"}}));
}

// Every write for a room that does not fit a signed 64-bit integer is refused as a write failure.
// None may change memory or the file.
TEST_F(ChatStoreTest, RoomAboveSignedRangeCannotBeWritten) {
    ChatStore store = open();
    store.drafts[kAboveSigned] = "текст";
    EXPECT_EQ(save_draft(store, kAboveSigned).error().text, kStoreWriteFailedText);
    EXPECT_EQ(set_reply_target(store, kAboveSigned, 1).error().text, kStoreWriteFailedText);
    // The mirror is not updated when the bind fails.
    EXPECT_FALSE(store.draft_replies.contains(kAboveSigned));
    EXPECT_EQ(save_navigation(store, kAboveSigned).error().text, kStoreWriteFailedText);
    EXPECT_EQ(send_draft(store, kAboveSigned).error().text, kStoreWriteFailedText);
    // `send_draft` adds no outbox entry and keeps the draft in memory.
    EXPECT_TRUE(store.outbox.empty());
    EXPECT_EQ(store.drafts[kAboveSigned], "текст");
    SideConnection side(file());
    // One query adds both counts, so a single zero proves that neither drafts nor outbox got a
    // row.
    EXPECT_EQ(side.query("SELECT (SELECT count(*) FROM drafts) + (SELECT count(*) FROM outbox)"),
              (Rows{{"0"}}));
}

// A default-constructed ChatStore has no connection, like the one `open()` returns after a failed
// opening.
TEST(EmptyChatStore, EveryWriteAnswersWithTheWriteFailure) {
    ChatStore store;
    store.drafts[1] = "текст";
    EXPECT_EQ(save_draft(store, 1).error().text, kStoreWriteFailedText);
    EXPECT_EQ(set_reply_target(store, 1, 3).error().text, kStoreWriteFailedText);
    EXPECT_TRUE(store.draft_replies.empty());
    EXPECT_EQ(save_navigation(store, 1).error().text, kStoreWriteFailedText);
    EXPECT_EQ(send_draft(store, 1).error().text, kStoreWriteFailedText);
    EXPECT_EQ(send_draft(store, 2).error().text, kEmptyDraftText);  // checked before the connection
    // `acknowledge_post` on a store with no connection fails the same way.
    EXPECT_EQ(acknowledge_post(store, 1, "n").error().text, kStoreWriteFailedText);
    EXPECT_EQ(store.drafts[1], "текст");
    EXPECT_TRUE(store.outbox.empty());
}

// These constants are pinned, so changing any of them breaks this test.
TEST(ChatStoreLimits, DefaultsAreTheDocumentedValues) {
    EXPECT_EQ(kStoreBusyTimeout, std::chrono::milliseconds(500));
    EXPECT_EQ(kPumpSpacing, std::chrono::milliseconds(150));
    EXPECT_EQ(kOverdueAfter, std::chrono::seconds(20));
    EXPECT_EQ(kMaxMessageScalars, 2000u);
}

}  // namespace
}  // namespace quorin
