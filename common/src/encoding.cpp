/*
 * Decodes hexadecimal and padded Base64 text into Bytes, refusing any input that has more than one
 * spelling. Each decoder returns nullopt on failure and an empty Bytes for empty input.
 */
#include "quorin/encoding.h"

#include <array>
#include <cstdint>

namespace quorin {
namespace {

// Value of one hexadecimal digit in either case, or -1 for any other character.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Maps every byte to its six-bit position in the alphabet below, or -1; '=' and all bytes outside
// the alphabet stay -1.
constexpr std::array<std::int8_t, 256> make_base64_table() {
    std::array<std::int8_t, 256> table{};
    for (auto& v : table) v = -1;
    constexpr std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < alphabet.size(); ++i)
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return table;
}

constexpr auto kBase64 = make_base64_table();

}  // namespace

std::optional<Bytes> decode_hex(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    Bytes out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int high = hex_value(text[i]);
        int low = hex_value(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        out.push_back(static_cast<unsigned char>(high << 4 | low));
    }
    return out;
}

std::optional<Bytes> decode_base64(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    Bytes out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        // Only the final group of four may carry padding, ending in "x=" or "xx=="; an '=' at
        // position 2 without one at 3 is read as a digit and fails the table lookup.
        bool last = i + 4 == text.size();
        std::size_t pad = 0;
        if (last) {
            if (text[i + 3] == '=') ++pad;
            if (pad == 1 && text[i + 2] == '=') ++pad;
        }
        std::uint32_t group = 0;
        for (std::size_t k = 0; k < 4 - pad; ++k) {
            int v = kBase64[static_cast<unsigned char>(text[i + k])];
            if (v < 0) return std::nullopt;  // includes '=' anywhere but the end
            group = group << 6 | static_cast<std::uint32_t>(v);
        }
        // Padding positions are shifted in as zero bits so the three bytes sit at bits 23..0. For
        // "QQ==": 16<<6|16 is 1040, shifted by 12 gives 0x410000, the low 16 bits are zero, and
        // one byte 0x41 comes out; "QR==" leaves low bits set and is refused.
        group <<= 6 * pad;
        // Padding stands for zero bits; anything else there is a second spelling.
        if ((pad == 1 && (group & 0xff) != 0) || (pad == 2 && (group & 0xffff) != 0))
            return std::nullopt;
        out.push_back(static_cast<unsigned char>(group >> 16));
        if (pad < 2) out.push_back(static_cast<unsigned char>(group >> 8 & 0xff));
        if (pad < 1) out.push_back(static_cast<unsigned char>(group & 0xff));
    }
    return out;
}

}  // namespace quorin
