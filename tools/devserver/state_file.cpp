/*
 * Keeps the server's state as a journal of one-line JSON records, each an object tagged by "kind".
 * The encode_record overloads build each record's text. open locks the file, reads it whole,
 * checks every newline-terminated line through take_record into a LoadedState, and cuts off an
 * unterminated tail. append_record then writes later records at the end it tracks and syncs them.
 * Records depend on order: lines need earlier accounts, changes and reactions need an earlier live
 * line, and account and line ids must rise.
 */
#include "state_file.h"

#include "events.h"
#include "game_rules.h"
#include "json_fields.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <algorithm>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include <boost/json.hpp>

#include <quorin/text.h>

namespace devserver {
namespace json = boost::json;

// Writes the fields decode_account requires; that check rejects a zero id or iteration count, an
// empty name, and a salt or hash that is not lowercase hex.
std::string encode_record(const StoredAccount& account) {
    return json::serialize(json::object{{"kind", "account"},
                                        {"id", account.id},
                                        {"name", account.name},
                                        {"salt", account.salt},
                                        {"hash", account.hash},
                                        {"iterations", account.iterations}});
}

std::string encode_record(const StoredLine& line) {
    // An absent reply_to is written as null rather than left out, since decode_line rejects a
    // record without the key.
    json::value reply_to = line.reply_to ? json::value(*line.reply_to) : json::value(nullptr);
    return json::serialize(json::object{{"kind", "line"},
                                        {"id", line.id},
                                        {"room", line.room},
                                        {"user", line.user},
                                        {"name", line.name},
                                        {"body", line.body},
                                        {"time", line.time},
                                        {"reply_to", std::move(reply_to)},
                                        {"nonce", line.nonce}});
}

std::string encode_record(const quorin::Game& game) {
    // The kind is added to the object game_object builds; decode_game is the reading side.
    json::object o = game_object(game);
    o["kind"] = "game";
    return json::serialize(o);
}

std::string encode_record(const StoredChange& change) {
    // One shape serves both changes: a body makes it an edit and none makes it a delete, and
    // take_record rejects a record whose kind and body disagree.
    json::object o{{"kind", change.body ? "edit" : "delete"}, {"id", change.id}, {"revision", change.revision}};
    if (change.body) o["body"] = *change.body;
    return json::serialize(o);
}

std::string encode_record(const StoredReaction& reaction) {
    return json::serialize(json::object{{"kind", "reaction"},
                                        {"id", reaction.id},
                                        {"user", reaction.user},
                                        {"emoji", reaction.emoji},
                                        {"active", reaction.active}});
}

std::string encode_record(const StoredChannel& channel) {
    return json::serialize(
        json::object{{"kind", "channel"}, {"id", channel.id}, {"name", channel.name}, {"private", channel.private_}});
}

std::string encode_record(const StoredAccess& access) {
    return json::serialize(
        json::object{{"kind", "access"}, {"room", access.room}, {"user", access.user}, {"allow", access.allow}});
}

namespace {

// Only non-empty lowercase hex passes: "0a" does, while "0A" and "" do not.
bool is_hex(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::optional<StoredAccount> decode_account(const json::object& o) {
    StoredAccount a;
    auto id = as_u64(o.if_contains("id"));
    auto iterations = as_u64(o.if_contains("iterations"));
    auto name = as_string(o.if_contains("name"));
    auto salt = as_string(o.if_contains("salt"));
    auto hash = as_string(o.if_contains("hash"));
    // The upper bound on iterations keeps the cast below from truncating.
    if (!id || *id == 0 || !iterations || *iterations == 0 ||
        *iterations > std::numeric_limits<std::uint32_t>::max() || !name || !salt || !hash)
        return std::nullopt;
    if (!is_hex(*salt) || !is_hex(*hash) || name->empty()) return std::nullopt;
    a.id = *id;
    a.name = std::string(*name);
    a.salt = std::string(*salt);
    a.hash = std::string(*hash);
    a.iterations = static_cast<std::uint32_t>(*iterations);
    return a;
}

std::optional<StoredLine> decode_line(const json::object& o) {
    StoredLine l;
    auto id = as_i64(o.if_contains("id"));
    auto room = as_u64(o.if_contains("room"));
    auto user = as_u64(o.if_contains("user"));
    auto time = as_i64(o.if_contains("time"));
    auto name = as_string(o.if_contains("name"));
    auto body = as_string(o.if_contains("body"));
    auto nonce = as_string(o.if_contains("nonce"));
    const json::value* reply = o.if_contains("reply_to");
    // Every key must be present, reply_to included. reply_to may be null, which leaves it empty,
    // or must otherwise read as an i64.
    if (!id || !room || !user || !time || !name || !body || !nonce || !reply) return std::nullopt;
    if (!reply->is_null()) {
        auto r = as_i64(reply);
        if (!r) return std::nullopt;
        l.reply_to = *r;
    }
    l.id = *id;
    l.room = *room;
    l.user = *user;
    l.time = *time;
    l.name = std::string(*name);
    l.body = std::string(*body);
    l.nonce = std::string(*nonce);
    return l;
}

// There are three outcomes. A missing key clears ok and gives none; null gives none and leaves ok
// alone; anything else gives the as_u64 result, with ok cleared when that is none. ok is only ever
// cleared, so one flag collects several checks.
std::optional<std::uint64_t> optional_u64(const json::value* v, bool& ok) {
    if (!v) {
        ok = false;
        return std::nullopt;
    }
    if (v->is_null()) return std::nullopt;
    auto n = as_u64(v);
    ok = ok && n.has_value();
    return n;
}

// Shape errors return at once, while seat and winner problems only clear ok. Those are judged
// together with valid_game at the end.
std::optional<quorin::Game> decode_game(const json::object& o, const LoadedState& state) {
    quorin::Game g;
    bool ok = true;
    const json::value* seats = o.if_contains("seats");
    const json::value* board = o.if_contains("board");
    const json::value* again = o.if_contains("again");
    auto turn = as_u64(o.if_contains("turn"));
    const json::value* draw = o.if_contains("draw");
    if (!seats || !seats->is_array() || seats->get_array().size() != 2 || !board || !board->is_array() ||
        board->get_array().size() != quorin::kBoardRows || !again || !again->is_array() ||
        again->get_array().size() != 2 || !turn || !draw || !draw->is_bool())
        return std::nullopt;
    for (std::size_t seat = 0; seat < 2; ++seat) {
        g.seats[seat] = optional_u64(&seats->get_array()[seat], ok);
        const json::value& wish = again->get_array()[seat];
        if (!wish.is_bool()) return std::nullopt;
        g.again[seat] = wish.get_bool();
        if (g.seats[seat]) {
            bool known = false;
            // A seated player must be an account loaded earlier, so a game record is accepted only
            // after those accounts' records.
            for (const auto& a : state.accounts) known = known || a.id == *g.seats[seat];
            ok = ok && known;
        }
    }
    for (std::size_t r = 0; r < quorin::kBoardRows; ++r) {
        const json::value& row = board->get_array()[r];
        if (!row.is_array() || row.get_array().size() != quorin::kBoardColumns) return std::nullopt;
        for (std::size_t c = 0; c < quorin::kBoardColumns; ++c) {
            auto cell = as_u64(&row.get_array()[c]);
            // Cells above 255 are refused rather than truncated by the cast.
            if (!cell || *cell > 255) return std::nullopt;
            g.board[r][c] = static_cast<std::uint8_t>(*cell);
        }
    }
    g.turn = *turn;
    // winner may be null, but the key must be present, or optional_u64 clears ok.
    g.winner = optional_u64(o.if_contains("winner"), ok);
    g.draw = draw->get_bool();
    if (!ok || !valid_game(g)) return std::nullopt;
    return g;
}

// The stored line `id` unless it is missing or deleted.
StoredLine* live_line(LoadedState& state, std::int64_t id) {
    // This binary search relies on take_record keeping lines in strictly rising id order.
    auto line = std::partition_point(state.lines.begin(), state.lines.end(),
                                     [&](const StoredLine& l) { return l.id < id; });
    if (line == state.lines.end() || line->id != id || line->deleted) return nullptr;
    return &*line;
}

// Checks one complete journal line and adds it to `state`.
bool take_record(std::string_view text, LoadedState& state, std::set<std::string>& names,
                 std::set<std::pair<std::uint64_t, std::string>>& nonces) {
    boost::system::error_code ec;
    json::value v = json::parse(text, ec);
    // Bad JSON or a non-object fails the record, and open then rejects the whole file.
    if (ec || !v.is_object()) return false;
    const json::object& o = v.get_object();
    auto kind = as_string(o.if_contains("kind"));
    if (!kind) return false;
    if (*kind == "account") {
        auto a = decode_account(o);
        if (!a) return false;
        // Account ids must rise strictly, and names must stay unique once passed through
        // lower_full.
        if (!state.accounts.empty() && a->id <= state.accounts.back().id) return false;
        if (!names.insert(quorin::lower_full(a->name)).second) return false;
        state.accounts.push_back(std::move(*a));
        return true;
    }
    if (*kind == "channel") {
        auto id = as_u64(o.if_contains("id"));
        auto name = as_string(o.if_contains("name"));
        const json::value* priv = o.if_contains("private");
        // Channels are only checked for shape: a zero id, empty name or non-boolean private fails.
        if (!id || *id == 0 || !name || name->empty() || !priv || !priv->is_bool()) return false;
        state.channels.push_back(StoredChannel{*id, std::string(*name), priv->get_bool()});
        return true;
    }
    if (*kind == "access") {
        auto room = as_u64(o.if_contains("room"));
        auto user = as_u64(o.if_contains("user"));
        const json::value* allow = o.if_contains("allow");
        if (!room || !user || !allow || !allow->is_bool()) return false;
        state.access.push_back(StoredAccess{*room, *user, allow->get_bool()});
        return true;
    }
    if (*kind == "line") {
        auto l = decode_line(o);
        if (!l) return false;
        if (!state.lines.empty() && l->id <= state.lines.back().id) return false;
        bool known_user = false;
        // The author must be an account recorded earlier, and the accounts are scanned linearly
        // for each line.
        for (const auto& a : state.accounts) known_user = known_user || a.id == l->user;
        if (!known_user) return false;
        // A given (user, nonce) pair may occur only once in the whole file.
        if (!nonces.emplace(l->user, l->nonce).second) return false;
        state.lines.push_back(std::move(*l));
        return true;
    }
    if (*kind == "game") {
        auto g = decode_game(o, state);
        if (!g) return false;
        // Each game record replaces the previous one, so the last in the file is the state.
        state.game = *g;
        return true;
    }
    if (*kind == "edit" || *kind == "delete") {
        auto id = as_i64(o.if_contains("id"));
        auto revision = as_u64(o.if_contains("revision"));
        const json::string* body = as_string(o.if_contains("body"));
        // An edit must carry a body and a delete must not.
        if (!id || !revision || (*kind == "edit") != (body != nullptr)) return false;
        StoredLine* line = live_line(state, *id);
        // A change follows its line and raises its revision by exactly one.
        if (!line || *revision != line->revision + 1) return false;
        // For example, a line at revision 2 accepts only revision 3. After a delete, live_line
        // refuses any further change or reaction to that line.
        line->revision = *revision;
        if (body) {
            line->body = std::string(*body);
        } else {
            line->deleted = true;
            line->body.clear();
            // Deleting a line drops its reactions along with its body.
            state.reactions.erase(*id);
        }
        return true;
    }
    if (*kind == "reaction") {
        auto id = as_i64(o.if_contains("id"));
        auto user = as_u64(o.if_contains("user"));
        const json::string* emoji = as_string(o.if_contains("emoji"));
        const json::value* active = o.if_contains("active");
        if (!id || !user || !emoji || !active || !active->is_bool()) return false;
        if (!live_line(state, *id)) return false;
        // operator[] creates the emoji's user set on first use. A deactivation can leave the set
        // empty, and adding a user already present changes nothing.
        auto& users = state.reactions[*id][std::string(*emoji)];
        if (active->get_bool())
            users.insert(*user);
        else
            users.erase(*user);
        return true;
    }
    // An unknown kind fails the record just like a malformed one.
    return false;
}

std::string system_text(int error) { return std::strerror(error); }

}  // namespace

quorin::Result<StateFile> StateFile::open(const std::string& path, LoadedState& loaded,
                                          std::uint64_t max_bytes) {
    // loaded is reset first, and again on parse or truncate failure, so a failed open leaves it
    // empty rather than partial.
    loaded = LoadedState{};
    const std::string where = "Файл состояния " + path + ": ";
    struct stat before {};
    // Whether the file existed is noted before O_CREAT can create it, which decides on syncing the
    // directory below.
    bool existed = ::stat(path.c_str(), &before) == 0;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return quorin::Error{where + "не удалось открыть: " + system_text(errno)};
    // Every failure after a successful open closes the descriptor through this.
    auto fail = [&](std::string text) {
        ::close(fd);
        return quorin::Error{where + std::move(text)};
    };
    // The lock is non-blocking and exclusive, so a second server on the same file fails at once
    // instead of waiting. The lock lasts as long as fd stays open.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        return fail("занят другим процессом сервера.");
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(system_text(errno));
    if (!S_ISREG(st.st_mode)) return fail("это не обычный файл.");
    // The size limit is checked before the whole file is read into memory.
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return fail("слишком большой.");

    std::string content(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::pread(fd, content.data() + done, content.size() - done,
                            static_cast<off_t>(done));
        // EINTR is retried, and a zero-byte read ends the loop early with the string cut to what
        // was read.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail("ошибка чтения: " + system_text(errno));
        if (n == 0) break;  // shrank meanwhile: read what is there
        done += static_cast<std::size_t>(n);
    }
    content.resize(done);

    std::set<std::string> names;
    std::set<std::pair<std::uint64_t, std::string>> nonces;
    std::size_t start = 0;
    std::size_t line_number = 0;
    while (true) {
        std::size_t end = content.find('\n', start);
        if (end == std::string::npos) break;  // the rest is a torn append
        ++line_number;
        // Any bad line fails the whole open, which leaves the file unchanged and loaded empty.
        if (!take_record(std::string_view(content).substr(start, end - start), loaded, names,
                         nonces)) {
            loaded = LoadedState{};
            return fail("повреждена строка " + std::to_string(line_number) +
                        ". Файл оставлен без изменений.");
        }
        start = end + 1;
    }
    // For example, content "A", newline, "B", newline, "par" leaves start at 4, so the file is cut
    // to 4 bytes and the next append begins on a clean line.
    if (start != content.size() && ::ftruncate(fd, static_cast<off_t>(start)) != 0) {
        loaded = LoadedState{};
        return fail("не удалось отрезать незавершённую запись: " + system_text(errno));
    }
    if (!existed) {
        // Make the new file's name durable, so later synced appends are found.
        std::string dir = path.find('/') == std::string::npos
                              ? std::string(".")
                              : path.substr(0, path.rfind('/') == 0 ? 1 : path.rfind('/'));
        // The directory is the path's parent: "a/b" gives "a", "/b" gives "/", and a bare "b"
        // gives ".". If it cannot be opened, the sync is skipped.
        int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd >= 0) {
            ::fsync(dfd);
            ::close(dfd);
        }
    }
    // The size is the end of the last whole record, which is where append_record writes next.
    return StateFile(fd, start);
}

// The moved-from object gets -1, so its destructor closes nothing.
StateFile::StateFile(StateFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_) {}

StateFile::~StateFile() {
    if (fd_ >= 0) ::close(fd_);
}

// Writes at the tracked end with pwrite, looping over short writes, then calls fdatasync. A
// zero-byte write counts as EIO.
quorin::Status StateFile::append_record(const std::string& record) {
    std::size_t done = 0;
    int error = 0;
    while (done < record.size()) {
        ssize_t n = ::pwrite(fd_, record.data() + done, record.size() - done,
                             static_cast<off_t>(size_ + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (error == 0 && ::fdatasync(fd_) != 0) error = errno;
    // size_ advances only on success, so after a failure the next record is written from the same
    // offset.
    if (error != 0) {
        // Cut off a partial record so the next append starts on a clean line.
        if (::ftruncate(fd_, static_cast<off_t>(size_)) != 0) {
        }
        return quorin::Error{"Не удалось записать файл состояния: " + system_text(error)};
    }
    size_ += record.size();
    return {};
}

}  // namespace devserver
