/*
 * Tests the hex and base64 decoders, each of which returns no value for any input it rejects.
 * Table cases pin what is accepted and what is rejected, and a round trip checks decode_base64
 * against an encoder written here.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "quorin/encoding.h"

namespace {

// Turns the decoded bytes into a string so that failures print readably and the tables can hold
// expected text; no value stays no value.
std::optional<std::string> as_text(const std::optional<quorin::Bytes>& bytes) {
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

// Input must be whole pairs of hex digits and nothing else. Odd lengths, non-digits, blanks and a
// 0x prefix all fail, while the empty string decodes to no bytes.
TEST(DecodeHex, PairsOfDigitsInEitherCase) {
    struct Case {
        std::string_view in;
        std::optional<std::string> out;
    };
    const Case cases[] = {
        {"", ""},
        {"41", "A"},
        {"00ff7F", std::string("\x00\xff\x7f", 3)},
        {"aBcD", "\xab\xcd"},
        {"4", std::nullopt},
        {"414", std::nullopt},
        {"4g", std::nullopt},
        {" 41", std::nullopt},
        {"0x41", std::nullopt},
        {"4 1", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(as_text(quorin::decode_hex(c.in)), c.out) << c.in;
}

// Padding is required to bring the length to a multiple of four and may only end the input. The
// bits it leaves unused must be zero, so each byte string has a single accepted spelling. The
// URL-safe alphabet, whitespace and an embedded NUL are rejected.
TEST(DecodeBase64, StandardAlphabetWithRequiredPadding) {
    struct Case {
        std::string_view in;
        std::optional<std::string> out;
    };
    const Case cases[] = {
        // RFC 4648 test vectors.
        {"", ""},
        {"Zg==", "f"},
        {"Zm8=", "fo"},
        {"Zm9v", "foo"},
        {"Zm9vYg==", "foob"},
        {"Zm9vYmE=", "fooba"},
        {"Zm9vYmFy", "foobar"},
        {"+/+/", "\xfb\xff\xbf"},
        // Missing or misplaced padding.
        {"Zg", std::nullopt},
        {"Zg=", std::nullopt},
        {"Zm8", std::nullopt},
        {"Z===", std::nullopt},
        {"====", std::nullopt},
        {"Zg==Zg==", std::nullopt},
        {"Zm=v", std::nullopt},
        // Bits under the padding must be zero: one spelling per byte string.
        {"Zh==", std::nullopt},
        {"Zm9=", std::nullopt},
        // Other alphabets, blanks and line breaks.
        {"-_-_", std::nullopt},
        {"Zm9v\n", std::nullopt},
        {"Zm 9v", std::nullopt},
        {"Zm9v====", std::nullopt},
        {std::string_view("Zm\0v", 4), std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(as_text(quorin::decode_base64(c.in)), c.out) << c.in;
}

TEST(DecodeBase64, EveryByteValueRoundTrips) {
    // Encoded with a plain reference encoder here, decoded by ours.
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Lengths 0 through 7 cover every remainder modulo three, so inputs with two, one and no
    // padding characters are all produced. The starting byte steps by 7, and each following byte
    // adds 37 modulo 256.
    for (std::size_t length = 0; length < 8; ++length) {
        for (int start = 0; start < 256; start += 7) {
            quorin::Bytes data;
            for (std::size_t i = 0; i < length; ++i) data.push_back(static_cast<unsigned char>((start + 37 * i) & 0xff));
            std::string encoded;
            for (std::size_t i = 0; i < data.size(); i += 3) {
                // Up to three bytes are packed into 24 bits with missing ones left zero, so the
                // bits under padding are zero as the decoder requires. Four six-bit indexes are
                // then read from the top.
                unsigned group = data[i] << 16;
                if (i + 1 < data.size()) group |= data[i + 1] << 8;
                if (i + 2 < data.size()) group |= data[i + 2];
                encoded += kAlphabet[group >> 18 & 63];
                encoded += kAlphabet[group >> 12 & 63];
                // The third or fourth character becomes '=' when its byte is missing.
                encoded += i + 1 < data.size() ? kAlphabet[group >> 6 & 63] : '=';
                encoded += i + 2 < data.size() ? kAlphabet[group & 63] : '=';
            }
            EXPECT_EQ(quorin::decode_base64(encoded), data) << encoded;
        }
    }
}

}  // namespace
