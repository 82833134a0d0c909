/*
 * Provides UTF-8 helpers and small text utilities: validation, decoding that turns each ill-formed
 * byte into U+FFFD, encoding, white-space trimming and detection by scalar value, scalar counting
 * and prefix lengths, full lowercasing through ICU, hex output, SHA-256 and bounded decimal
 * parsing. Every function that walks scalars steps through next_scalar, so they all split
 * ill-formed input the same way.
 */
#include "quorin/text.h"

// The direct SHA-256 calls are marked deprecated in favour of EVP, whose
// first use starts OpenSSL's providers and reads its configuration.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>
#include <unicode/casemap.h>
#include <unicode/bytestream.h>
#include <unicode/stringpiece.h>

#include <memory>

namespace quorin {

namespace {

// Length of the valid sequence starting at text[pos], or 0.
std::size_t valid_sequence_length(std::string_view text, std::size_t pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const std::size_t left = text.size() - pos;
    const unsigned char b0 = byte(pos);
    if (b0 < 0x80) return 1;
    const auto cont = [&](std::size_t i) { return (byte(pos + i) & 0xC0) == 0x80; };
    // Leads 0x80 to 0xC1 end at 0: stray continuation bytes and the overlong two-byte leads 0xC0
    // and 0xC1. Leads above 0xF4 end there too. Callers must pass pos < size.
    if (b0 >= 0xC2 && b0 <= 0xDF) return left >= 2 && cont(1) ? 2 : 0;
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        if (left < 3 || !cont(1) || !cont(2)) return 0;
        const unsigned char b1 = byte(pos + 1);
        if (b0 == 0xE0 && b1 < 0xA0) return 0;   // overlong
        if (b0 == 0xED && b1 > 0x9F) return 0;   // surrogate
        return 3;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        if (left < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
        const unsigned char b1 = byte(pos + 1);
        if (b0 == 0xF0 && b1 < 0x90) return 0;   // overlong
        if (b0 == 0xF4 && b1 > 0x8F) return 0;   // above U+10FFFF
        return 4;
    }
    return 0;
}

// Start of the scalar value that ends just before `end`.
std::size_t previous_start(std::string_view text, std::size_t end) {
    // Walks back over at most three continuation bytes and needs end > 0. The start found need not
    // begin a valid sequence, so callers decode again from it and check that the decode ends
    // exactly at end.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
        --start;
    }
    return start;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t n = valid_sequence_length(text, pos);
        if (n == 0) return false;
        pos += n;
    }
    return true;
}

// Needs pos < text.size(). Example: "\xC3\xA9" gives 0xE9 and advances pos by 2. A byte that
// starts no valid sequence gives U+FFFD and advances by exactly one, so every loop over
// next_scalar ends.
char32_t next_scalar(std::string_view text, std::size_t& pos) {
    const std::size_t n = valid_sequence_length(text, pos);
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
    char32_t c;
    switch (n) {
        case 1: c = byte(0); break;
        case 2: c = (char32_t(byte(0) & 0x1F) << 6) | (byte(1) & 0x3F); break;
        case 3: c = (char32_t(byte(0) & 0x0F) << 12) | (char32_t(byte(1) & 0x3F) << 6) | (byte(2) & 0x3F); break;
        case 4:
            c = (char32_t(byte(0) & 0x07) << 18) | (char32_t(byte(1) & 0x3F) << 12) |
                (char32_t(byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
            break;
        default: ++pos; return 0xFFFD;
    }
    pos += n;
    return c;
}

// Picks the 1- to 4-byte form by the value's range; for example 0xE9 gives C3 A9.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// The code points of the Unicode White_Space property; the default branch covers U+2000 to U+200A.
bool is_white_space(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
        case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
        case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t next = begin;
        if (!is_white_space(next_scalar(text, next))) break;
        begin = next;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Stepping back and decoding forward must land exactly on end. If the last bytes are
        // ill-formed, the decode stops short or gives U+FFFD, and trimming stops there with those
        // bytes kept.
        const std::size_t start = previous_start(text, end);
        std::size_t probe = start;
        const char32_t c = next_scalar(text, probe);
        if (probe != end || !is_white_space(c)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

bool has_white_space(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (is_white_space(next_scalar(text, pos))) return true;
    }
    return false;
}

// Only the CR of a CRLF pair is dropped; a lone CR stays. So "a\r\n" becomes "a\n" and "a\r\rb" is
// unchanged.
std::string normalize_line_endings(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out.push_back(text[i]);
    }
    return out;
}

// Each ill-formed byte counts as one scalar, matching how next_scalar steps.
std::size_t count_scalars(std::string_view text) {
    std::size_t count = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        next_scalar(text, pos);
        ++count;
    }
    return count;
}

// Gives the byte length of the first count scalars without splitting a valid sequence, and stops
// at the end if the text is shorter.
std::size_t prefix_bytes(std::string_view text, std::size_t count) {
    std::size_t pos = 0;
    while (count > 0 && pos < text.size()) {
        next_scalar(text, pos);
        --count;
    }
    return pos;
}

std::string lower_full(std::string_view text) {
    // ICU's UTF-8 case mapping replaces ill-formed input itself; make it
    // explicit so the result never depends on that.
    std::string clean;
    // Re-encoding next_scalar's output turns each ill-formed byte into one U+FFFD.
    if (!is_valid_utf8(text)) {
        std::size_t pos = 0;
        while (pos < text.size()) append_utf8(clean, next_scalar(text, pos));
        text = clean;
    }
    std::string out;
    if (text.empty()) return out;
    UErrorCode status = U_ZERO_ERROR;
    // The sink appends ICU's output to out; the size passed only sets the initial capacity.
    icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(text.size()));
    // Uses the empty locale, which selects root case mapping, with no options and no edit record.
    icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())),
                              sink, nullptr, status);
    // Case mapping of valid UTF-8 does not fail in practice; keep the text if it does.
    if (U_FAILURE(status)) return std::string(text);
    return out;
}

// Writes two lowercase hex digits per byte, high nibble first, so a 32-byte digest gives 64
// characters.
std::string to_hex_lower(const void* data, std::size_t size) {
    static constexpr char digits[] = "0123456789abcdef";
    const auto* bytes = static_cast<const unsigned char*>(data);
    std::string out;
    out.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 0x0F]);
    }
    return out;
}

std::array<unsigned char, 32> sha256(std::string_view data) {
    // The instance name is hashed before the window opens: EVP's start-up
    // (providers, configuration) would cost more than the rest of it.
    std::array<unsigned char, 32> digest{};
    SHA256_CTX context;
    SHA256_Init(&context);
    SHA256_Update(&context, data.data(), data.size());
    SHA256_Final(digest.data(), &context);
    return digest;
}

// Accepts an optional '+' and then one or more ASCII digits whose value is at most max; leading
// zeros are allowed. Example with max 65535: for "65536" the last step has value 6553 and digit 6,
// and 6553 > (65535 - 6) / 10 = 6552, so it fails. "65535" passes.
std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // value * 10 + digit <= max, without overflowing on the way.
        if (digit > max || value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::string sha256_hex(std::string_view data) {
    const auto digest = sha256(data);
    return to_hex_lower(digest.data(), digest.size());
}

}  // namespace quorin
