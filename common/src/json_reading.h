// The reading rules shared by the JSON tree (json.cpp) and the protocol's
// compact tree (protocol.cpp): one strict value, numbers classed by their
// token, nesting to kJsonMaxDepth. Each reader supplies only where the values
// go.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <boost/json/basic_parser_impl.hpp>

#include <quorin/json.h>

namespace quorin::json_reading {

namespace bj = boost::json;

// A Boost.JSON parser handler that keeps the rules and hands each value to
// `Builder` (which derives from it and declares the parser's size limits):
//   enter(JsonKind kind, std::size_t depth)  an array or object opens, the
//                                           outermost at depth 0
//   leave(std::size_t depth)                the container at depth closes
//   bool text_part(string_view)             a piece of a text still open
//   bool string(string_view)                a text's last piece
//   bool key(string_view)                   a key's last piece
//   unsigned_number(std::uint64_t), signed_number(std::int64_t) (negative),
//   float_number(double), boolean(bool), null()
// A false from a text function stops the reading.
template <class Builder>
class Rules {
public:
    bool on_document_begin(bj::error_code&) { return true; }
    bool on_document_end(bj::error_code&) { return true; }

    bool on_array_begin(bj::error_code& ec) { return enter(JsonKind::Array, ec); }
    bool on_array_end(std::size_t, bj::error_code&) { return leave(); }
    bool on_object_begin(bj::error_code& ec) { return enter(JsonKind::Object, ec); }
    bool on_object_end(std::size_t, bj::error_code&) { return leave(); }

    bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) { return builder().text_part(s); }
    bool on_string(bj::string_view s, std::size_t, bj::error_code&) { return builder().string(s); }
    bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) { return builder().text_part(s); }
    bool on_key(bj::string_view s, std::size_t, bj::error_code&) { return builder().key(s); }

    bool on_number_part(bj::string_view s, bj::error_code&) {
        if (!number_started_ && !s.empty()) {
            number_started_ = true;
            number_negative_ = s[0] == '-';
        }
        return true;
    }
    bool on_int64(std::int64_t i, bj::string_view s, bj::error_code&) {
        bool negative = starts_negative(s);
        if (i < 0) {
            builder().signed_number(i);
        } else if (i == 0 && negative) {
            // -0 is no integer by the wire rules.
            builder().float_number(-0.0);
        } else {
            builder().unsigned_number(static_cast<std::uint64_t>(i));
        }
        return true;
    }
    bool on_uint64(std::uint64_t u, bj::string_view s, bj::error_code&) {
        starts_negative(s);
        builder().unsigned_number(u);
        return true;
    }
    bool on_double(double d, bj::string_view s, bj::error_code&) {
        starts_negative(s);
        builder().float_number(d);
        return true;
    }
    bool on_bool(bool b, bj::error_code&) {
        builder().boolean(b);
        return true;
    }
    bool on_null(bj::error_code&) {
        builder().null();
        return true;
    }
    bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
    bool on_comment(bj::string_view, bj::error_code&) { return true; }

protected:
    // How many containers are open.
    std::size_t depth() const { return depth_; }

private:
    Builder& builder() { return static_cast<Builder&>(*this); }

    bool enter(JsonKind kind, bj::error_code& ec) {
        if (depth_ >= kJsonMaxDepth) {
            ec = bj::error::too_deep;
            return false;
        }
        // The new container counts in its parent before it counts as open.
        builder().enter(kind, depth_);
        ++depth_;
        return true;
    }

    bool leave() {
        builder().leave(--depth_);
        return true;
    }

    // Whether the whole number token began with a minus sign; resets the
    // token state for the next number.
    bool starts_negative(bj::string_view last_part) {
        bool negative = number_started_ ? number_negative_ : (!last_part.empty() && last_part[0] == '-');
        number_started_ = false;
        return negative;
    }

    std::size_t depth_ = 0;
    bool number_started_ = false;
    bool number_negative_ = false;
};

// Past the character at `p` (before `end`), or nullptr where the bytes are
// no UTF-8 by the rules the parser's own check keeps: no overlong forms, no
// surrogates, nothing past U+10FFFF, no sequence cut off.
inline const unsigned char* skip_utf8_character(const unsigned char* p, const unsigned char* end) {
    auto continues = [](unsigned char c) { return (c & 0xC0) == 0x80; };
    unsigned char c = *p;
    std::ptrdiff_t left = end - p;
    if (c < 0x80) return p + 1;
    if (c < 0xE0) {
        if (c < 0xC2 || left < 2 || !continues(p[1])) return nullptr;
        return p + 2;
    }
    if (c < 0xF0) {
        // E0 takes A0..BF next (no overlong form), ED 80..9F (no surrogate).
        unsigned char low = c == 0xE0 ? 0xA0 : 0x80;
        unsigned char high = c == 0xED ? 0x9F : 0xBF;
        if (left < 3 || p[1] < low || p[1] > high || !continues(p[2])) return nullptr;
        return p + 3;
    }
    // F0 takes 90..BF next (no overlong form), F4 80..8F (not past U+10FFFF).
    unsigned char low = c == 0xF0 ? 0x90 : 0x80;
    unsigned char high = c == 0xF4 ? 0x8F : 0xBF;
    if (c > 0xF4 || left < 4 || p[1] < low || p[1] > high || !continues(p[2]) || !continues(p[3])) {
        return nullptr;
    }
    return p + 4;
}

// Whether `text` is UTF-8 by those rules.
inline bool is_valid_utf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = p + text.size();
#if defined(__SSE2__)
    // Sixteen bytes at a time while they hold only ASCII and two-byte
    // characters (Latin, Greek, Cyrillic, ...); a block always starts on a
    // character's first byte.
    while (end - p >= 16) {
        __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        auto high = static_cast<unsigned>(_mm_movemask_epi8(bytes));
        if (high == 0) {
            p += 16;
            continue;
        }
        // As signed bytes, 80..BF are -128..-65 and C2..DF are -62..-33.
        auto follow = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmplt_epi8(bytes, _mm_set1_epi8(-64))));
        auto lead = static_cast<unsigned>(_mm_movemask_epi8(
            _mm_and_si128(_mm_cmpgt_epi8(bytes, _mm_set1_epi8(-63)), _mm_cmplt_epi8(bytes, _mm_set1_epi8(-32)))));
        // Each lead byte followed by one continuation byte and no other; a
        // lead in the last byte starts the next block.
        if ((follow | lead) == high && follow == (lead & 0x7FFF) << 1) {
            p += (lead & 0x8000) ? 15 : 16;
            continue;
        }
        // Longer characters or a fault: this block a character at a time.
        for (const unsigned char* stop = p + 16; p < stop;) {
            p = skip_utf8_character(p, end);
            if (!p) return false;
        }
    }
#endif
    while (p != end) {
        p = skip_utf8_character(p, end);
        if (!p) return false;
    }
    return true;
}

// Reads `text` as exactly one strict JSON value (no comments, no trailing
// commas, valid UTF-8) with a `Builder` made of `args`; its result, or none.
template <class Builder, class... Args>
auto read_whole(std::string_view text, Args&&... args)
    -> std::optional<decltype(std::declval<Builder&>().take_result())> {
    // The whole text is checked for UTF-8 in one pass before the parser
    // reads it unchecked: the parser's own check takes a text with escapes
    // byte by byte through a sequence buffer, which cost the event reader
    // more than all its own work. A byte above 0x7F outside a text is a
    // syntax error to the parser either way, so the same texts pass.
    if (!is_valid_utf8(text)) return std::nullopt;
    bj::parse_options options;
    options.max_depth = kJsonMaxDepth;
    options.allow_comments = false;
    options.allow_trailing_commas = false;
    options.allow_invalid_utf8 = true;
    bj::basic_parser<Builder> parser(options, std::forward<Args>(args)...);
    bj::error_code ec;
    std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
    if (ec || used != text.size() || !parser.done()) return std::nullopt;
    return parser.handler().take_result();
}

}  // namespace quorin::json_reading
