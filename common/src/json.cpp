/*
 * Turns JSON text into a JsonValue tree, compares trees, and writes values back as compact JSON.
 * Reading passes Boost.JSON's events through the shared json_reading rules to TreeBuilder, which
 * keeps a stack of open containers and puts each finished value into the slot its parent has
 * ready. Writing goes through JsonWriter, which tracks for each open container whether a comma is
 * due. to_json_text walks a whole tree through it, and the append_json_* functions emit single
 * tokens with no separators.
 */
#include "quorin/json.h"

#include <charconv>
#include <cmath>
#include <exception>

#include "json_reading.h"

namespace quorin {

namespace {

// Builds the tree in place: every value goes straight into the container
// open above it, so nothing is copied when a container closes and a large
// array costs only its own elements.
class TreeBuilder : public json_reading::Rules<TreeBuilder> {
public:
    // The parser reads these limits from the handler; at the largest size_t they add no bound of
    // their own, so depth is limited only by Rules.
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    // Growing the stack moves open containers, but their elements stay on
    // the heap where they are, and no reference is kept across a push.
    TreeBuilder() { open_.reserve(8); }

    JsonValue take_result() { return std::move(root_); }

    // The new container is held on open_ until it closes and only then moved into its parent, so a
    // parent's slot is not filled while the child is still being built.
    void enter(JsonKind kind, std::size_t) {
        JsonValue& v = open_.emplace_back();
        v.kind = kind;
        // Records have a handful of fields; start there rather than at 1.
        if (kind == JsonKind::Object) v.members.reserve(8);
    }

    void leave(std::size_t) {
        JsonValue done = std::move(open_.back());
        open_.pop_back();
        // Keep memory in proportion to the text for many small objects.
        if (!open_.empty() && done.members.size() < 6) done.members.shrink_to_fit();
        // For an object parent this lands in the member whose key was read before the child
        // opened; with no parent left it becomes root_.
        next_slot() = std::move(done);
    }

    // Pieces of a text that the parser delivers in parts collect here until string or key supplies
    // the last piece.
    bool text_part(std::string_view s) {
        part_.append(s.data(), s.size());
        return true;
    }
    bool string(std::string_view s) {
        JsonValue& v = next_slot();
        v.kind = JsonKind::String;
        take_text(v.text, s);
        return true;
    }
    bool key(std::string_view s) {
        // The member is appended with its key now; its value is filled in by the next value event
        // through next_slot.
        take_text(open_.back().members.emplace_back().key, s);
        return true;
    }

    void unsigned_number(std::uint64_t u) {
        JsonValue& v = next_slot();
        v.kind = JsonKind::Unsigned;
        v.unsigned_number = u;
    }
    void signed_number(std::int64_t i) {
        JsonValue& v = next_slot();
        v.kind = JsonKind::Signed;
        v.signed_number = i;
    }
    void float_number(double d) {
        JsonValue& v = next_slot();
        v.kind = JsonKind::Float;
        v.float_number = d;
    }
    void boolean(bool b) {
        JsonValue& v = next_slot();
        v.kind = JsonKind::Bool;
        v.boolean = b;
    }
    // Leaves the slot as default-constructed: a new array element, the current member's value, or
    // root_.
    void null() { next_slot(); }

private:
    // Where the next value goes: the member whose key was just read, a new
    // array element, or the document itself.
    JsonValue& next_slot() {
        if (open_.empty()) return root_;
        JsonValue& parent = open_.back();
        if (parent.kind == JsonKind::Object) return parent.members.back().value;
        return parent.items.emplace_back();
    }

    void take_text(std::string& target, std::string_view s) {
        // A text that arrives in one piece is copied straight into the target, and a split one is
        // joined in part_ and moved out. clear() then puts the moved-from buffer back into a known
        // empty state for the next text.
        if (part_.empty()) {
            target.assign(s.data(), s.size());
        } else {
            part_.append(s.data(), s.size());
            target = std::move(part_);
            part_.clear();
        }
    }

    JsonValue root_;
    std::vector<JsonValue> open_;
    std::string part_;
};

// Built on each use: a static string would be freed at exit under threads
// that are still reading.
Error malformed() { return Error{"Некорректный JSON."}; }

}  // namespace

// Linear search returning the first member with this key, or nullptr; count tells whether the key
// is repeated.
const JsonValue* JsonValue::find(std::string_view key) const {
    for (const JsonMember& m : members) {
        if (m.key == key) return &m.value;
    }
    return nullptr;
}

std::size_t JsonValue::count(std::string_view key) const {
    std::size_t n = 0;
    for (const JsonMember& m : members) n += m.key == key ? 1 : 0;
    return n;
}

bool JsonValue::operator==(const JsonValue& other) const {
    if (kind != other.kind) return false;
    switch (kind) {
        case JsonKind::Null: return true;
        case JsonKind::Bool: return boolean == other.boolean;
        case JsonKind::Unsigned: return unsigned_number == other.unsigned_number;
        case JsonKind::Signed: return signed_number == other.signed_number;
        // The sign bit is compared first, so 0.0 and -0.0 differ, while any two NaNs count as
        // equal.
        case JsonKind::Float:
            return std::signbit(float_number) == std::signbit(other.float_number) &&
                   (float_number == other.float_number ||
                    (std::isnan(float_number) && std::isnan(other.float_number)));
        case JsonKind::String: return text == other.text;
        case JsonKind::Array: return items == other.items;
        // Members compare in order, so the same members in a different order are unequal.
        case JsonKind::Object: return members == other.members;
    }
    return false;
}

Result<JsonValue> parse_json(std::string_view text) {
    try {
        std::optional<JsonValue> value = json_reading::read_whole<TreeBuilder>(text);
        if (!value) return malformed();
        return std::move(*value);
    } catch (const std::exception&) {
        return malformed();
    }
}

void append_json_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    const char* run = text.data();
    const char* end = text.data() + text.size();
    for (const char* p = run; p != end; ++p) {
        auto c = static_cast<unsigned char>(*p);
        // Bytes from 0x20 upward, including every byte of a multi-byte UTF-8 sequence, pass
        // through unchanged. run marks the start of the pending unescaped stretch, which is
        // appended in one piece before each escape and at the end.
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(run, p);
        run = p + 1;
        switch (c) {
            case '"': out.append("\\\""); break;
            case '\\': out.append("\\\\"); break;
            case 0x08: out.append("\\b"); break;
            case 0x09: out.append("\\t"); break;
            case 0x0A: out.append("\\n"); break;
            case 0x0C: out.append("\\f"); break;
            case 0x0D: out.append("\\r"); break;
            default: {
                char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
                out.append(esc, sizeof esc);
            }
        }
    }
    out.append(run, end);
    out.push_back('"');
}

void append_json_unsigned(std::string& out, std::uint64_t value) {
    // 24 bytes hold the longest output: 20 digits for 2^64-1, and 20 characters for the lowest
    // int64 below.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, r.ptr);
}

void append_json_signed(std::string& out, std::int64_t value) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, r.ptr);
}

void append_json_float(std::string& out, double value) {
    // Infinity and NaN have no JSON form and are written as null, so they read back as null rather
    // than as a number.
    if (!std::isfinite(value)) {
        out.append("null");
        return;
    }
    char buf[40];
    // to_chars with no format gives the shortest text that reads back to the same double, e.g. 0.1
    // as "0.1" and 1e300 as "1e+300".
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    std::string_view written(buf, static_cast<std::size_t>(r.ptr - buf));
    out.append(written);
    // Keep the float class when read back: 240 would come back an integer.
    if (written.find_first_of(".e") == std::string_view::npos) out.append(".0");
}

// Chooses the separator for the value about to be written: none right after a key, none at top
// level, and a comma before every element of an open container except the first. Writing
// {"a":1,"b":2}: key a writes no comma and sets after_key_, 1 clears that flag, and key b finds
// first_ false and writes ','.
void JsonWriter::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (!first_.empty()) {
        if (!first_.back()) out_.push_back(',');
        first_.back() = false;
    }
}

void JsonWriter::begin_object() {
    before_value();
    out_.push_back('{');
    // Each open container pushes its own first-element flag and the matching end call pops it, so
    // begin and end calls must pair up.
    first_.push_back(true);
}

void JsonWriter::end_object() {
    out_.push_back('}');
    first_.pop_back();
}

void JsonWriter::begin_array() {
    before_value();
    out_.push_back('[');
    first_.push_back(true);
}

void JsonWriter::end_array() {
    out_.push_back(']');
    first_.pop_back();
}

void JsonWriter::key(std::string_view name) {
    before_value();
    append_json_string(out_, name);
    out_.push_back(':');
    // Set last, so the value that follows skips the comma logic in before_value.
    after_key_ = true;
}

void JsonWriter::string(std::string_view text) {
    before_value();
    append_json_string(out_, text);
}

void JsonWriter::unsigned_number(std::uint64_t value) {
    before_value();
    append_json_unsigned(out_, value);
}

void JsonWriter::signed_number(std::int64_t value) {
    before_value();
    append_json_signed(out_, value);
}

void JsonWriter::float_number(double value) {
    before_value();
    append_json_float(out_, value);
}

void JsonWriter::boolean(bool value) {
    before_value();
    out_.append(value ? "true" : "false");
}

void JsonWriter::null() {
    before_value();
    out_.append("null");
}

// Recurses once per value, so stack depth follows the tree's nesting.
void JsonWriter::value(const JsonValue& v) {
    switch (v.kind) {
        case JsonKind::Null: null(); break;
        case JsonKind::Bool: boolean(v.boolean); break;
        case JsonKind::Unsigned: unsigned_number(v.unsigned_number); break;
        case JsonKind::Signed: signed_number(v.signed_number); break;
        case JsonKind::Float: float_number(v.float_number); break;
        case JsonKind::String: string(v.text); break;
        case JsonKind::Array:
            begin_array();
            for (const JsonValue& item : v.items) value(item);
            end_array();
            break;
        case JsonKind::Object:
            begin_object();
            for (const JsonMember& m : v.members) {
                key(m.key);
                value(m.value);
            }
            end_object();
            break;
    }
}

std::string to_json_text(const JsonValue& value) {
    std::string out;
    JsonWriter(out).value(value);
    return out;
}

}  // namespace quorin
