/*
 * Checks quorin's JSON reader and writer against fixed tables and, for UTF-8, against Boost.JSON's
 * strict parser. The reader tests feed text to parse_json and inspect the returned value's kind,
 * numbers, text, items and members, or only whether it succeeded. The writer tests build text with
 * the append_json_* functions and JsonWriter, then compare it byte for byte. The round-trip tests
 * parse written text again, or rewrite a parsed value with to_json_text, so that reading and
 * writing are each checked against the other.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "quorin/json.h"

namespace {

using quorin::JsonKind;
using quorin::JsonValue;
using quorin::parse_json;

// Gives depth opening brackets followed by as many closing ones: depth 3 yields "[[[]]]", a valid
// text whose arrays nest exactly depth levels.
std::string nested_arrays(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

TEST(JsonRead, NumberClassComesFromTheToken) {
    // u and s default to 0, so Float rows may omit them; each is compared only for its own kind.
    struct Case {
        const char* text;
        JsonKind kind;
        std::uint64_t u = 0;
        std::int64_t s = 0;
    };
    // The rows sit on the integer limits: 18446744073709551615 (the uint64 maximum) stays Unsigned
    // and one more becomes Float; -9223372036854775808 (the int64 minimum) stays Signed and one
    // less becomes Float. Non-negative integers are Unsigned even when they would fit int64, and
    // "-0" is Float because an integer zero has no sign.
    const Case cases[] = {
        {"0", JsonKind::Unsigned, 0},
        {"255", JsonKind::Unsigned, 255},
        {"9223372036854775807", JsonKind::Unsigned, 9223372036854775807ULL},
        {"9223372036854775808", JsonKind::Unsigned, 9223372036854775808ULL},
        {"18446744073709551615", JsonKind::Unsigned, 18446744073709551615ULL},
        {"18446744073709551616", JsonKind::Float},
        {"-1", JsonKind::Signed, 0, -1},
        {"-9223372036854775808", JsonKind::Signed, 0, std::numeric_limits<std::int64_t>::min()},
        {"-9223372036854775809", JsonKind::Float},
        {"-0", JsonKind::Float},
        {"-0.0", JsonKind::Float},
        {"5.0", JsonKind::Float},
        {"1e2", JsonKind::Float},
        {"1E+2", JsonKind::Float},
        {"0.5e-3", JsonKind::Float},
        {"1e400", JsonKind::Float},
        {"123456789012345678901234567890", JsonKind::Float},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto v = parse_json(c.text);
        // An ASSERT ends the whole test, not just this row, because v must not be dereferenced
        // after a failed parse.
        ASSERT_TRUE(v.ok());
        EXPECT_EQ(v->kind, c.kind);
        // Number fields are compared only for the integer kinds; Float rows check their kind
        // alone.
        if (c.kind == JsonKind::Unsigned) {
            EXPECT_EQ(v->unsigned_number, c.u);
        }
        if (c.kind == JsonKind::Signed) {
            EXPECT_EQ(v->signed_number, c.s);
        }
    }
}

TEST(JsonRead, RejectsWhatIsNotExactlyOneValue) {
    // Every text must fail: no value, a byte-order mark, a second value, whitespace other than
    // space, tab, CR and LF, trailing commas, comments, single quotes, malformed numbers,
    // unterminated strings, raw control bytes, bytes that are not UTF-8 (in a value or in a key),
    // unpaired surrogate escapes, unknown escapes, NaN and Infinity.
    const std::string cases[] = {
        "",
        " \t\r\n",
        "\xEF\xBB\xBF{}",
        "{} x",
        "{}{}",
        "[1] [2]",
        "{}\v",
        "\f{}",
        "\xC2\xA0{}",
        "[1,]",
        "{\"a\":1,}",
        "/*c*/1",
        "1 // c",
        "{'a':1}",
        "{\"a\" 1}",
        "nul",
        "01",
        "-",
        "1.",
        ".5",
        "+1",
        "\"unterminated",
        "\"a\x01b\"",
        "\"\xFF\"",
        "\"\xC0\xAF\"",
        "\"\xED\xA0\x80\"",
        "\"\\ud800\"",
        "\"\\udc00\"",
        "\"\\ud800x\"",
        "\"\\ud800\\u0041\"",
        "\"\\x41\"",
        "{\"\xFF\":1}",
        "NaN",
        "Infinity",
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse_json(text).ok());
    }
}

TEST(JsonRead, StringsKeepEveryScalarAndNul) {
    struct Case {
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {"\"a\\u0000b\"", std::string("a\0b", 3)},
        {"\"\\ud83d\\ude00\"", "\xF0\x9F\x98\x80"},
        {"\"\xD0\x9F\xD1\x80\xD0\xB8\"", "\xD0\x9F\xD1\x80\xD0\xB8"},
        {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"\\/\b\f\n\r\t"},
        {"\"\\u00e9\"", "\xC3\xA9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto v = parse_json(c.text);
        ASSERT_TRUE(v.ok());
        ASSERT_EQ(v->kind, JsonKind::String);
        EXPECT_EQ(v->text, c.expected);
    }
}

// The reader checks UTF-8 itself, over the whole text and sixteen bytes at
// a time: it must take exactly the texts Boost.JSON's strict parser takes,
// wherever a sequence falls against those blocks and with or without an
// escape before it (after one the parser reads the rest another way).
TEST(JsonRead, Utf8IsCheckedExactlyAsTheStrictParserChecksIt) {
    // Keeps each value from 0 to 255 as the bit pattern of a char, whether char is signed or not.
    auto byte = [](int b) { return static_cast<char>(b); };
    std::vector<std::string> sequences;
    // Every lead byte from 0x80 upward, each with all 256 second bytes: 128 × 256 = 32768 two-byte
    // sequences.
    for (int lead = 0x80; lead <= 0xFF; ++lead) {
        for (int next = 0; next <= 0xFF; ++next) sequences.push_back({byte(lead), byte(next)});
    }
    // Three and four bytes: seconds at the edges of what each lead allows,
    // later bytes in and out of the continuation range.
    const int seconds[] = {0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0};
    const int later[] = {0x7F, 0x80, 0xBF, 0xC0};
    // 32 leads × 8 seconds × 4 thirds give 1024 three-byte sequences, and four fourths each give
    // 4096 four-byte ones.
    for (int lead = 0xE0; lead <= 0xFF; ++lead) {
        for (int second : seconds) {
            for (int third : later) {
                sequences.push_back({byte(lead), byte(second), byte(third)});
                for (int fourth : later) sequences.push_back({byte(lead), byte(second), byte(third), byte(fourth)});
            }
        }
    }
    // The text's quote is the first byte of the first block. Before the
    // sequence: nothing, ASCII or two-byte characters that put it last in
    // the block or across its edge, an escape; after it, two-byte characters
    // read a block at a time again.
    const std::string cyrillic_pair = "\xD0\xB6";
    std::string seven_cyrillic;
    for (int i = 0; i < 7; ++i) seven_cyrillic += cyrillic_pair;
    const std::string prefixes[] = {"",
                                    std::string(13, 'a'),
                                    std::string(14, 'a'),
                                    std::string(15, 'a'),
                                    seven_cyrillic,
                                    "\\n" + std::string(12, 'a'),
                                    "\\u0416"};
    // Eight two-byte pairs and "b" make 17 bytes, so more than a whole block follows the sequence.
    const std::string suffix = seven_cyrillic + cyrillic_pair + "b";

    // Two texts for each sequence and prefix: 37888 × 7 × 2 = 530432 texts before the random ones.
    std::vector<std::string> texts;
    for (const std::string& sequence : sequences) {
        for (const std::string& prefix : prefixes) {
            texts.push_back('"' + prefix + sequence + '"');
            texts.push_back('"' + prefix + sequence + suffix + '"');
        }
    }
    // And random texts of those pieces, for sequences one after another.
    const std::string pieces[] = {"a", "\\n", cyrillic_pair, "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\x80", "\xBF",
                                  "\xC2", "\xDF", "\xE0", "\xED\xA0", "\xF4\x90", "\xF5", "\xFF"};
    // The fixed seed gives the same random texts on every run.
    std::mt19937 random(7);
    for (int i = 0; i < 20000; ++i) {
        std::string text = "\"";
        // Mostly the valid pieces, so that many texts pass.
        for (int n = std::uniform_int_distribution<int>(0, 40)(random); n > 0; --n) {
            int piece = std::uniform_int_distribution<int>(0, 100)(random);
            // Draws 0 to 94, 95 of the 101, pick among the first five pieces through % 5; the rest
            // pick from index 5 upward.
            text += pieces[piece < 95 ? piece % 5 : 5 + piece % 9];
        }
        texts.push_back(text + '"');
    }

    // Counts the texts parse_json accepts, so both outcomes can be shown to occur.
    std::size_t taken = 0;
    std::string differing;
    for (const std::string& text : texts) {
        boost::json::error_code ec;
        boost::json::parse(text, ec);  // strict UTF-8 by default
        bool ours = parse_json(text).ok();
        taken += ours;
        // !ec means Boost accepted the text. Only mismatches are recorded, up to about 400
        // characters, each marked with what parse_json did.
        if (ours != !ec && differing.size() < 400) differing += text + (ours ? " taken\n" : " refused\n");
    }
    // Comparing with "" prints the disagreeing texts when the check fails.
    EXPECT_EQ(differing, "");
    // Thousands of each outcome.
    EXPECT_GT(taken, 10000u);
    EXPECT_GT(texts.size() - taken, 10000u);
}

TEST(JsonRead, WhiteSpaceAroundTheValueIsAllowed) {
    auto v = parse_json(" \t\r\n{ \"a\" :\t[ 1 , true , null ] }\r\n ");
    ASSERT_TRUE(v.ok());
    ASSERT_TRUE(v->is_object());
    // find returns a pointer to the member's value, or nullptr when no key matches.
    const JsonValue* a = v->find("a");
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->items.size(), 3u);
    EXPECT_EQ(a->items[1].kind, JsonKind::Bool);
    EXPECT_TRUE(a->items[1].boolean);
    EXPECT_TRUE(a->items[2].is_null());
}

TEST(JsonRead, ObjectKeepsMemberOrderAndDuplicates) {
    // Keys repeat and differ only in case, so both order and duplicate handling can be checked.
    auto v = parse_json(R"({"b":1,"a":2,"b":"x","A":3})");
    ASSERT_TRUE(v.ok());
    ASSERT_EQ(v->members.size(), 4u);
    EXPECT_EQ(v->members[0].key, "b");
    EXPECT_EQ(v->members[1].key, "a");
    EXPECT_EQ(v->members[2].key, "b");
    EXPECT_EQ(v->members[3].key, "A");
    // count matches keys exactly: "B" finds none.
    EXPECT_EQ(v->count("b"), 2u);
    EXPECT_EQ(v->count("B"), 0u);
    ASSERT_NE(v->find("b"), nullptr);
    // With duplicates, find returns the first member: "b" gives 1, not "x".
    EXPECT_EQ(v->find("b")->unsigned_number, 1u);
    EXPECT_EQ(v->find("missing"), nullptr);
}

TEST(JsonRead, NestingLimitCountsTheOutermostValue) {
    // kJsonMaxDepth nested arrays pass and one more fails, so the outermost array counts as level
    // one.
    EXPECT_TRUE(parse_json(nested_arrays(quorin::kJsonMaxDepth)).ok());
    EXPECT_FALSE(parse_json(nested_arrays(quorin::kJsonMaxDepth + 1)).ok());
    // The limit holds inside objects too, mixed with arrays.
    std::string deep = "{\"k\":" + nested_arrays(quorin::kJsonMaxDepth - 1) + "}";
    EXPECT_TRUE(parse_json(deep).ok());
    deep = "{\"k\":" + nested_arrays(quorin::kJsonMaxDepth) + "}";
    EXPECT_FALSE(parse_json(deep).ok());
    // Far deeper input fails cleanly instead of exhausting the stack.
    EXPECT_FALSE(parse_json(std::string(100000, '[')).ok());
    // Fixes the limit at 127, so any change to it must also change this test.
    EXPECT_EQ(quorin::kJsonMaxDepth, 127u);
}

TEST(JsonWrite, EscapesExactlyTheBytesJsonRequires) {
    struct Case {
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {"", "\"\""},
        {"plain", "\"plain\""},
        {"\"", "\"\\\"\""},
        {"\\", "\"\\\\\""},
        {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
        {std::string("\0", 1), "\"\\u0000\""},
        {"\x01\x0b\x0e\x1f", "\"\\u0001\\u000b\\u000e\\u001f\""},
        {"/\x7f", "\"/\x7f\""},
        {"\xD0\x9F\xD1\x80\xD0\xB8\xF0\x9F\x98\x80", "\"\xD0\x9F\xD1\x80\xD0\xB8\xF0\x9F\x98\x80\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        // out starts as "x" to show that the string is appended, never assigned.
        std::string out = "x";
        quorin::append_json_string(out, c.input);
        EXPECT_EQ(out, "x" + c.expected);
    }
}

TEST(JsonWrite, NumbersAtTheirLimits) {
    std::string out;
    quorin::append_json_unsigned(out, 0);
    out += ' ';
    quorin::append_json_unsigned(out, std::numeric_limits<std::uint64_t>::max());
    out += ' ';
    quorin::append_json_signed(out, std::numeric_limits<std::int64_t>::min());
    out += ' ';
    quorin::append_json_signed(out, 42);
    out += ' ';
    // 240.0 keeps ".0" so it reads back as Float rather than Unsigned; infinity has no JSON form
    // and is written as null.
    quorin::append_json_float(out, 240.0);
    out += ' ';
    quorin::append_json_float(out, 0.1);
    out += ' ';
    quorin::append_json_float(out, std::numeric_limits<double>::infinity());
    EXPECT_EQ(out, "0 18446744073709551615 -9223372036854775808 42 240.0 0.1 null");
}

TEST(JsonWrite, WriterPlacesCommasAndRoundTrips) {
    std::string out;
    // The writer appends to out and places commas between items itself; a key call comes before
    // each member's value.
    quorin::JsonWriter w(out);
    w.begin_object();
    w.key("input");
    w.string("hw \"1\"");
    w.key("output");
    w.null();
    w.key("list");
    w.begin_array();
    w.boolean(true);
    w.begin_array();
    w.end_array();
    w.begin_object();
    w.end_object();
    w.signed_number(-3);
    w.float_number(1.5);
    w.end_array();
    w.end_object();
    EXPECT_EQ(out, R"({"input":"hw \"1\"","output":null,"list":[true,[],{},-3,1.5]})");

    auto parsed = parse_json(out);
    ASSERT_TRUE(parsed.ok());
    // Writing the parsed tree again must reproduce the very same text.
    EXPECT_EQ(quorin::to_json_text(*parsed), out);
}

TEST(JsonWrite, ParsedValuesKeepTheirClassThroughAWrite) {
    const char* text =
        R"([0,18446744073709551615,-9223372036854775808,-0.0,2.5,"a\u0000",{"k":1,"k":2}])";
    auto first = parse_json(text);
    ASSERT_TRUE(first.ok());
    auto second = parse_json(quorin::to_json_text(*first));
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(*first, *second);
}

}  // namespace
