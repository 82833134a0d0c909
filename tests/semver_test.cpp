/*
 * Checks that parse_semver accepts only strictly formed version texts, giving each back unchanged
 * through to_string, and that compare_semver orders versions by precedence first and by build
 * metadata only after that.
 */
#include <gtest/gtest.h>

#include "quorin/semver.h"

namespace {

TEST(SemVer, ParsesStrictlyAndGivesBackTheText) {
    const char* valid[] = {
        "0.2.18", "0.0.0", "1.2.3-rc.1", "1.2.3-0", "1.2.3-x-y.7", "1.2.3+build.007", "1.2.3-alpha+001",
        "18446744073709551615.0.0", "1.0.0-99999999999999999999999",
    };
    // The largest 64-bit major number and a numeric pre-release field too long for 64 bits both
    // parse and round-trip exactly, so neither overflows.
    for (const char* text : valid) {
        auto v = quorin::parse_semver(text);
        ASSERT_TRUE(v.has_value()) << text;
        EXPECT_EQ(v->to_string(), text);
    }
    auto v = quorin::parse_semver("4.5.6-rc.1+b.2").value();
    EXPECT_EQ(v.major, 4u);
    EXPECT_EQ(v.minor, 5u);
    EXPECT_EQ(v.patch, 6u);
    EXPECT_EQ(v.pre_release, (std::vector<std::string>{"rc", "1"}));
    EXPECT_EQ(v.build_metadata, (std::vector<std::string>{"b", "2"}));

    const char* invalid[] = {
        "", "v1.2.3", "1.2", "1", "1.2.3.4", " 1.2.3", "1.2.3 ", "01.2.3", "1.02.3", "1.2.03",
        "1.2.3-", "1.2.3+", "1.2.3-01", "1.2.3-a..b", "1.2.3+a..b", "1.2.3-a_b", "1.2.3+ä",
        "18446744073709551616.0.0", "-1.2.3", "+1.2.3", "1.2.-3", "1..3", "a.b.c", "1.2.3-+",
    };
    // Leading zeros, empty or missing fields, surrounding spaces, a prefix, an underscore, a
    // non-ASCII byte and a major number of 2^64 are all refused.
    for (const char* text : invalid) EXPECT_FALSE(quorin::parse_semver(text).has_value()) << text;
}

TEST(SemVer, PrecedenceThenBuildMetadata) {
    // Each row is strictly less than the next.
    const char* ascending[] = {
        "0.2.17",
        "0.2.18-0",
        "0.2.18-2",
        "0.2.18-10",
        "0.2.18-99999999999999999999",
        "0.2.18-alpha",
        "0.2.18-alpha.1",
        "0.2.18-alpha.beta",
        "0.2.18-beta",
        "0.2.18-rc.1",
        "0.2.18",
        "0.2.18+1",
        "0.2.18+01",
        "0.2.18+2",
        "0.2.18+a",
        "0.2.18+a.1",
        "0.2.19-rc.1",
        "0.2.19",
        "0.10.0",
        "1.0.0",
        "10.0.0",
    };
    // Every ordered pair is compared, each row with itself too, against the spaceship order of the
    // two indices: equal rows must compare equal and each direction is checked, so "0.2.18" must
    // sort below "0.2.18+1" and above "0.2.18-rc.1".
    for (std::size_t i = 0; i < std::size(ascending); ++i) {
        for (std::size_t j = 0; j < std::size(ascending); ++j) {
            auto a = quorin::parse_semver(ascending[i]).value();
            auto b = quorin::parse_semver(ascending[j]).value();
            EXPECT_EQ(quorin::compare_semver(a, b), i <=> j) << ascending[i] << " vs " << ascending[j];
        }
    }
}

}  // namespace
