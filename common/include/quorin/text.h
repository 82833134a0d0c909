// Text helpers on Unicode scalar values. Inputs are UTF-8; functions that
// need valid UTF-8 say so, and callers check with is_valid_utf8 first.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorin {

// Strict UTF-8: no overlongs, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// Unicode White_Space property (the 25 code points), not the C locale's.
bool is_white_space(char32_t c);

// Trims White_Space at both ends. A byte such as 0xA0 inside a multi-byte
// sequence is never taken for U+00A0. Expects valid UTF-8.
std::string_view trim_white_space(std::string_view text);

bool has_white_space(std::string_view text);

// "\r\n" becomes "\n"; a lone "\r" stays.
std::string normalize_line_endings(std::string_view text);

// Number of scalar values. Expects valid UTF-8.
std::size_t count_scalars(std::string_view text);

// Byte length of the first `count` scalar values (all of them if fewer).
std::size_t prefix_bytes(std::string_view text, std::size_t count);

// Full Unicode lower-casing (root locale), including the final-sigma rule.
// Invalid UTF-8 sequences become U+FFFD.
std::string lower_full(std::string_view text);

// Decodes one scalar value at `pos` and advances it; invalid input yields
// U+FFFD and advances one byte.
char32_t next_scalar(std::string_view text, std::size_t& pos);

void append_utf8(std::string& out, char32_t c);

// An unsigned decimal as the program's files, messages and arguments write
// it: an optional "+", then one or more ASCII digits (leading zeros
// allowed), whose value is at most `max`. Nothing else: no "-", no spaces,
// no other digits. A caller with a sign of its own reads it first.
std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max);

std::string to_hex_lower(const void* data, std::size_t size);

std::array<unsigned char, 32> sha256(std::string_view data);

// 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view data);

}  // namespace quorin
