#include <gtest/gtest.h>

#include <string>
#include <type_traits>

#include "net/failure.h"
#include "quorin/result.h"

namespace {

TEST(Result, CarriesValueOrErrorText) {
    quorin::Result<int> good = 5;
    quorin::Result<int> bad = quorin::Error{"Ошибка."};
    ASSERT_TRUE(good.ok());
    EXPECT_EQ(*good, 5);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().text, "Ошибка.");
    quorin::Status done;
    quorin::Status failed = quorin::Error{"Нет."};
    EXPECT_TRUE(done.ok());
    EXPECT_EQ(failed.error().text, "Нет.");
}

// An empty Error is no text a user can read, so a result with one is never
// made by default.
static_assert(!std::is_default_constructible_v<quorin::Result<int>>);

// A network step's result that nobody set (a coroutine that threw) is an
// outage with its text, never a success or a silent failure.
TEST(Result, NetworkResultsDefaultToAnOutage) {
    quorin::Result<std::string, quorin::Failure> unset;
    ASSERT_FALSE(unset.ok());
    EXPECT_EQ(unset.error(), quorin::outage_failure());
    EXPECT_TRUE(unset.error().retries());

    quorin::Result<std::string, quorin::Failure> fatal = quorin::fatal_failure("Нет.");
    ASSERT_FALSE(fatal.ok());
    EXPECT_EQ(fatal.error().kind, quorin::FailureKind::Fatal);
    EXPECT_EQ(fatal.error().text, "Нет.");
    quorin::Result<std::string, quorin::Failure> good = std::string("x");
    EXPECT_EQ(*good, "x");

    quorin::Result<void, quorin::Failure> done;
    EXPECT_TRUE(done.ok());
    quorin::Result<void, quorin::Failure> lost = quorin::outage_failure();
    EXPECT_EQ(lost.error().kind, quorin::FailureKind::Outage);
}

}  // namespace
