/*
 * Tests three outage helpers: parse_outage_marker, which must accept exactly one reason grammar
 * and refuse every near miss; format_outage_duration, which spells a count of seconds in Russian
 * units; and the Unix-second clock helpers, which truncate to whole seconds and clamp times before
 * the epoch to zero.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "quorin/outage.h"

namespace {

using namespace quorin;

TEST(OutageMarker, ReadsExactlyTheGrammar) {
    struct Case {
        std::string reason;
        std::optional<OutageMarker> expected;
    };
    // The accepted form, as these cases show: a lowercase prefix and kind, at most one plus sign,
    // any number of leading zeros, and a value from 1 up to the largest uint64. Zero, overflow by
    // one, a minus sign or a doubled plus, spaces, extra fields, other kinds, non-ASCII bytes and
    // a trailing NUL byte are all refused.
    const Case cases[] = {
        {"quorin:pause:1700000000", OutageMarker{OutageKind::Pause, 1700000000}},
        {"quorin:update:+42", OutageMarker{OutageKind::Update, 42}},
        {"quorin:pause:0042", OutageMarker{OutageKind::Pause, 42}},
        {"quorin:pause:1", OutageMarker{OutageKind::Pause, 1}},
        {"quorin:update:18446744073709551615",
         OutageMarker{OutageKind::Update, 18446744073709551615ULL}},
        {"quorin:update:00018446744073709551615",
         OutageMarker{OutageKind::Update, 18446744073709551615ULL}},
        {"", std::nullopt},
        {"quorin:", std::nullopt},
        {"quorin:pause", std::nullopt},
        {"quorin:pause:", std::nullopt},
        {"quorin:pause:+", std::nullopt},
        {"quorin:pause:++1", std::nullopt},
        {"quorin:pause:-5", std::nullopt},
        {"quorin:pause:0", std::nullopt},
        {"quorin:pause:000", std::nullopt},
        {"quorin:pause:+0", std::nullopt},
        {"quorin:pause:12x", std::nullopt},
        {"quorin:pause: 12", std::nullopt},
        {"quorin:pause:12 ", std::nullopt},
        {"quorin:pause:1:2", std::nullopt},
        {"quorin:Pause:1", std::nullopt},
        {"QUORIN:pause:1", std::nullopt},
        {"Quorin:pause:1", std::nullopt},
        {"quorin::pause:1", std::nullopt},
        {"quorin:stop:1", std::nullopt},
        {"quorin:pause:18446744073709551616", std::nullopt},
        {"quorin:pause:99999999999999999999", std::nullopt},
        {" quorin:pause:1", std::nullopt},
        {"xquorin:pause:1", std::nullopt},
        {"quorin:pause:\xD9\xA1", std::nullopt},
        {std::string("quorin:pause:1\0", 15), std::nullopt},
    };
    for (const Case& c : cases) {
        // The reason is streamed into the failure message, so a failing row names its own input.
        EXPECT_EQ(parse_outage_marker(c.reason), c.expected) << c.reason;
    }
}

TEST(OutageDuration, RussianUnitsWithSecondsAlwaysLast) {
    // Units run from years of 365 days (31536000 s) down through days, hours and minutes. A unit
    // whose count is zero is left out, but seconds always close the text. Tracing 90061: 86400
    // gives 1 дн., 3600 gives 1 ч, 60 gives 1 мин, and 1 s remains. With 31622400, 366 days give 1
    // г. and 1 дн.
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0 с"},
        {59, "59 с"},
        {60, "1 мин 0 с"},
        {3600, "1 ч 0 с"},
        {3605, "1 ч 5 с"},
        {86399, "23 ч 59 мин 59 с"},
        {86400, "1 дн. 0 с"},
        {90061, "1 дн. 1 ч 1 мин 1 с"},
        {31536000, "1 г. 0 с"},
        {31622400, "1 г. 1 дн. 0 с"},
        {18446744073709551615ULL, "584942417355 г. 26 дн. 7 ч 15 с"},
    };
    for (const auto& [seconds, text] : cases) {
        EXPECT_EQ(format_outage_duration(seconds), text) << seconds;
    }
}

TEST(OutageClock, WholeSecondsAndZeroBeforeTheEpoch) {
    using namespace std::chrono;
    // A default system_clock time_point is the clock's epoch, which is the Unix epoch.
    const system_clock::time_point epoch{};
    EXPECT_EQ(unix_secs_at(epoch), 0u);
    // 1999 ms gives 1 s: the value is truncated, not rounded.
    EXPECT_EQ(unix_secs_at(epoch + milliseconds(1999)), 1u);
    EXPECT_EQ(unix_secs_at(epoch + seconds(1700000000)), 1700000000u);
    // Times before the epoch give 0, never a negative or wrapped value, even 1 ms before.
    EXPECT_EQ(unix_secs_at(epoch - seconds(5)), 0u);
    EXPECT_EQ(unix_secs_at(epoch - milliseconds(1)), 0u);

    // unix_now_secs is read between two clock samples, so its value must lie between them.
    std::uint64_t before = unix_secs_at(system_clock::now());
    std::uint64_t now = unix_now_secs();
    EXPECT_GE(now, before);
    EXPECT_LE(now, unix_secs_at(system_clock::now()));
}

}  // namespace
