#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quorin/text.h"

namespace {

using quorin::count_scalars;
using quorin::is_valid_utf8;
using quorin::lower_full;
using quorin::trim_white_space;

TEST(Utf8, ValidityTable) {
    struct Case { std::string text; bool valid; };
    const Case cases[] = {
        {"", true},
        {"plain", true},
        {"Привет", true},
        {std::string("a\0b", 3), true},
        {"\xF0\x9F\x91\x8D", true},        // U+1F44D
        {"\xF4\x8F\xBF\xBF", true},        // U+10FFFF
        {"\xC0\xAF", false},               // overlong '/'
        {"\xE0\x80\xAF", false},           // overlong
        {"\xED\xA0\x80", false},           // surrogate D800
        {"\xF4\x90\x80\x80", false},       // above U+10FFFF
        {"\xA0", false},                   // lone continuation
        {"\xD0", false},                   // truncated
        {"\xE2\x82", false},               // truncated
        {"\xFF", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
}

TEST(Trim, UnicodeWhiteSpaceOnScalarValues) {
    struct Case { std::string in, out; };
    const Case cases[] = {
        {"  a b  ", "a b"},
        {"\t\n\v\f\r x \r\n", "x"},
        {"\xC2\xA0x\xC2\xA0", "x"},                 // U+00A0
        {"\xE3\x80\x80x\xE2\x80\xAF", "x"},          // U+3000, U+202F
        {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},          // U+200B is not White_Space
        {"\xD0\xA0", "\xD0\xA0"},                    // 'Р': its last byte is 0xA0, not a space
        {"x\xD0\xA0", "x\xD0\xA0"},
        {"   ", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(std::string(trim_white_space(c.in)), c.out) << c.in;
    EXPECT_TRUE(quorin::has_white_space("a\xE2\x80\x80" "b"));
    EXPECT_FALSE(quorin::has_white_space("\xD0\xA0\xD0\xA0"));
}

TEST(Text, LineEndingsAndCounts) {
    EXPECT_EQ(quorin::normalize_line_endings("a\r\nb\rc\n\r\n"), "a\nb\rc\n\n");
    EXPECT_EQ(count_scalars("Привет, 👍"), 9u);
    EXPECT_EQ(quorin::prefix_bytes("Привет", 2), 4u);
    EXPECT_EQ(quorin::prefix_bytes("ab", 5), 2u);
}

TEST(Text, FullLowerCasing) {
    struct Case { std::string in, out; };
    const Case cases[] = {
        {"ABC", "abc"},
        {"ПРИВЕТ", "привет"},
        {"ΟΔΟΣ", "οδος"},             // final sigma
        {"ΣΑ", "σα"},                  // non-final sigma
        {"İ", "i\xCC\x87"},            // full mapping grows the text
        {"C:/Users/Q", "c:/users/q"},
        {"\xFF" "A", "\xEF\xBF\xBD" "a"},
    };
    for (const auto& c : cases) EXPECT_EQ(lower_full(c.in), c.out) << c.in;
}

TEST(Text, Sha256Hex) {
    // Published test vectors: empty, one block, two blocks, many blocks.
    const struct {
        std::string input;
        const char* digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) EXPECT_EQ(quorin::sha256_hex(c.input), c.digest) << c.input.size() << " bytes";
    EXPECT_EQ(quorin::sha256_hex(std::string("a\0b", 3)).size(), 64u);
}

// Every reader of a decimal in the program goes through this one: the
// manifest's size, the outage marker's start, the reactions' keys and the
// applier's process id. The edges: signs, empty digits, foreign digits and
// the exact bound.
TEST(Text, DecimalTable) {
    constexpr std::uint64_t kAll = UINT64_MAX;
    const struct {
        std::string_view text;
        std::uint64_t max;
        std::optional<std::uint64_t> want;
    } cases[] = {
        {"0", kAll, 0},
        {"42", kAll, 42},
        {"+42", kAll, 42},
        {"+0042", kAll, 42},
        {"000000000000000000000000000007", kAll, 7},
        {"18446744073709551615", kAll, UINT64_MAX},
        {"+018446744073709551615", kAll, UINT64_MAX},
        {"18446744073709551616", kAll, std::nullopt},
        {"99999999999999999999", kAll, std::nullopt},
        {"4294967295", 0xFFFFFFFF, 0xFFFFFFFF},
        {"4294967296", 0xFFFFFFFF, std::nullopt},
        {"9223372036854775808", std::uint64_t{1} << 63, std::uint64_t{1} << 63},
        {"9223372036854775808", (std::uint64_t{1} << 63) - 1, std::nullopt},
        // A bound below a single digit is still a bound.
        {"5", 5, 5},
        {"7", 5, std::nullopt},
        {"00", 0, 0},
        {"1", 0, std::nullopt},
        {"", kAll, std::nullopt},
        {"+", kAll, std::nullopt},
        {"++1", kAll, std::nullopt},
        {"-1", kAll, std::nullopt},
        {"-0", kAll, std::nullopt},
        {"+-1", kAll, std::nullopt},
        {" 1", kAll, std::nullopt},
        {"1 ", kAll, std::nullopt},
        {"1_000", kAll, std::nullopt},
        {"0x10", kAll, std::nullopt},
        {"1e3", kAll, std::nullopt},
        {"1.0", kAll, std::nullopt},
        // Arabic-Indic three and a full-width one: digits, but not ASCII ones.
        {"\xd9\xa3", kAll, std::nullopt},
        {"\xef\xbc\x91", kAll, std::nullopt},
        {std::string_view("1\0", 2), kAll, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(quorin::parse_decimal(c.text, c.max), c.want) << '"' << c.text << "\" up to " << c.max;
}

}  // namespace
