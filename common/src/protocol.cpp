#include "quorin/protocol.h"

#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <type_traits>
#include <utility>

#include "json_reading.h"
#include "quorin/text.h"

namespace quorin {

namespace {

// ---- The message as a compact tree -----------------------------------------
// A server message may be 2 MiB of one-byte values, so the reader keeps each
// value in 16 bytes: one node per value in text order (an object's member is
// its key node followed by its value). A text without escapes stays where it
// is in the message; the others are unescaped into one buffer beside the
// nodes. The tree lives only while the message's text does.

struct Node {
    // Unsigned/Signed/Float: the number's bits; Bool: 0 or 1; String: the
    // address of its bytes; Array/Object: how many nodes its elements take,
    // so a reader can step over it.
    std::uint64_t payload = 0;
    // String: bytes; Array: elements; Object: members.
    std::uint32_t length = 0;
    JsonKind kind = JsonKind::Null;

    std::uint64_t unsigned_number() const { return payload; }
    std::int64_t signed_number() const { return static_cast<std::int64_t>(payload); }
    std::string_view text() const {
        return {reinterpret_cast<const char*>(static_cast<std::uintptr_t>(payload)), length};
    }
    bool is_container() const { return kind == JsonKind::Array || kind == JsonKind::Object; }
    const Node* first() const { return this + 1; }
    const Node* next() const { return this + 1 + (is_container() ? payload : 0); }
};
static_assert(sizeof(Node) == 16);

struct Tape {
    std::vector<Node> nodes;
    std::unique_ptr<char[]> texts;  // unescaped texts; never moves once made
};

class TapeBuilder : public json_reading::Rules<TapeBuilder> {
public:
    static constexpr std::size_t max_object_size = std::numeric_limits<std::uint32_t>::max();
    static constexpr std::size_t max_array_size = std::numeric_limits<std::uint32_t>::max();
    static constexpr std::size_t max_key_size = std::numeric_limits<std::uint32_t>::max();
    static constexpr std::size_t max_string_size = std::numeric_limits<std::uint32_t>::max();

    explicit TapeBuilder(std::string_view text) : text_(text) {
        // Every value of a whole text takes at least two bytes but the last.
        // A text cut short may hold more before it fails, so the nodes may
        // still move: open containers are kept by index.
        tape_.nodes.reserve(text.size() / 2 + 1);
    }

    Tape take_result() { return std::move(tape_); }

    void enter(JsonKind kind, std::size_t depth) {
        value(kind);
        open_[depth] = tape_.nodes.size() - 1;
        values_[depth + 1] = 0;
    }

    void leave(std::size_t depth) {
        std::size_t at = open_[depth];
        Node& container = tape_.nodes[at];
        container.payload = tape_.nodes.size() - at - 1;
        // An object's members are its values, one for each key.
        container.length = values_[depth + 1];
    }

    // A piece of a text with escapes (or of one the parser had to split),
    // unescaped into the texts buffer.
    bool text_part(std::string_view s) {
        if (!tape_.texts) {
            // Unescaping never makes a text longer, so the whole message's
            // size holds them all; made only for a message that needs it.
            tape_.texts.reset(new char[text_.size()]);
            texts_end_ = tape_.texts.get();
        }
        // Refused rather than written past the end, should that ever fail.
        if (s.size() > text_.size() - static_cast<std::size_t>(texts_end_ - tape_.texts.get())) {
            return false;
        }
        if (!in_text_) {
            in_text_ = true;
            text_start_ = texts_end_;
        }
        std::memcpy(texts_end_, s.data(), s.size());
        texts_end_ += s.size();
        return true;
    }
    bool string(std::string_view s) { return text_node(value(JsonKind::String), s); }
    bool key(std::string_view s) {
        Node& key = tape_.nodes.emplace_back();
        key.kind = JsonKind::String;
        return text_node(key, s);
    }

    void unsigned_number(std::uint64_t u) { value(JsonKind::Unsigned).payload = u; }
    void signed_number(std::int64_t i) { value(JsonKind::Signed).payload = static_cast<std::uint64_t>(i); }
    void float_number(double d) { std::memcpy(&value(JsonKind::Float).payload, &d, sizeof d); }
    void boolean(bool b) { value(JsonKind::Bool).payload = b ? 1 : 0; }
    void null() { value(JsonKind::Null); }

private:
    // A new value node, counted in the container open above it (the
    // outermost value in a count of its own that nothing reads).
    Node& value(JsonKind kind) {
        ++values_[depth()];
        Node& n = tape_.nodes.emplace_back();
        n.kind = kind;
        return n;
    }

    // A whole text in one piece without escapes lies in the message
    // itself; any other is completed in the texts buffer.
    bool text_node(Node& n, std::string_view s) {
        if (!in_text_ && within_message(s)) {
            n.payload = reinterpret_cast<std::uintptr_t>(s.data());
            n.length = static_cast<std::uint32_t>(s.size());
            return true;
        }
        if (!text_part(s)) return false;
        in_text_ = false;
        n.payload = reinterpret_cast<std::uintptr_t>(text_start_);
        n.length = static_cast<std::uint32_t>(texts_end_ - text_start_);
        return true;
    }

    bool within_message(std::string_view s) const {
        auto offset = reinterpret_cast<std::uintptr_t>(s.data()) -
                      reinterpret_cast<std::uintptr_t>(text_.data());
        // Below the message, the offset wraps to a huge value.
        return offset <= text_.size() && s.size() <= text_.size() - offset;
    }

    std::string_view text_;
    Tape tape_;
    std::array<std::size_t, kJsonMaxDepth> open_;  // the open containers' nodes, depth() of them
    // Values so far in each open container, the one at depth d in d + 1.
    std::array<std::uint32_t, kJsonMaxDepth + 1> values_{};
    char* text_start_ = nullptr;
    char* texts_end_ = nullptr;
    bool in_text_ = false;
};

std::optional<Tape> read_tape(std::string_view text) { return json_reading::read_whole<TapeBuilder>(text, text); }

// ---- Value rules -----------------------------------------------------------
// Every reader takes a pointer to a node of the message; nullptr stands for
// an absent key.

bool read(const Node* v, std::uint64_t& out) {
    if (!v || v->kind != JsonKind::Unsigned) return false;
    out = v->unsigned_number();
    return true;
}

bool read(const Node* v, std::int64_t& out) {
    if (!v) return false;
    if (v->kind == JsonKind::Signed) {
        out = v->signed_number();
        return true;
    }
    if (v->kind == JsonKind::Unsigned &&
        v->unsigned_number() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        out = static_cast<std::int64_t>(v->unsigned_number());
        return true;
    }
    return false;
}

bool read(const Node* v, std::uint16_t& out) {
    if (!v || v->kind != JsonKind::Unsigned || v->unsigned_number() > 0xFFFF) return false;
    out = static_cast<std::uint16_t>(v->unsigned_number());
    return true;
}

bool read(const Node* v, std::uint8_t& out) {
    if (!v || v->kind != JsonKind::Unsigned || v->unsigned_number() > 0xFF) return false;
    out = static_cast<std::uint8_t>(v->unsigned_number());
    return true;
}

bool read(const Node* v, bool& out) {
    if (!v || v->kind != JsonKind::Bool) return false;
    out = v->payload != 0;
    return true;
}

bool read(const Node* v, std::string& out) {
    if (!v || v->kind != JsonKind::String) return false;
    out.assign(v->text());
    return true;
}

bool read(const Node* v, TextChannel& out);
bool read(const Node* v, Account& out);
bool read(const Node* v, Member& out);
bool read(const Node* v, ChatLine& out);
bool read(const Node* v, Reaction& out);
bool read(const Node* v, Game& out);
bool read(const Node* v, ReactionsMap& out);
template <class T>
bool read(const Node* v, std::vector<T>& out);
template <class T, std::size_t N>
bool read(const Node* v, std::array<T, N>& out);

// Null or an absent key is none.
template <class T>
bool read(const Node* v, std::optional<T>& out) {
    if (!v || v->kind == JsonKind::Null) {
        out.reset();
        return true;
    }
    T value{};
    if (!read(v, value)) return false;
    out = std::move(value);
    return true;
}

// The fewest nodes a valid element takes: a record is its container and
// either all its fields (array form) or a key and a value for each field
// it requires (object form).
template <class T>
constexpr std::size_t kMinNodes = 1;
template <>
constexpr std::size_t kMinNodes<TextChannel> = 1 + 3;
template <>
constexpr std::size_t kMinNodes<Account> = 1 + 2;
template <>
constexpr std::size_t kMinNodes<Member> = 1 + 4;
template <>
constexpr std::size_t kMinNodes<ChatLine> = 1 + 9;
template <>
constexpr std::size_t kMinNodes<Reaction> = 1 + 3;

template <class T>
bool read(const Node* v, std::vector<T>& out) {
    if (!v || v->kind != JsonKind::Array) return false;
    // Room only for as many elements as the nodes could make valid ones:
    // the element count alone says nothing about what the elements are.
    out.clear();
    out.reserve(std::min<std::size_t>(v->length, v->payload / kMinNodes<T>));
    const Node* item = v->first();
    for (std::uint32_t i = 0; i < v->length; ++i, item = item->next()) {
        // Read in place: a failure rejects the whole message anyway.
        if (!read(item, out.emplace_back())) return false;
    }
    return true;
}

template <class T, std::size_t N>
bool read(const Node* v, std::array<T, N>& out) {
    if (!v || v->kind != JsonKind::Array || v->length != N) return false;
    const Node* item = v->first();
    for (std::size_t i = 0; i < N; ++i, item = item->next()) {
        if (!read(item, out[i])) return false;
    }
    return true;
}

// A field whose absent key takes the value already in `out`; null fails.
template <class T>
bool read_defaulted(const Node* v, T& out) {
    return !v || read(v, out);
}

// ---- Record forms ----------------------------------------------------------

template <std::size_t N>
using Slots = std::array<const Node*, N>;

// Object form: members matched to field names; unknown keys skipped, a
// field's key twice fails.
template <std::size_t N>
bool bind_object(const Node& v, const std::array<std::string_view, N>& names, Slots<N>& slots) {
    slots.fill(nullptr);
    // A server writes its keys in one order: look first at the name after
    // the last one found, so a record in any fixed order costs one compare
    // a key.
    std::size_t expected = 0;
    const Node* key = v.first();
    for (std::uint32_t m = 0; m < v.length; ++m, key = key->first()->next()) {
        std::string_view name = key->text();
        for (std::size_t tried = 0, i = expected; tried < N; ++tried, i = i + 1 < N ? i + 1 : 0) {
            if (name != names[i]) continue;
            if (slots[i]) return false;
            slots[i] = key->first();
            expected = i + 1 < N ? i + 1 : 0;
            break;
        }
    }
    return true;
}

// Array form: elements `first`.. are the fields by position; between
// `required` and N of them must be present.
template <std::size_t N>
bool bind_array(const Node& v, std::size_t first, std::size_t required, Slots<N>& slots) {
    slots.fill(nullptr);
    if (v.length < first) return false;
    std::size_t given = v.length - first;
    if (given < required || given > N) return false;
    const Node* item = v.first();
    for (std::size_t i = 0; i < first; ++i) item = item->next();
    for (std::size_t i = 0; i < given; ++i, item = item->next()) slots[i] = item;
    return true;
}

// A record: either form, every element required in the array form.
template <std::size_t N>
bool bind_record(const Node* v, const std::array<std::string_view, N>& names, Slots<N>& slots) {
    if (!v) return false;
    if (v->kind == JsonKind::Object) return bind_object(*v, names, slots);
    if (v->kind == JsonKind::Array) return bind_array(*v, 0, N, slots);
    return false;
}

bool read(const Node* v, TextChannel& out) {
    static constexpr std::array<std::string_view, 3> kNames{"id", "name", "private"};
    Slots<3> s;
    return bind_record(v, kNames, s) && read(s[0], out.id) && read(s[1], out.name) &&
           read(s[2], out.private_);
}

bool read(const Node* v, Account& out) {
    static constexpr std::array<std::string_view, 2> kNames{"id", "name"};
    Slots<2> s;
    return bind_record(v, kNames, s) && read(s[0], out.id) && read(s[1], out.name);
}

bool read(const Node* v, Member& out) {
    static constexpr std::array<std::string_view, 4> kNames{"id", "name", "voice", "muted"};
    Slots<4> s;
    return bind_record(v, kNames, s) && read(s[0], out.id) && read(s[1], out.name) &&
           read(s[2], out.voice) && read(s[3], out.muted);
}

bool read(const Node* v, ChatLine& out) {
    static constexpr std::array<std::string_view, 9> kNames{
        "reply_to", "revision", "deleted", "id", "room", "name", "user", "body", "time"};
    Slots<9> s;
    out.revision = 0;
    out.deleted = false;
    return bind_record(v, kNames, s) && read(s[0], out.reply_to) &&
           read_defaulted(s[1], out.revision) && read_defaulted(s[2], out.deleted) &&
           read(s[3], out.id) && read(s[4], out.room) && read(s[5], out.name) &&
           read(s[6], out.user) && read(s[7], out.body) && read(s[8], out.time);
}

bool read(const Node* v, Reaction& out) {
    static constexpr std::array<std::string_view, 3> kNames{"emoji", "count", "mine"};
    Slots<3> s;
    return bind_record(v, kNames, s) && read(s[0], out.emoji) && read(s[1], out.count) &&
           read(s[2], out.mine);
}

bool read(const Node* v, Game& out) {
    static constexpr std::array<std::string_view, 6> kNames{"seats", "board", "turn",
                                                           "winner", "draw", "again"};
    Slots<6> s;
    return bind_record(v, kNames, s) && read(s[0], out.seats) && read(s[1], out.board) &&
           read(s[2], out.turn) && read(s[3], out.winner) && read(s[4], out.draw) &&
           read(s[5], out.again);
}

// A reactions key: [+|-] digits, leading zeros allowed, within int64.
std::optional<std::int64_t> parse_message_id_key(std::string_view text) {
    const bool negative = text.starts_with('-');
    if (negative) {
        text.remove_prefix(1);
        // One sign only: the decimal's own "+" may not follow the minus.
        if (text.starts_with('+')) return std::nullopt;
    }
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    const auto magnitude = parse_decimal(text, limit);
    if (!magnitude) return std::nullopt;
    if (!negative) return static_cast<std::int64_t>(*magnitude);
    if (*magnitude == std::uint64_t{1} << 63) return std::numeric_limits<std::int64_t>::min();
    return -static_cast<std::int64_t>(*magnitude);
}

bool read(const Node* v, ReactionsMap& out) {
    if (!v || v->kind != JsonKind::Object) return false;
    // Keys in byte order, a repeated text in text order so that its later
    // list wins; only the key nodes are gathered, not copies of the lists.
    std::vector<const Node*> keys;
    keys.reserve(v->length);
    for (const Node* key = v->first(); keys.size() < v->length; key = key->first()->next()) {
        keys.push_back(key);
    }
    auto by_text = [](const Node* a, const Node* b) { return a->text() < b->text(); };
    // A server usually sends them in order already.
    if (!std::is_sorted(keys.begin(), keys.end(), by_text)) {
        std::stable_sort(keys.begin(), keys.end(), by_text);
    }
    // Texts naming the same id (5, +5, 05): the last in byte order wins.
    // Every list is checked, also those a later key replaces.
    out.clear();
    for (std::size_t i = 0; i < keys.size(); ++i) {
        std::vector<Reaction> list;
        if (!read(keys[i]->first(), list)) return false;
        if (i + 1 < keys.size() && keys[i + 1]->text() == keys[i]->text()) continue;
        std::optional<std::int64_t> id = parse_message_id_key(keys[i]->text());
        if (!id) return false;
        // Ids of one length come in ascending order: the end is the place.
        out.insert_or_assign(out.end(), *id, std::move(list));
    }
    return true;
}

// ---- Events ----------------------------------------------------------------
// Every kind is found by its type, never by its place in Event: its wire tag
// here, its fields in EventReader's overload for it.

template <class E>
struct EventTag;  // a kind without a tag does not compile

template <> struct EventTag<events::Channels> { static constexpr std::string_view op = "channels"; };
template <> struct EventTag<events::Notice> { static constexpr std::string_view op = "notice"; };
template <> struct EventTag<events::Posted> { static constexpr std::string_view op = "posted"; };
template <> struct EventTag<events::PostFailed> { static constexpr std::string_view op = "post_failed"; };
template <> struct EventTag<events::Older> { static constexpr std::string_view op = "older"; };
template <> struct EventTag<events::ReactionChanged> {
    static constexpr std::string_view op = "reaction_changed";
};
template <> struct EventTag<events::SearchResults> {
    static constexpr std::string_view op = "search_results";
};
template <> struct EventTag<events::MessageChanged> {
    static constexpr std::string_view op = "message_changed";
};
template <> struct EventTag<events::MessageSource> {
    static constexpr std::string_view op = "message_source";
};
template <> struct EventTag<events::Welcome> { static constexpr std::string_view op = "welcome"; };
template <> struct EventTag<events::VoiceState> { static constexpr std::string_view op = "voice_state"; };
template <> struct EventTag<events::Error> { static constexpr std::string_view op = "error"; };
template <> struct EventTag<events::Presence> { static constexpr std::string_view op = "presence"; };
template <> struct EventTag<events::History> { static constexpr std::string_view op = "history"; };
template <> struct EventTag<events::Line> { static constexpr std::string_view op = "line"; };
template <> struct EventTag<events::Game> { static constexpr std::string_view op = "game"; };

// The tags of a variant's kinds in its order, built from its types.
template <template <class> class Tag, class Variant>
constexpr auto kOpsOf = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<std::string_view, sizeof...(I)>{Tag<std::variant_alternative_t<I, Variant>>::op...};
}(std::make_index_sequence<std::variant_size_v<Variant>>{});

// Two kinds under one tag would make one of them unreadable.
template <std::size_t N>
constexpr bool tags_are_distinct(const std::array<std::string_view, N>& ops) {
    for (std::size_t i = 0; i < N; ++i) {
        for (std::size_t j = i + 1; j < N; ++j) {
            if (ops[i] == ops[j]) return false;
        }
    }
    return true;
}
static_assert(tags_are_distinct(kOpsOf<EventTag, Event>));

// Where the event's fields are: the members of the object (the "op" member
// is no field name, so it is skipped) or the array after its "op" element.
struct EventBody {
    const Node& root;
    bool array_form;

    // `optional_last`: the array form may leave off the last field.
    template <std::size_t N>
    bool bind(const std::array<std::string_view, N>& names, Slots<N>& slots,
              bool optional_last = false) const {
        if (!array_form) return bind_object(root, names, slots);
        return bind_array(root, 1, optional_last ? N - 1 : N, slots);
    }
};

// Reads one kind's fields: one overload per kind, so a kind without one
// does not compile.
class EventReader {
public:
    explicit EventReader(EventBody body) : body_(body) {}

    bool operator()(events::Channels& e) const {
        static constexpr std::array<std::string_view, 2> kNames{"rooms", "owner"};
        Slots<2> s;
        return body_.bind(kNames, s) && read(s[0], e.rooms) && read(s[1], e.owner);
    }
    bool operator()(events::Notice& e) const {
        static constexpr std::array<std::string_view, 1> kNames{"message"};
        Slots<1> s;
        return body_.bind(kNames, s) && read(s[0], e.message);
    }
    bool operator()(events::Posted& e) const {
        static constexpr std::array<std::string_view, 3> kNames{"room", "nonce", "line"};
        Slots<3> s;
        return body_.bind(kNames, s) && read(s[0], e.room) && read(s[1], e.nonce) &&
               read(s[2], e.line);
    }
    bool operator()(events::PostFailed& e) const {
        static constexpr std::array<std::string_view, 3> kNames{"room", "nonce", "message"};
        Slots<3> s;
        return body_.bind(kNames, s) && read(s[0], e.room) && read(s[1], e.nonce) &&
               read(s[2], e.message);
    }
    bool operator()(events::Older& e) const {
        static constexpr std::array<std::string_view, 4> kNames{"room", "before", "lines",
                                                               "reactions"};
        Slots<4> s;
        return body_.bind(kNames, s, true) && read(s[0], e.room) && read(s[1], e.before) &&
               read(s[2], e.lines) && read_defaulted(s[3], e.reactions);
    }
    bool operator()(events::ReactionChanged& e) const {
        static constexpr std::array<std::string_view, 5> kNames{"room", "id", "emoji", "count",
                                                               "mine"};
        Slots<5> s;
        return body_.bind(kNames, s, true) && read(s[0], e.room) && read(s[1], e.id) &&
               read(s[2], e.emoji) && read(s[3], e.count) && read(s[4], e.mine);
    }
    bool operator()(events::SearchResults& e) const {
        static constexpr std::array<std::string_view, 3> kNames{"room", "request", "lines"};
        Slots<3> s;
        return body_.bind(kNames, s) && read(s[0], e.room) && read(s[1], e.request) &&
               read(s[2], e.lines);
    }
    bool operator()(events::MessageChanged& e) const { return line_only(e.line); }
    bool operator()(events::MessageSource& e) const { return line_only(e.line); }
    bool operator()(events::Welcome& e) const {
        static constexpr std::array<std::string_view, 4> kNames{"id", "name", "protocol",
                                                               "server_version"};
        Slots<4> s;
        return body_.bind(kNames, s) && read(s[0], e.id) && read(s[1], e.name) &&
               read(s[2], e.protocol) && read(s[3], e.server_version);
    }
    bool operator()(events::VoiceState& e) const {
        static constexpr std::array<std::string_view, 1> kNames{"room"};
        Slots<1> s;
        return body_.bind(kNames, s) && read(s[0], e.room);
    }
    bool operator()(events::Error& e) const {
        static constexpr std::array<std::string_view, 1> kNames{"message"};
        Slots<1> s;
        return body_.bind(kNames, s) && read(s[0], e.message);
    }
    bool operator()(events::Presence& e) const {
        static constexpr std::array<std::string_view, 2> kNames{"members", "accounts"};
        Slots<2> s;
        return body_.bind(kNames, s, true) && read(s[0], e.members) && read(s[1], e.accounts);
    }
    bool operator()(events::History& e) const {
        static constexpr std::array<std::string_view, 3> kNames{"room", "lines", "reactions"};
        Slots<3> s;
        return body_.bind(kNames, s, true) && read(s[0], e.room) && read(s[1], e.lines) &&
               read_defaulted(s[2], e.reactions);
    }
    bool operator()(events::Line& e) const { return line_only(e.line); }
    bool operator()(events::Game& e) const {
        static constexpr std::array<std::string_view, 1> kNames{"game"};
        Slots<1> s;
        return body_.bind(kNames, s) && read(s[0], e.game);
    }

private:
    bool line_only(ChatLine& line) const {
        static constexpr std::array<std::string_view, 1> kNames{"line"};
        Slots<1> s;
        return body_.bind(kNames, s) && read(s[0], line);
    }

    EventBody body_;
};

// The event of the kind tagged `op`, read in place; none for an unknown tag
// or a field that breaks the rules.
std::optional<Event> read_event(std::string_view op, EventBody body) {
    std::optional<Event> event;
    auto try_kind = [&]<class E>(std::type_identity<E>) {
        if (op != EventTag<E>::op) return false;
        event.emplace(std::in_place_type<E>);
        if (!EventReader(body)(std::get<E>(*event))) event.reset();
        return true;
    };
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (try_kind(std::type_identity<std::variant_alternative_t<I, Event>>{}) || ...);
    }(std::make_index_sequence<std::variant_size_v<Event>>{});
    return event;
}

// Built on each use: the session thread may still read after main returns.
Error unreadable_event() { return Error{std::string(kUnknownReplyText)}; }

// ---- Commands --------------------------------------------------------------
// Found by type like the events: the wire tag here, the fields in
// CommandWriter's overload.

template <class C>
struct CommandTag;  // a kind without a tag does not compile

template <> struct CommandTag<commands::UpdateReport> {
    static constexpr std::string_view op = "update_report";
};
template <> struct CommandTag<commands::Auth> { static constexpr std::string_view op = "auth"; };
template <> struct CommandTag<commands::Open> { static constexpr std::string_view op = "open"; };
template <> struct CommandTag<commands::CreateChannel> {
    static constexpr std::string_view op = "create_channel";
};
template <> struct CommandTag<commands::RenameChannel> {
    static constexpr std::string_view op = "rename_channel";
};
template <> struct CommandTag<commands::SetChannelAccess> {
    static constexpr std::string_view op = "set_channel_access";
};
template <> struct CommandTag<commands::Post> { static constexpr std::string_view op = "post"; };
template <> struct CommandTag<commands::ReadMessage> {
    static constexpr std::string_view op = "read_message";
};
template <> struct CommandTag<commands::Older> { static constexpr std::string_view op = "older"; };
template <> struct CommandTag<commands::SetReaction> {
    static constexpr std::string_view op = "set_reaction";
};
template <> struct CommandTag<commands::Search> { static constexpr std::string_view op = "search"; };
template <> struct CommandTag<commands::EditMessage> {
    static constexpr std::string_view op = "edit_message";
};
template <> struct CommandTag<commands::DeleteMessage> {
    static constexpr std::string_view op = "delete_message";
};
template <> struct CommandTag<commands::Say> { static constexpr std::string_view op = "say"; };
template <> struct CommandTag<commands::Voice> { static constexpr std::string_view op = "voice"; };
template <> struct CommandTag<commands::Mute> { static constexpr std::string_view op = "mute"; };
template <> struct CommandTag<commands::Sit> { static constexpr std::string_view op = "sit"; };
template <> struct CommandTag<commands::Stand> { static constexpr std::string_view op = "stand"; };
template <> struct CommandTag<commands::Drop> { static constexpr std::string_view op = "drop"; };
template <> struct CommandTag<commands::Rematch> { static constexpr std::string_view op = "rematch"; };

static_assert(tags_are_distinct(kOpsOf<CommandTag, Command>));

// Writes `,"key":value` pairs after the opening `{"op":"..."`.
class CommandWriter {
public:
    explicit CommandWriter(std::string& out) : out_(out) {}

    void key(std::string_view name) {
        out_.push_back(',');
        append_json_string(out_, name);
        out_.push_back(':');
    }
    void field(std::string_view name, std::uint64_t v) { key(name); append_json_unsigned(out_, v); }
    void field(std::string_view name, std::int64_t v) { key(name); append_json_signed(out_, v); }
    void field(std::string_view name, std::uint16_t v) { key(name); append_json_unsigned(out_, v); }
    void field(std::string_view name, bool v) { key(name); out_.append(v ? "true" : "false"); }
    void field(std::string_view name, const std::string& v) { key(name); append_json_string(out_, v); }
    void field(std::string_view name, const Report& v) { key(name); serialize_report(v, out_); }

    void operator()(const commands::UpdateReport& c) { field("report", c.report); }
    void operator()(const commands::Auth& c) {
        field("protocol", c.protocol);
        if (c.client_version) field("client_version", *c.client_version);
        field("register", c.register_);
        field("name", c.name);
        field("password", c.password);
    }
    void operator()(const commands::Open& c) { field("room", c.room); }
    void operator()(const commands::CreateChannel& c) {
        field("name", c.name);
        field("private", c.private_);
    }
    void operator()(const commands::RenameChannel& c) {
        field("room", c.room);
        field("name", c.name);
    }
    void operator()(const commands::SetChannelAccess& c) {
        field("room", c.room);
        field("user", c.user);
        field("allow", c.allow);
    }
    void operator()(const commands::Post& c) {
        field("room", c.room);
        field("nonce", c.nonce);
        field("body", c.body);
        if (c.reply_to) field("reply_to", *c.reply_to);
    }
    void operator()(const commands::ReadMessage& c) {
        field("room", c.room);
        field("id", c.id);
    }
    void operator()(const commands::Older& c) {
        field("room", c.room);
        field("before", c.before);
    }
    void operator()(const commands::SetReaction& c) {
        field("room", c.room);
        field("id", c.id);
        field("emoji", c.emoji);
        field("active", c.active);
    }
    void operator()(const commands::Search& c) {
        field("room", c.room);
        field("query", c.query);
        field("request", c.request);
    }
    void operator()(const commands::EditMessage& c) {
        field("room", c.room);
        field("id", c.id);
        field("revision", c.revision);
        field("body", c.body);
    }
    void operator()(const commands::DeleteMessage& c) {
        field("room", c.room);
        field("id", c.id);
        field("revision", c.revision);
    }
    void operator()(const commands::Say& c) {
        field("room", c.room);
        field("body", c.body);
    }
    void operator()(const commands::Voice& c) {
        // The one optional field written as null when absent.
        if (c.room) {
            field("room", *c.room);
        } else {
            key("room");
            out_.append("null");
        }
    }
    void operator()(const commands::Mute& c) { field("muted", c.muted); }
    void operator()(const commands::Sit&) {}
    void operator()(const commands::Stand&) {}
    void operator()(const commands::Drop& c) { field("column", c.column); }
    void operator()(const commands::Rematch&) {}

private:
    std::string& out_;
};

}  // namespace

std::string_view event_op(const Event& event) {
    return std::visit([](const auto& e) { return EventTag<std::decay_t<decltype(e)>>::op; }, event);
}

Result<Event> parse_event(std::string_view text) {
    try {
        std::optional<Tape> tape = read_tape(text);
        if (!tape) return unreadable_event();
        const Node& root = tape->nodes.front();

        std::string_view op;
        if (root.kind == JsonKind::Object) {
            const Node* tag = nullptr;
            const Node* key = root.first();
            for (std::uint32_t m = 0; m < root.length; ++m, key = key->first()->next()) {
                if (key->text() != "op") continue;
                if (tag) return unreadable_event();
                tag = key->first();
            }
            if (!tag || tag->kind != JsonKind::String) return unreadable_event();
            op = tag->text();
        } else if (root.kind == JsonKind::Array) {
            if (root.length == 0 || root.first()->kind != JsonKind::String) {
                return unreadable_event();
            }
            op = root.first()->text();
        } else {
            return unreadable_event();
        }

        std::optional<Event> event = read_event(op, EventBody{root, root.kind == JsonKind::Array});
        if (!event) return unreadable_event();
        return std::move(*event);
    } catch (const std::exception&) {
        return unreadable_event();
    }
}

std::string_view command_op(const Command& command) {
    return std::visit([](const auto& c) { return CommandTag<std::decay_t<decltype(c)>>::op; }, command);
}

void serialize_command(const Command& command, std::string& out) {
    out.append("{\"op\":");
    append_json_string(out, command_op(command));
    std::visit(CommandWriter(out), command);
    out.push_back('}');
}

std::string encode_command(const Command& command) {
    std::string out;
    out.reserve(128);
    serialize_command(command, out);
    return out;
}

}  // namespace quorin
