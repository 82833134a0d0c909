#include "quorin/protocol.h"

#include <exception>
#include <limits>
#include <utility>

namespace quorin {

namespace {

// ---- Value rules -----------------------------------------------------------
// Every reader takes a pointer to the value in the parsed tree; nullptr
// stands for an absent key. Texts are moved out of the tree, which the
// event reader owns and discards afterwards.

bool read(JsonValue* v, std::uint64_t& out) {
    if (!v || v->kind != JsonKind::Unsigned) return false;
    out = v->unsigned_number;
    return true;
}

bool read(JsonValue* v, std::int64_t& out) {
    if (!v) return false;
    if (v->kind == JsonKind::Signed) {
        out = v->signed_number;
        return true;
    }
    if (v->kind == JsonKind::Unsigned &&
        v->unsigned_number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        out = static_cast<std::int64_t>(v->unsigned_number);
        return true;
    }
    return false;
}

bool read(JsonValue* v, std::uint16_t& out) {
    if (!v || v->kind != JsonKind::Unsigned || v->unsigned_number > 0xFFFF) return false;
    out = static_cast<std::uint16_t>(v->unsigned_number);
    return true;
}

bool read(JsonValue* v, std::uint8_t& out) {
    if (!v || v->kind != JsonKind::Unsigned || v->unsigned_number > 0xFF) return false;
    out = static_cast<std::uint8_t>(v->unsigned_number);
    return true;
}

bool read(JsonValue* v, bool& out) {
    if (!v || v->kind != JsonKind::Bool) return false;
    out = v->boolean;
    return true;
}

bool read(JsonValue* v, std::string& out) {
    if (!v || v->kind != JsonKind::String) return false;
    out = std::move(v->text);
    return true;
}

bool read(JsonValue* v, TextChannel& out);
bool read(JsonValue* v, Account& out);
bool read(JsonValue* v, Member& out);
bool read(JsonValue* v, ChatLine& out);
bool read(JsonValue* v, Reaction& out);
bool read(JsonValue* v, Game& out);
bool read(JsonValue* v, ReactionsMap& out);
template <class T>
bool read(JsonValue* v, std::vector<T>& out);
template <class T, std::size_t N>
bool read(JsonValue* v, std::array<T, N>& out);

// Null or an absent key is none.
template <class T>
bool read(JsonValue* v, std::optional<T>& out) {
    if (!v || v->is_null()) {
        out.reset();
        return true;
    }
    T value{};
    if (!read(v, value)) return false;
    out = std::move(value);
    return true;
}

template <class T>
bool read(JsonValue* v, std::vector<T>& out) {
    if (!v || v->kind != JsonKind::Array) return false;
    out.clear();
    out.resize(v->items.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (!read(&v->items[i], out[i])) return false;
    }
    return true;
}

template <class T, std::size_t N>
bool read(JsonValue* v, std::array<T, N>& out) {
    if (!v || v->kind != JsonKind::Array || v->items.size() != N) return false;
    for (std::size_t i = 0; i < N; ++i) {
        if (!read(&v->items[i], out[i])) return false;
    }
    return true;
}

// A field whose absent key takes the value already in `out`; null fails.
template <class T>
bool read_defaulted(JsonValue* v, T& out) {
    return !v || read(v, out);
}

// ---- Record forms ----------------------------------------------------------

template <std::size_t N>
using Slots = std::array<JsonValue*, N>;

// Object form: members matched to field names; unknown keys skipped, a
// field's key twice fails.
template <std::size_t N>
bool bind_object(JsonValue& v, const std::array<std::string_view, N>& names, Slots<N>& slots) {
    slots.fill(nullptr);
    for (JsonMember& m : v.members) {
        for (std::size_t i = 0; i < N; ++i) {
            if (m.key != names[i]) continue;
            if (slots[i]) return false;
            slots[i] = &m.value;
            break;
        }
    }
    return true;
}

// Array form: elements `first`.. are the fields by position; between
// `required` and N of them must be present.
template <std::size_t N>
bool bind_array(JsonValue& v, std::size_t first, std::size_t required, Slots<N>& slots) {
    slots.fill(nullptr);
    if (v.items.size() < first) return false;
    std::size_t given = v.items.size() - first;
    if (given < required || given > N) return false;
    for (std::size_t i = 0; i < given; ++i) slots[i] = &v.items[first + i];
    return true;
}

// A record: either form, every element required in the array form.
template <std::size_t N>
bool bind_record(JsonValue* v, const std::array<std::string_view, N>& names, Slots<N>& slots) {
    if (!v) return false;
    if (v->kind == JsonKind::Object) return bind_object(*v, names, slots);
    if (v->kind == JsonKind::Array) return bind_array(*v, 0, N, slots);
    return false;
}

bool read(JsonValue* v, TextChannel& out) {
    static constexpr std::array<std::string_view, 3> kNames{"id", "name", "private"};
    Slots<3> s;
    return bind_record(v, kNames, s) && read(s[0], out.id) && read(s[1], out.name) &&
           read(s[2], out.private_);
}

bool read(JsonValue* v, Account& out) {
    static constexpr std::array<std::string_view, 2> kNames{"id", "name"};
    Slots<2> s;
    return bind_record(v, kNames, s) && read(s[0], out.id) && read(s[1], out.name);
}

bool read(JsonValue* v, Member& out) {
    static constexpr std::array<std::string_view, 4> kNames{"id", "name", "voice", "muted"};
    Slots<4> s;
    return bind_record(v, kNames, s) && read(s[0], out.id) && read(s[1], out.name) &&
           read(s[2], out.voice) && read(s[3], out.muted);
}

bool read(JsonValue* v, ChatLine& out) {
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

bool read(JsonValue* v, Reaction& out) {
    static constexpr std::array<std::string_view, 3> kNames{"emoji", "count", "mine"};
    Slots<3> s;
    return bind_record(v, kNames, s) && read(s[0], out.emoji) && read(s[1], out.count) &&
           read(s[2], out.mine);
}

bool read(JsonValue* v, Game& out) {
    static constexpr std::array<std::string_view, 6> kNames{"seats", "board", "turn",
                                                           "winner", "draw", "again"};
    Slots<6> s;
    return bind_record(v, kNames, s) && read(s[0], out.seats) && read(s[1], out.board) &&
           read(s[2], out.turn) && read(s[3], out.winner) && read(s[4], out.draw) &&
           read(s[5], out.again);
}

// A reactions key: [+|-] digits, leading zeros allowed, within int64.
std::optional<std::int64_t> parse_message_id_key(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    const std::uint64_t limit =
        negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    std::uint64_t magnitude = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        auto digit = static_cast<std::uint64_t>(c - '0');
        if (magnitude > (limit - digit) / 10) return std::nullopt;
        magnitude = magnitude * 10 + digit;
    }
    if (!negative) return static_cast<std::int64_t>(magnitude);
    if (magnitude == std::uint64_t{1} << 63) return std::numeric_limits<std::int64_t>::min();
    return -static_cast<std::int64_t>(magnitude);
}

bool read(JsonValue* v, ReactionsMap& out) {
    if (!v || v->kind != JsonKind::Object) return false;
    // Gathered by key text in byte order; a repeated text keeps the later list.
    std::map<std::string, std::vector<Reaction>> by_text;
    for (JsonMember& m : v->members) {
        std::vector<Reaction> list;
        if (!read(&m.value, list)) return false;
        by_text.insert_or_assign(std::move(m.key), std::move(list));
    }
    // Texts naming the same id (5, +5, 05): the last in byte order wins.
    out.clear();
    for (auto& [text, list] : by_text) {
        std::optional<std::int64_t> id = parse_message_id_key(text);
        if (!id) return false;
        out.insert_or_assign(*id, std::move(list));
    }
    return true;
}

// ---- Events ----------------------------------------------------------------

constexpr std::array<std::string_view, std::variant_size_v<Event>> kEventOps{
    "channels",        "notice",         "posted",   "post_failed",
    "older",           "reaction_changed", "search_results", "message_changed",
    "message_source",  "welcome",        "voice_state", "error",
    "presence",        "history",        "line",     "game"};

// Where the event's fields are: the members of the object (the "op" member
// is no field name, so it is skipped) or the array after its "op" element.
struct EventBody {
    JsonValue& root;
    bool array_form;

    // `optional_last`: the array form may leave off the last field.
    template <std::size_t N>
    bool bind(const std::array<std::string_view, N>& names, Slots<N>& slots,
              bool optional_last = false) {
        if (!array_form) return bind_object(root, names, slots);
        return bind_array(root, 1, optional_last ? N - 1 : N, slots);
    }
};

std::optional<Event> read_event_fields(std::size_t kind, EventBody body) {
    switch (kind) {
        case 0: {
            static constexpr std::array<std::string_view, 2> kNames{"rooms", "owner"};
            Slots<2> s;
            events::Channels e;
            if (body.bind(kNames, s) && read(s[0], e.rooms) && read(s[1], e.owner)) return e;
            break;
        }
        case 1: {
            static constexpr std::array<std::string_view, 1> kNames{"message"};
            Slots<1> s;
            events::Notice e;
            if (body.bind(kNames, s) && read(s[0], e.message)) return e;
            break;
        }
        case 2: {
            static constexpr std::array<std::string_view, 3> kNames{"room", "nonce", "line"};
            Slots<3> s;
            events::Posted e;
            if (body.bind(kNames, s) && read(s[0], e.room) && read(s[1], e.nonce) &&
                read(s[2], e.line)) {
                return e;
            }
            break;
        }
        case 3: {
            static constexpr std::array<std::string_view, 3> kNames{"room", "nonce", "message"};
            Slots<3> s;
            events::PostFailed e;
            if (body.bind(kNames, s) && read(s[0], e.room) && read(s[1], e.nonce) &&
                read(s[2], e.message)) {
                return e;
            }
            break;
        }
        case 4: {
            static constexpr std::array<std::string_view, 4> kNames{"room", "before", "lines",
                                                                   "reactions"};
            Slots<4> s;
            events::Older e;
            if (body.bind(kNames, s, true) && read(s[0], e.room) && read(s[1], e.before) &&
                read(s[2], e.lines) && read_defaulted(s[3], e.reactions)) {
                return e;
            }
            break;
        }
        case 5: {
            static constexpr std::array<std::string_view, 5> kNames{"room", "id", "emoji",
                                                                   "count", "mine"};
            Slots<5> s;
            events::ReactionChanged e;
            if (body.bind(kNames, s, true) && read(s[0], e.room) && read(s[1], e.id) &&
                read(s[2], e.emoji) && read(s[3], e.count) && read(s[4], e.mine)) {
                return e;
            }
            break;
        }
        case 6: {
            static constexpr std::array<std::string_view, 3> kNames{"room", "request", "lines"};
            Slots<3> s;
            events::SearchResults e;
            if (body.bind(kNames, s) && read(s[0], e.room) && read(s[1], e.request) &&
                read(s[2], e.lines)) {
                return e;
            }
            break;
        }
        case 7: {
            static constexpr std::array<std::string_view, 1> kNames{"line"};
            Slots<1> s;
            events::MessageChanged e;
            if (body.bind(kNames, s) && read(s[0], e.line)) return e;
            break;
        }
        case 8: {
            static constexpr std::array<std::string_view, 1> kNames{"line"};
            Slots<1> s;
            events::MessageSource e;
            if (body.bind(kNames, s) && read(s[0], e.line)) return e;
            break;
        }
        case 9: {
            static constexpr std::array<std::string_view, 4> kNames{"id", "name", "protocol",
                                                                   "server_version"};
            Slots<4> s;
            events::Welcome e;
            if (body.bind(kNames, s) && read(s[0], e.id) && read(s[1], e.name) &&
                read(s[2], e.protocol) && read(s[3], e.server_version)) {
                return e;
            }
            break;
        }
        case 10: {
            static constexpr std::array<std::string_view, 1> kNames{"room"};
            Slots<1> s;
            events::VoiceState e;
            if (body.bind(kNames, s) && read(s[0], e.room)) return e;
            break;
        }
        case 11: {
            static constexpr std::array<std::string_view, 1> kNames{"message"};
            Slots<1> s;
            events::Error e;
            if (body.bind(kNames, s) && read(s[0], e.message)) return e;
            break;
        }
        case 12: {
            static constexpr std::array<std::string_view, 2> kNames{"members", "accounts"};
            Slots<2> s;
            events::Presence e;
            if (body.bind(kNames, s, true) && read(s[0], e.members) && read(s[1], e.accounts)) {
                return e;
            }
            break;
        }
        case 13: {
            static constexpr std::array<std::string_view, 3> kNames{"room", "lines", "reactions"};
            Slots<3> s;
            events::History e;
            if (body.bind(kNames, s, true) && read(s[0], e.room) && read(s[1], e.lines) &&
                read_defaulted(s[2], e.reactions)) {
                return e;
            }
            break;
        }
        case 14: {
            static constexpr std::array<std::string_view, 1> kNames{"line"};
            Slots<1> s;
            events::Line e;
            if (body.bind(kNames, s) && read(s[0], e.line)) return e;
            break;
        }
        case 15: {
            static constexpr std::array<std::string_view, 1> kNames{"game"};
            Slots<1> s;
            events::Game e;
            if (body.bind(kNames, s) && read(s[0], e.game)) return e;
            break;
        }
        default: break;
    }
    return std::nullopt;
}

std::optional<std::size_t> event_kind_of(std::string_view op) {
    for (std::size_t i = 0; i < kEventOps.size(); ++i) {
        if (kEventOps[i] == op) return i;
    }
    return std::nullopt;
}

// Built on each use: the session thread may still read after main returns.
Error unreadable_event() { return Error{"Неизвестный ответ сервера."}; }

// ---- Commands --------------------------------------------------------------

constexpr std::array<std::string_view, std::variant_size_v<Command>> kCommandOps{
    "update_report", "auth",           "open",          "create_channel",
    "rename_channel", "set_channel_access", "post",      "read_message",
    "older",         "set_reaction",   "search",        "edit_message",
    "delete_message", "say",           "voice",         "mute",
    "sit",           "stand",          "drop",          "rematch"};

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

std::string_view event_op(const Event& event) { return kEventOps[event.index()]; }

Result<Event> parse_event(std::string_view text) {
    Result<JsonValue> parsed = parse_json(text);
    if (!parsed.ok()) return unreadable_event();
    JsonValue& root = *parsed;

    std::optional<std::size_t> kind;
    if (root.kind == JsonKind::Object) {
        const JsonValue* op = nullptr;
        for (const JsonMember& m : root.members) {
            if (m.key != "op") continue;
            if (op) return unreadable_event();
            op = &m.value;
        }
        if (!op || op->kind != JsonKind::String) return unreadable_event();
        kind = event_kind_of(op->text);
    } else if (root.kind == JsonKind::Array) {
        if (root.items.empty() || root.items[0].kind != JsonKind::String) {
            return unreadable_event();
        }
        kind = event_kind_of(root.items[0].text);
    } else {
        return unreadable_event();
    }
    if (!kind) return unreadable_event();

    try {
        std::optional<Event> event =
            read_event_fields(*kind, EventBody{root, root.kind == JsonKind::Array});
        if (!event) return unreadable_event();
        return std::move(*event);
    } catch (const std::exception&) {
        return unreadable_event();
    }
}

std::string_view command_op(const Command& command) { return kCommandOps[command.index()]; }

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
