// Strict decoders for signatures and digests. Anything a lenient decoder
// would skip or repair (blanks, missing padding, stray bits) is a failure.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace quorin {

using Bytes = std::vector<unsigned char>;

// Pairs of hex digits, either case. An odd length or any other character
// fails; the empty text gives no bytes.
std::optional<Bytes> decode_hex(std::string_view text);

// Base64 with the standard alphabet and required "=" padding (RFC 4648,
// section 4). Bits left over in the last group must be zero, so every byte
// string has exactly one accepted form.
std::optional<Bytes> decode_base64(std::string_view text);

}  // namespace quorin
