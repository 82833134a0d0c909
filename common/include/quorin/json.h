// Strict JSON reading into a small tree, and compact JSON writing.
//
// Reading keeps what the wire rules need and a general DOM loses: the class
// of every number as its token decides it (unsigned, signed or float), object
// members in their order with duplicates visible, strings that may hold NUL.
// Input is one UTF-8 text holding exactly one value, white space (space, tab,
// line feed, carriage return) allowed around it; a byte-order mark, trailing
// data, invalid UTF-8, an unpaired surrogate escape or nesting deeper than
// kJsonMaxDepth reject the whole text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <quorin/result.h>

namespace quorin {

// Objects and arrays may nest this deep, the outermost counted as 1.
inline constexpr std::size_t kJsonMaxDepth = 127;

enum class JsonKind {
    Null,
    Bool,
    Unsigned,  // integer token 0 .. 2^64-1
    Signed,    // integer token -2^63 .. -1
    Float,     // fraction, exponent, -0, or an integer beyond both ranges
    String,
    Array,
    Object,
};

struct JsonMember;

struct JsonValue {
    JsonKind kind = JsonKind::Null;
    bool boolean = false;
    std::uint64_t unsigned_number = 0;
    std::int64_t signed_number = 0;
    double float_number = 0.0;
    std::string text;                  // String
    std::vector<JsonValue> items;      // Array
    std::vector<JsonMember> members;   // Object, in text order, duplicates kept

    bool is_null() const { return kind == JsonKind::Null; }
    bool is_bool() const { return kind == JsonKind::Bool; }
    bool is_string() const { return kind == JsonKind::String; }
    bool is_array() const { return kind == JsonKind::Array; }
    bool is_object() const { return kind == JsonKind::Object; }
    bool is_integer() const {
        return kind == JsonKind::Unsigned || kind == JsonKind::Signed;
    }

    // The first member with this key, or nullptr (also for a non-object).
    const JsonValue* find(std::string_view key) const;
    // How many members carry this key.
    std::size_t count(std::string_view key) const;

    bool operator==(const JsonValue&) const;
};

struct JsonMember {
    std::string key;
    JsonValue value;
    bool operator==(const JsonMember&) const = default;
};

// Reads one whole text. The error text is only a detail for logs.
Result<JsonValue> parse_json(std::string_view text);

// Writing. Strings are escaped byte by byte: '"' and '\\' with a backslash,
// 0x08 0x09 0x0A 0x0C 0x0D as \b \t \n \f \r, the other bytes below 0x20 as
// \u00xx (lower-case hex); every other byte, UTF-8 sequences included, is
// copied unchanged.
void append_json_string(std::string& out, std::string_view text);
void append_json_unsigned(std::string& out, std::uint64_t value);
void append_json_signed(std::string& out, std::int64_t value);
// Shortest form that reads back to the same double; NaN and infinities,
// which JSON cannot hold, are written as null.
void append_json_float(std::string& out, double value);

// A compact writer that places the commas itself. Keys and values are
// written in call order; no white space is ever written.
class JsonWriter {
public:
    explicit JsonWriter(std::string& out) : out_(out) {}

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    // Writes the key of the next object member.
    void key(std::string_view name);

    void string(std::string_view text);
    void unsigned_number(std::uint64_t value);
    void signed_number(std::int64_t value);
    void float_number(double value);
    void boolean(bool value);
    void null();
    // Writes a parsed value back as compact JSON.
    void value(const JsonValue& value);

private:
    void before_value();

    std::string& out_;
    std::vector<bool> first_;  // per open container: nothing written yet
    bool after_key_ = false;
};

// The compact text of one value.
std::string to_json_text(const JsonValue& value);

}  // namespace quorin
