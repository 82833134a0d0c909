/*
 * Tests the client_chat SQLite wrapper against a real database file in a temporary folder. The
 * fixture opens a connection and creates two tables before each test, and prepare unwraps the
 * wrapper's result into a Statement. The cases cover several rules: typed column reads accept only
 * their own storage class, and text binding round-trips bytes but refuses invalid UTF-8. They also
 * check that execute_done refuses statements that yield rows. Returning a Statement resets and
 * clears it for reuse, while preparing the same text when one is still held yields a separate
 * statement.
 */
#include "client_chat/sqlite.h"
#include "store_fixture.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace quorin::sqlite {
namespace {

// SQLITE_OPEN_NOMUTEX skips SQLite's per-connection mutex; each test uses the connection from one
// thread only.
constexpr int kFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;

class SqliteTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = Connection::open((folder.path() / "db.sqlite3").string(), kFlags);
        ASSERT_TRUE(opened.ok()) << opened.error().text;
        db = std::move(*opened);
        // t has no declared type, so a value keeps the storage class it was bound with; n has
        // INTEGER affinity.
        ASSERT_TRUE(db.execute_batch("CREATE TABLE t(v); CREATE TABLE n(x INTEGER)").ok());
    }
    Statement prepare(const std::string& sql) {
        auto statement = db.prepare(sql);
        EXPECT_TRUE(statement.ok()) << (statement.ok() ? "" : statement.error().text);
        // On failure the expectation records the error text and a default Statement is returned so
        // the test body still runs.
        return statement.ok() ? std::move(*statement) : Statement{};
    }

    test::TempDir folder;
    Connection db;
};

TEST_F(SqliteTest, ColumnReadsAcceptOnlyTheirOwnStorageClass) {
    struct Case {
        const char* value;
        StorageClass storage;
        bool as_integer;
        bool as_text;
    };
    // Each value is spliced after SELECT as a SQL literal; the last one has text storage class but
    // bytes that are not valid UTF-8, so column_text refuses it.
    const Case cases[] = {
        {"-9223372036854775808", StorageClass::integer, true, false},
        {"1.0", StorageClass::real, false, false},
        {"'12'", StorageClass::text, false, true},
        {"''", StorageClass::text, false, true},
        {"x'3132'", StorageClass::blob, false, false},
        {"NULL", StorageClass::null, false, false},
        {"CAST(x'c0af' AS TEXT)", StorageClass::text, false, false},  // overlong '/'
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        Statement row = prepare(std::string("SELECT ") + c.value);
        ASSERT_TRUE(*row.step());
        EXPECT_EQ(row.column_class(0), c.storage);
        EXPECT_EQ(row.column_integer(0).ok(), c.as_integer);
        EXPECT_EQ(row.column_text(0).ok(), c.as_text);
        EXPECT_FALSE(row.column_integer(1).ok());  // past the last column
    }
}

TEST_F(SqliteTest, TextRoundTripsBytesIncludingNulAndStaysTextWhenEmpty) {
    // The NUL case passes its length so the string keeps all three bytes instead of stopping at
    // the NUL.
    const std::string values[] = {"", std::string("a\0b", 3), "Ёж \u2028 🦊"};
    for (const auto& value : values) {
        Statement insert = prepare("INSERT INTO t VALUES(?1)");
        ASSERT_TRUE(insert.bind_text(1, value).ok());
        ASSERT_TRUE(insert.execute_done().ok());
    }
    Statement rows = prepare("SELECT v FROM t ORDER BY rowid");
    for (const auto& value : values) {
        ASSERT_TRUE(*rows.step());
        ASSERT_EQ(rows.column_class(0), StorageClass::text);  // '' is not NULL
        EXPECT_EQ(*rows.column_text(0), value);
    }
    EXPECT_FALSE(*rows.step());
}

TEST_F(SqliteTest, InvalidUtf8IsNeverBound) {
    Statement insert = prepare("INSERT INTO t VALUES(?1)");
    // A lone 0xff byte, an encoded surrogate, and a multibyte sequence cut off at the end.
    for (std::string bad : {std::string("\xff"), std::string("\xed\xa0\x80"), std::string("a\xd0")}) {
        EXPECT_FALSE(insert.bind_text(1, bad).ok());
    }
}

TEST_F(SqliteTest, ExecuteDoneRefusesAStatementThatYieldsARow) {
    EXPECT_FALSE(prepare("SELECT 1").execute_done().ok());
    EXPECT_TRUE(prepare("INSERT INTO n VALUES(1)").execute_done().ok());
    // RETURNING makes the INSERT yield a row, so execute_done refuses it just as it refuses a
    // SELECT.
    Statement failing = prepare("INSERT INTO n VALUES(1) RETURNING x");
    EXPECT_FALSE(failing.execute_done().ok());
}

TEST_F(SqliteTest, CachedStatementIsResetAndClearedWhenReturned) {
    ASSERT_TRUE(db.execute_batch("INSERT INTO n VALUES(1),(2),(3)").ok());
    {
        Statement rows = prepare("SELECT x FROM n WHERE x>=?1 ORDER BY x");
        ASSERT_TRUE(rows.bind_integer(1, 2).ok());
        ASSERT_TRUE(*rows.step());
        EXPECT_EQ(*rows.column_integer(0), 2);
    }  // returned mid-way
    {
        Statement rows = prepare("SELECT x FROM n WHERE x>=?1 ORDER BY x");
        EXPECT_FALSE(*rows.step()) << "the earlier binding is still there";  // x>=NULL: no row
    }
    // SQLite refuses to bind to a statement left mid-step, so this bind succeeding shows the
    // statement was reset when returned.
    Statement rows = prepare("SELECT x FROM n WHERE x>=?1 ORDER BY x");
    ASSERT_TRUE(rows.bind_integer(1, 2).ok()) << "the statement was not reset";
    ASSERT_TRUE(*rows.step());
    EXPECT_EQ(*rows.column_integer(0), 2);
}

TEST_F(SqliteTest, SameTextWhileLentOutGetsAStatementOfItsOwn) {
    ASSERT_TRUE(db.execute_batch("INSERT INTO n VALUES(1),(2)").ok());
    Statement outer = prepare("SELECT x FROM n ORDER BY x");
    ASSERT_TRUE(*outer.step());
    {
        // outer is still held, so this prepare cannot reuse its statement; stepping from the start
        // gives 1.
        Statement inner = prepare("SELECT x FROM n ORDER BY x");
        ASSERT_TRUE(*inner.step());
        EXPECT_EQ(*inner.column_integer(0), 1);
    }
    ASSERT_TRUE(*outer.step());
    EXPECT_EQ(*outer.column_integer(0), 2);  // the inner use did not reset it
}

TEST_F(SqliteTest, ReadIsNotLeftOpenAfterTheStatementIsReturned) {
    ASSERT_TRUE(db.execute_batch("INSERT INTO n VALUES(1),(2)").ok());
    {
        Statement rows = prepare("SELECT x FROM n");
        ASSERT_TRUE(*rows.step());
    }
    // A pending read would keep this connection's transaction open.
    EXPECT_TRUE(db.in_autocommit());
    // Deleting and committing inside an explicit transaction works because no earlier read is
    // still pending.
    EXPECT_TRUE(db.execute_batch("BEGIN; DELETE FROM n; COMMIT").ok());
}

TEST(SqliteOpen, PathsWithNulOrInvalidUtf8AreRefused) {
    test::TempDir folder;
    std::string base = (folder.path() / "x").string();
    // A C string would end at the NUL and name a different file, so the wrapper refuses the whole
    // path.
    EXPECT_FALSE(Connection::open(base + std::string("\0y", 2), kFlags).ok());
    EXPECT_FALSE(Connection::open(base + "\xff", kFlags).ok());
    // The parent folder does not exist, so the open fails even with SQLITE_OPEN_CREATE.
    EXPECT_FALSE(Connection::open((folder.path() / "missing" / "db").string(), kFlags).ok());
}

}  // namespace
}  // namespace quorin::sqlite
