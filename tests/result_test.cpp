#include <gtest/gtest.h>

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

}  // namespace
