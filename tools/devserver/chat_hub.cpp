/*
 * Runs the chat hub of a development server: peers are signed in with PBKDF2 password hashes, and
 * their JSON commands cover posting, history, search, edits, reactions, voice relay, a shared game
 * and channel management. Incoming text and binary frames arrive through on_text and on_binary,
 * and every reply goes out through link_. Accounts, lines, reactions, the game and channel access
 * live in memory, with index maps that the constructor rebuilds from LoadedState. Each change is
 * appended to state_ (when set) before memory is touched or anyone is told, so a failed append
 * leaves the hub unchanged. A peer must be opened with on_open, and must pass auth before any
 * other op except update_report.
 */
#include "chat_hub.h"

#include "game_rules.h"
#include "json_fields.h"

#include "client_chat/outbox.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <limits>
#include <utility>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <quorin/outage.h>
#include <quorin/text.h>

namespace devserver {
namespace json = boost::json;
namespace {

// Texts the client shows as they are.
const char* const text_unknown_command = "Неизвестная команда.";
const char* const text_sign_in_first = "Сначала войди.";
const char* const text_protocol = "Версия сетевого протокола клиента несовместима.";
const char* const text_need_name_password = "Введи ник и пароль.";
const char* const text_name_short = "В нике нужно хотя бы 3 символа.";
const char* const text_name_long = "В нике может быть не больше 32 символов.";
const char* const text_name_taken = "Этот ник уже занят.";
const char* const text_bad_login = "Неверный ник или пароль.";
const char* const text_account_not_saved = "Сервер не смог сохранить аккаунт.";
// The client retries this one by itself after a reconnection.
const char* const text_busy = "Сервер занят. Повтори вход через секунду.";
const char* const text_no_channel = "Канал не найден.";
const char* const text_no_message = "Сообщение не найдено.";
const char* const text_bad_nonce = "Некорректный идентификатор сообщения.";
const char* const text_no_reply_target = "Сообщение для ответа не найдено.";
const char* const text_not_saved = "Сервер не смог сохранить сообщение.";
const char* const text_bad_query = "Запрос должен содержать от 3 до 96 символов.";
const char* const text_game_not_saved = "Сервер не смог сохранить игру.";
const char* const text_not_own = "Можно изменять только свои сообщения.";
const char* const text_changed_meanwhile = "Сообщение уже изменено в другой сессии.";
const char* const text_unknown_reaction = "Такой реакции нет.";
const char* const text_not_owner = "Каналами управляет только владелец сервера.";
const char* const text_channel_name_empty = "Введи название канала.";
const char* const text_channel_name_long = "В названии канала может быть не больше 48 символов.";
const char* const text_no_member = "Участник не найден.";
const char* const text_channel_not_saved = "Сервер не смог сохранить канал.";
const char* const text_no_voice_room = "Голосовая комната не найдена.";
const char* const text_unsupported = "Сервер разработки не поддерживает эту команду.";

// Name and channel-name limits count Unicode scalar values through quorin::count_scalars, while
// the password limit counts bytes of its UTF-8 form.
constexpr std::size_t max_name_scalars = 32;
constexpr std::size_t max_password_bytes = 1024;
constexpr std::size_t max_channel_name_scalars = 48;


// Gives nullopt both for a missing key and for a value that is not a bool, so callers treat both
// as a malformed command.
std::optional<bool> get_bool(const json::object& o, std::string_view key) {
    const json::value* v = o.if_contains(key);
    if (!v || !v->is_bool()) return std::nullopt;
    return v->get_bool();
}

// Builds an owning std::string from the JSON string's data and size, so embedded zero bytes are
// kept.
std::string view(const json::string& s) { return std::string(s.data(), s.size()); }

// Sixteen random bytes become 32 lowercase hex characters. An empty result means RAND_bytes
// failed, and handle_auth answers that with text_account_not_saved.
std::string random_salt_hex() {
    unsigned char salt[16];
    if (RAND_bytes(salt, sizeof salt) != 1) return {};
    return quorin::to_hex_lower(salt, sizeof salt);
}

// Accepts only lowercase hex digits, the form random_salt_hex writes: "0aff" gives the bytes 0x0A
// 0xFF, while odd length, uppercase or any other character returns false, possibly after filling
// part of out.
bool unhex(std::string_view hex, std::string& out) {
    if (hex.size() % 2 != 0) return false;
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    out.clear();
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int hi = digit(hex[i]), lo = digit(hex[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<char>(hi * 16 + lo));
    }
    return true;
}

}  // namespace

// Leaves text within max_bytes as it is, otherwise cuts back to a character boundary and appends
// the full size. Example: "abcé" is 5 bytes (é is C3 A9); with max_bytes 4, text[4] is the
// continuation byte A9, so cut drops to 3 and the result is "abc... (5 bytes)".
std::string cut_for_log(std::string text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    const std::size_t whole = text.size();
    std::size_t cut = max_bytes;
    // Never inside a UTF-8 sequence.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    return text + "... (" + std::to_string(whole) + " bytes)";
}

// Derives 32 bytes with PBKDF2-HMAC-SHA256 and returns them as 64 lowercase hex characters. An
// empty string stands for failure: a salt unhex rejects, zero iterations, iterations beyond what
// OpenSSL's int parameter holds, or an OpenSSL error. finish_registration turns an empty hash into
// text_account_not_saved.
std::string hash_password(std::string_view password, std::string_view salt_hex,
                          std::uint32_t iterations) {
    std::string salt;
    if (!unhex(salt_hex, salt) || iterations == 0 ||
        iterations > static_cast<std::uint32_t>(std::numeric_limits<int>::max()))
        return {};
    unsigned char out[32];
    if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                          reinterpret_cast<const unsigned char*>(salt.data()),
                          static_cast<int>(salt.size()), static_cast<int>(iterations),
                          EVP_sha256(), sizeof out, out) != 1)
        return {};
    return quorin::to_hex_lower(out, sizeof out);
}

// Configured channels get ids by position. Stored channels then either replace the name and
// privacy of a known id or add a new channel. find_account and find_line bisect, so accounts_ and
// lines_ must arrive sorted by ascending id.
ChatHub::ChatHub(HubSettings settings, PeerLink& link, StateFile* state, LoadedState loaded)
    : settings_(std::move(settings)), link_(link), state_(state) {
    // The third configured channel, for example, becomes room 3.
    for (std::size_t i = 0; i < settings_.channels.size(); ++i)
        channels_.push_back(ChannelInfo{i + 1, settings_.channels[i]});
    for (StoredChannel& stored : loaded.channels) {
        ChannelInfo* known = find_channel(stored.id);
        if (known) {
            known->name = std::move(stored.name);
            known->private_ = stored.private_;
        } else {
            channels_.push_back(ChannelInfo{stored.id, std::move(stored.name), stored.private_});
        }
    }
    // Access records are replayed in stored order, so the last allow or deny for a (room, user)
    // pair decides.
    for (const StoredAccess& access : loaded.access) {
        if (access.allow)
            allowed_[access.room].insert(access.user);
        else
            allowed_[access.room].erase(access.user);
    }
    accounts_ = std::move(loaded.accounts);
    // Keys are the full lowercase mapping of the name, so names differing only in case collide;
    // handle_auth and finish_registration look up the same key.
    for (const auto& a : accounts_) account_by_key_[quorin::lower_full(a.name)] = a.id;
    lines_ = std::move(loaded.lines);
    game_ = loaded.game;
    reactions_ = std::move(loaded.reactions);
    // Each room's index list follows lines_ order, so ids ascend within it as page() needs, and
    // nonces_ maps (user, nonce) back to the line for resend detection.
    for (std::size_t i = 0; i < lines_.size(); ++i) {
        room_lines_[lines_[i].room].push_back(i);
        nonces_[{lines_[i].user, lines_[i].nonce}] = i;
    }
}

// When settings_.now is set it replaces the system clock for post times.
std::int64_t ChatHub::now() const {
    if (settings_.now) return settings_.now();
    return static_cast<std::int64_t>(quorin::unix_now_secs());
}

// Reusing a peer id replaces any old entry with fresh state: no account, not hashing, not refused.
void ChatHub::on_open(std::uint64_t peer, std::string address) {
    peers_[peer] = Peer{};
    peers_[peer].address = std::move(address);
}

// True only while a password hash for this peer is pending in hash_then.
bool ChatHub::waiting(std::uint64_t peer) const {
    auto it = peers_.find(peer);
    return it != peers_.end() && it->second.hashing;
}

// The peer is erased before any broadcast so the closed connection is not sent to. Only the
// account's last connection removes it from present_, which also drops its voice room and mute
// flag, and then everyone gets fresh presence.
void ChatHub::on_close(std::uint64_t peer) {
    auto it = peers_.find(peer);
    if (it == peers_.end()) return;
    std::optional<std::uint64_t> account = it->second.account;
    peers_.erase(it);
    if (!account) return;
    auto p = present_.find(*account);
    if (p != present_.end() && --p->second.connections == 0) {
        present_.erase(p);
        broadcast(presence_text());
    }
}

// Relays a voice frame only from a signed-in, unrefused peer whose account is in a voice room. The
// frame must be exactly voice_frame_bytes long and begin with the low byte of that room, e.g. 3
// for room 3. The copy sent on is the speaker id as 8 little-endian bytes followed by the original
// frame. It goes to every connection of other accounts in the same room, never to the speaker's
// own connections.
void ChatHub::on_binary(std::uint64_t peer, std::span<const std::uint8_t> bytes) {
    auto it = peers_.find(peer);
    if (it == peers_.end() || it->second.refused || !it->second.account) return;
    const std::uint64_t speaker = *it->second.account;
    auto p = present_.find(speaker);
    if (p == present_.end() || !p->second.voice) return;
    const std::uint64_t room = *p->second.voice;
    if (bytes.size() != voice_frame_bytes || bytes[0] != static_cast<std::uint8_t>(room & 0xFF)) return;
    std::string relayed(relayed_voice_frame_bytes, '\0');
    // Speaker 0x0102 gives the prefix 02 01 00 00 00 00 00 00.
    for (std::size_t i = 0; i < 8; ++i) relayed[i] = static_cast<char>((speaker >> (8 * i)) & 0xFF);
    std::memcpy(relayed.data() + 8, bytes.data(), bytes.size());
    for (const auto& [id, other] : peers_) {
        if (!other.account || *other.account == speaker) continue;
        auto q = present_.find(*other.account);
        // An account with no voice room compares unequal to room and gets nothing.
        if (q != present_.end() && q->second.voice == room) link_.send_binary(id, relayed);
    }
}

// refused is set first so on_text and on_binary ignore anything the peer sends before the link
// ends. The error is sent before end so the client sees why. peers_[peer] inserts an entry if the
// peer is unknown.
void ChatHub::refuse(std::uint64_t peer, const std::string& message) {
    peers_[peer].refused = true;
    link_.send(peer, error_event(message));
    link_.end(peer);
}

// Unparseable text or text without a string op closes an unsigned peer but only draws an error for
// a signed-in one. update_report is logged for any peer and gets no answer. Before sign-in, auth
// is the only other op accepted.
void ChatHub::on_text(std::uint64_t peer, std::string_view text) {
    auto it = peers_.find(peer);
    // The network layer holds back what a peer says while its auth is
    // hashed; heard now, it would overtake the answer.
    if (it == peers_.end() || it->second.refused || it->second.hashing) return;
    boost::system::error_code ec;
    json::value value = json::parse(text, ec);
    const json::string* op = nullptr;
    if (!ec && value.is_object()) op = as_string(value.get_object().if_contains("op"));
    if (!op) {
        if (it->second.account)
            link_.send(peer, error_event(text_unknown_command));
        else
            refuse(peer, text_unknown_command);
        return;
    }
    const json::object& command = value.get_object();
    // The serialized report is cut to logged_report_bytes by cut_for_log before it reaches stderr.
    if (*op == "update_report") {
        // The client's report worker sends this alone on a connection of its own.
        std::fprintf(stderr, "update_report: %s\n",
                     cut_for_log(json::serialize(command), logged_report_bytes).c_str());
        return;
    }
    if (!it->second.account) {
        if (*op == "auth")
            handle_auth(peer, command);
        else
            refuse(peer, text_sign_in_first);
        return;
    }
    handle_signed_in(peer, *it->second.account, *op, command);
}

// Every failure here refuses and closes the connection. The four fields must be present with the
// right types, and the protocol must equal quorin::kProtocolVersion. The name is trimmed but the
// password is used as sent. Registration hashes with a new salt and the configured iterations,
// sign-in with the stored ones; both continue in a callback that may run later.
void ChatHub::handle_auth(std::uint64_t peer, const json::object& command) {
    auto protocol = as_u64(command.if_contains("protocol"));
    auto reg = get_bool(command, "register");
    const json::string* name_value = as_string(command.if_contains("name"));
    const json::string* password = as_string(command.if_contains("password"));
    if (!protocol || !reg || !name_value || !password) return refuse(peer, text_unknown_command);
    if (*protocol != quorin::kProtocolVersion) return refuse(peer, text_protocol);
    // boost::json has checked that strings are valid UTF-8.
    std::string name(quorin::trim_white_space(std::string_view(name_value->data(),
                                                               name_value->size())));
    // Passwords over max_password_bytes are refused before any hashing, which bounds the PBKDF2
    // input.
    if (name.empty() || password->empty() || password->size() > max_password_bytes)
        return refuse(peer, text_need_name_password);
    std::string key = quorin::lower_full(name);
    auto known = account_by_key_.find(key);

    if (*reg) {
        // "  Аня " trims to "Аня": three scalars in six bytes, which passes the minimum of 3.
        std::size_t length = quorin::count_scalars(name);
        if (length < 3) return refuse(peer, text_name_short);
        if (length > max_name_scalars) return refuse(peer, text_name_long);
        // Only an early check: finish_registration checks the name again once the hash is ready.
        if (known != account_by_key_.end()) return refuse(peer, text_name_taken);
        StoredAccount account;
        account.name = std::move(name);
        account.salt = random_salt_hex();
        account.iterations = settings_.password_iterations;
        if (account.salt.empty()) return refuse(peer, text_account_not_saved);
        std::string salt = account.salt;
        const std::uint32_t iterations = account.iterations;
        return hash_then(peer, PasswordHasher::Kind::registration, view(*password), std::move(salt),
                         iterations, [this, peer, account = std::move(account)](std::string hash) mutable {
                             account.hash = std::move(hash);
                             finish_registration(peer, std::move(account));
                         });
    }
    // An unknown name gets the same text_bad_login as a wrong password.
    if (known == account_by_key_.end()) return refuse(peer, text_bad_login);
    const StoredAccount* account = find_account(known->second);
    hash_then(peer, PasswordHasher::Kind::sign_in, view(*password), account->salt, account->iterations,
              [this, peer, id = account->id](std::string hash) {
                  const StoredAccount* account = find_account(id);
                  if (hash.size() != account->hash.size() ||
                      CRYPTO_memcmp(hash.data(), account->hash.data(), hash.size()) != 0)
                      return refuse(peer, text_bad_login);
                  admit(peer, id);
              });
}

// Without settings_.hasher the hash is made here and then runs at once. With a hasher, the peer is
// marked hashing so on_text drops its text, and done later clears the flag. done runs then, or
// refuses with text_busy if no hash came, and does nothing if the peer has closed. A submission
// the hasher refuses ends the same way at once.
void ChatHub::hash_then(std::uint64_t peer, PasswordHasher::Kind kind, std::string password,
                        std::string salt_hex, std::uint32_t iterations,
                        std::function<void(std::string)> then) {
    if (!settings_.hasher) return then(hash_password(password, salt_hex, iterations));
    // The peer's address goes to the hasher together with the kind of request.
    Peer& asking = peers_[peer];
    asking.hashing = true;
    auto done = [this, peer, then = std::move(then)](std::optional<std::string> hash) {
        auto it = peers_.find(peer);
        if (it == peers_.end()) return;  // closed while its hash was made
        it->second.hashing = false;
        if (hash)
            then(std::move(*hash));
        else
            refuse(peer, text_busy);  // its place went to another client
        // resume comes after then, so the welcome or the refusal is sent before the peer's
        // held-back input is released.
        link_.resume(peer);
    };
    if (!settings_.hasher->submit(kind, asking.address, std::move(password), std::move(salt_hex), iterations,
                                  std::move(done))) {
        peers_[peer].hashing = false;
        refuse(peer, text_busy);
        link_.resume(peer);
    }
}

// The id is one past the last account's, e.g. ids 1, 2, 5 give 6, so accounts_ stays sorted and
// the very first account gets 1 and ownership. The append happens before the key and the account
// enter memory, so a failed save leaves no trace.
void ChatHub::finish_registration(std::uint64_t peer, StoredAccount account) {
    if (account.hash.empty()) return refuse(peer, text_account_not_saved);
    // Another connection may have taken the name while this hash was made.
    std::string key = quorin::lower_full(account.name);
    if (account_by_key_.contains(key)) return refuse(peer, text_name_taken);
    account.id = accounts_.empty() ? 1 : accounts_.back().id + 1;
    if (state_) {
        if (auto saved = state_->append(account); !saved) {
            std::fprintf(stderr, "%s\n", saved.error().text.c_str());
            return refuse(peer, text_account_not_saved);
        }
    }
    const std::uint64_t id = account.id;
    account_by_key_[key] = id;
    accounts_.push_back(std::move(account));
    admit(peer, id);
}

// Sends welcome, the channel list this account may see, presence, then the game state. The first
// connection of an account changes the member list, so everyone gets presence, this peer included
// because account is already set. A further connection gets it alone.
void ChatHub::admit(std::uint64_t peer, std::uint64_t account_id) {
    peers_[peer].account = account_id;
    const StoredAccount* account = find_account(account_id);
    link_.send(peer, welcome_event(account->id, account->name));
    // The first account is the server's owner.
    link_.send(peer, channels_text(account_id));
    if (++present_[account_id].connections == 1)
        broadcast(presence_text());
    else
        link_.send(peer, presence_text());
    link_.send(peer, game_event(game_));
}

// Search and game ops are tried first. open sends the newest history page, older the page before a
// given id; both need a room the account can see.
void ChatHub::handle_signed_in(std::uint64_t peer, std::uint64_t account, std::string_view op,
                               const json::object& command) {
    if (handle_search_or_game(peer, account, op, command)) return;
    if (op == "post") return handle_post(peer, account, command);
    if (op == "open" || op == "older") {
        auto room = as_u64(command.if_contains("room"));
        std::optional<std::int64_t> before;
        if (op == "older") before = as_i64(command.if_contains("before"));
        if (!room || (op == "older" && !before))
            return link_.send(peer, error_event(text_unknown_command));
        if (!can_see(account, *room)) return link_.send(peer, error_event(text_no_channel));
        // Without before, the bound is the largest int64, so the room's last page is returned.
        auto lines = page(*room, before.value_or(std::numeric_limits<std::int64_t>::max()));
        if (op == "open")
            link_.send(peer, history_event(*room, lines, reactions_, account));
        else
            link_.send(peer, older_event(*room, *before, lines, reactions_, account));
        return;
    }
    if (op == "read_message") {
        auto room = as_u64(command.if_contains("room"));
        auto id = as_i64(command.if_contains("id"));
        if (!room || !id) return link_.send(peer, error_event(text_unknown_command));
        // can_see is checked first, so a message in a hidden channel is reported missing rather
        // than shown.
        const StoredLine* line = can_see(account, *room) ? find_line(*room, *id) : nullptr;
        if (!line) return link_.send(peer, error_event(text_no_message));
        return link_.send(peer, message_source_event(*line));
    }
    // room must be present: null leaves voice, a number below voice_room_count joins that room.
    // Voice rooms are numbered apart from channels. All the account's connections learn the new
    // voice state, and everyone gets presence.
    if (op == "voice") {
        const json::value* v = command.if_contains("room");
        auto room = as_u64(command.if_contains("room"));
        // {"room":null} leaves voice; a missing room or {"room":"x"} is an unknown command.
        if (!v || (!v->is_null() && !room))
            return link_.send(peer, error_event(text_unknown_command));
        if (room && *room >= voice_room_count) return link_.send(peer, error_event(text_no_voice_room));
        present_[account].voice = room;
        send_to_account(account, voice_state_event(room));
        return broadcast(presence_text());
    }
    if (op == "mute") {
        auto muted = get_bool(command, "muted");
        if (!muted) return link_.send(peer, error_event(text_unknown_command));
        present_[account].muted = *muted;
        return broadcast(presence_text());
    }
    if (op == "edit_message" || op == "delete_message")
        return handle_change(peer, account, op == "edit_message", command);
    if (op == "set_reaction") return handle_reaction(peer, account, command);
    if (op == "create_channel" || op == "rename_channel" || op == "set_channel_access")
        return handle_channel_command(peer, account, op, command);
    // An op named here that reaches this point, e.g. auth from a peer already signed in, gets
    // text_unsupported instead of text_unknown_command.
    static const char* const known[] = {"auth", "say",
                                        "sit",           "stand",          "drop",
                                        "rematch"};
    for (const char* k : known)
        if (op == k) return link_.send(peer, error_event(text_unsupported));
    link_.send(peer, error_event(text_unknown_command));
}

// Returns false only for ops it does not own, so handle_signed_in goes on routing. Game moves are
// tried on a copy; the rule functions return a refusal text or nothing. game_ is replaced and
// broadcast only after the move passes and is saved.
bool ChatHub::handle_search_or_game(std::uint64_t peer, std::uint64_t account, std::string_view op,
                                    const json::object& command) {
    if (op == "search") {
        handle_search(peer, command);
        return true;
    }
    quorin::Game next = game_;
    GameRefusal refusal;
    if (op == "sit") {
        refusal = sit(next, account);
    } else if (op == "stand") {
        refusal = stand(next, account);
    } else if (op == "rematch") {
        refusal = rematch(next, account);
    } else if (op == "drop") {
        auto column = as_u64(command.if_contains("column"));
        if (!column) {
            link_.send(peer, error_event(text_unknown_command));
            return true;
        }
        refusal = drop(next, account, *column);
    } else {
        return false;
    }
    if (refusal) {
        link_.send(peer, error_event(*refusal));
        return true;
    }
    // Kept before anyone sees it, like a post.
    if (state_) {
        if (auto saved = state_->append(next); !saved) {
            std::fprintf(stderr, "%s\n", saved.error().text.c_str());
            link_.send(peer, error_event(text_game_not_saved));
            return true;
        }
    }
    game_ = next;
    broadcast(game_event(game_));
    return true;
}

// The room must exist. The query is trimmed and must have search_query_min to search_query_max
// scalars. Both query and line bodies are case-mapped with lower_full for a case-insensitive
// substring match. Results run newest first and stop at search_page.
void ChatHub::handle_search(std::uint64_t peer, const json::object& command) {
    auto room = as_u64(command.if_contains("room"));
    const json::string* query_value = as_string(command.if_contains("query"));
    auto request = as_u64(command.if_contains("request"));
    if (!room || !query_value || !request) return link_.send(peer, error_event(text_unknown_command));
    if (!find_channel(*room)) return link_.send(peer, error_event(text_no_channel));
    std::string_view query =
        quorin::trim_white_space(std::string_view(query_value->data(), query_value->size()));
    // A long query is refused before any case mapping of it.
    if (query.size() > search_query_max * 4) return link_.send(peer, error_event(text_bad_query));
    std::size_t length = quorin::count_scalars(query);
    if (length < search_query_min || length > search_query_max)
        return link_.send(peer, error_event(text_bad_query));
    const std::string needle = quorin::lower_full(query);
    std::vector<const StoredLine*> found;
    if (auto it = room_lines_.find(*room); it != room_lines_.end()) {
        for (auto index = it->second.rbegin(); index != it->second.rend() && found.size() < search_page;
             ++index) {
            const StoredLine& line = lines_[*index];
            if (quorin::lower_full(line.body).find(needle) != std::string::npos) found.push_back(&line);
        }
    }
    link_.send(peer, search_results_event(*room, *request, found));
}

// reply_to may be absent or null; any other value must be an integer. A (account, nonce) pair seen
// before is answered from the stored line before any check. Otherwise the nonce, visibility, body
// length and reply target are checked, the line is saved, indexed, confirmed to the poster and
// broadcast as line_event. The body is kept untrimmed; only a blank one is refused.
void ChatHub::handle_post(std::uint64_t peer, std::uint64_t account,
                          const json::object& command) {
    auto room = as_u64(command.if_contains("room"));
    const json::string* nonce_value = as_string(command.if_contains("nonce"));
    const json::string* body_value = as_string(command.if_contains("body"));
    const json::value* reply_value = command.if_contains("reply_to");
    std::optional<std::int64_t> reply_to;
    bool reply_ok = !reply_value || reply_value->is_null();
    if (reply_value && !reply_value->is_null()) {
        reply_to = as_i64(command.if_contains("reply_to"));
        reply_ok = reply_to.has_value();
    }
    if (!room || !nonce_value || !body_value || !reply_ok)
        return link_.send(peer, error_event(text_unknown_command));
    std::string nonce = view(*nonce_value);

    // A nonce seen before is the client sending again what it never saw
    // confirmed: answer as the first time, store nothing.
    if (auto seen = nonces_.find({account, nonce}); seen != nonces_.end()) {
        // The answer uses the stored line's room, whatever room the resend names.
        const StoredLine& line = lines_[seen->second];
        return link_.send(peer, posted_event(line.room, nonce, line));
    }
    if (nonce.empty() || nonce.size() > max_nonce_bytes)
        return link_.send(peer, post_failed_event(*room, nonce, text_bad_nonce));
    if (!can_see(account, *room))
        return link_.send(peer, post_failed_event(*room, nonce, text_no_channel));
    std::string_view body(body_value->data(), body_value->size());
    std::size_t length = quorin::count_scalars(body);
    if (quorin::trim_white_space(body).empty() || length > quorin::kMaxMessageScalars)
        return link_.send(peer, post_failed_event(*room, nonce, quorin::kMessageLengthText));
    // find_line also requires the same room, so a reply cannot point into another channel; a
    // deleted line still counts as a target.
    if (reply_to && !find_line(*room, *reply_to))
        return link_.send(peer, post_failed_event(*room, nonce, text_no_reply_target));

    StoredLine line;
    // Ids rise in lines_ order, which find_line and page rely on when bisecting.
    line.id = lines_.empty() ? 1 : lines_.back().id + 1;
    line.room = *room;
    line.user = account;
    line.name = find_account(account)->name;
    line.body = std::string(body);
    line.time = now();
    line.reply_to = reply_to;
    line.nonce = nonce;
    // Durable before it is confirmed: a confirmed post must survive a kill.
    if (state_) {
        if (auto saved = state_->append(line); !saved) {
            std::fprintf(stderr, "%s\n", saved.error().text.c_str());
            return link_.send(peer, post_failed_event(*room, nonce, text_not_saved));
        }
    }
    // The size before push_back is the new line's index.
    std::size_t index = lines_.size();
    lines_.push_back(std::move(line));
    room_lines_[*room].push_back(index);
    nonces_[{account, nonce}] = index;
    // The reference is taken after push_back, since push_back may move the vector's elements.
    const StoredLine& stored = lines_[index];
    link_.send(peer, posted_event(*room, nonce, stored));
    broadcast(line_event(stored));
}

// Only the author may edit or delete, and the client must name the revision it saw. Example: a
// line at revision 2, changed with revision 2, becomes revision 3; a second change also naming 2
// then gets text_changed_meanwhile. Edited bodies are trimmed and line-normalized before the
// length check. A delete clears the body, marks the line and drops its reactions, and a deleted
// line cannot be changed again.
void ChatHub::handle_change(std::uint64_t peer, std::uint64_t account, bool edit,
                            const json::object& command) {
    auto room = as_u64(command.if_contains("room"));
    auto id = as_i64(command.if_contains("id"));
    auto revision = as_u64(command.if_contains("revision"));
    const json::string* body_value = edit ? as_string(command.if_contains("body")) : nullptr;
    if (!room || !id || !revision || (edit && !body_value))
        return link_.send(peer, error_event(text_unknown_command));
    if (!find_channel(*room)) return link_.send(peer, error_event(text_no_channel));
    StoredLine* line = find_line(*room, *id);
    if (!line || line->deleted) return link_.send(peer, error_event(text_no_message));
    if (line->user != account) return link_.send(peer, error_event(text_not_own));
    // The revision the client saw must still be the current one.
    if (*revision != line->revision) return link_.send(peer, error_event(text_changed_meanwhile));
    // A body of nullopt is how the stored record marks a delete.
    StoredChange change{line->id, line->revision + 1, std::nullopt};
    if (edit) {
        std::string body = quorin::normalize_line_endings(
            quorin::trim_white_space(std::string_view(body_value->data(), body_value->size())));
        if (body.empty() || quorin::count_scalars(body) > quorin::kMaxMessageScalars)
            return link_.send(peer, error_event(quorin::kMessageLengthText));
        change.body = std::move(body);
    }
    if (state_) {
        if (auto saved = state_->append(change); !saved) {
            std::fprintf(stderr, "%s\n", saved.error().text.c_str());
            return link_.send(peer, error_event(text_not_saved));
        }
    }
    line->revision = change.revision;
    if (change.body) {
        line->body = std::move(*change.body);
    } else {
        line->deleted = true;
        line->body.clear();
        reactions_.erase(line->id);
    }
    broadcast(message_changed_event(*line));
}

// emoji must equal one of the six emoji_table entries exactly. A record is saved only when the
// request changes the account's state, so repeating a request stores nothing. Every signed-in peer
// is still sent the current count, with the mine flag for its own account.
void ChatHub::handle_reaction(std::uint64_t peer, std::uint64_t account, const json::object& command) {
    static const char* const emoji_table[] = {"\u2764", "\U0001F44D", "\U0001F389",
                                              "\U0001F604", "\U0001F440", "\u2705"};
    auto room = as_u64(command.if_contains("room"));
    auto id = as_i64(command.if_contains("id"));
    const json::string* emoji_value = as_string(command.if_contains("emoji"));
    auto active = get_bool(command, "active");
    if (!room || !id || !emoji_value || !active) return link_.send(peer, error_event(text_unknown_command));
    std::string emoji = view(*emoji_value);
    if (std::none_of(std::begin(emoji_table), std::end(emoji_table), [&](const char* e) { return emoji == e; }))
        return link_.send(peer, error_event(text_unknown_reaction));
    if (!find_channel(*room)) return link_.send(peer, error_event(text_no_channel));
    const StoredLine* line = find_line(*room, *id);
    if (!line || line->deleted) return link_.send(peer, error_event(text_no_message));
    // operator[] creates an empty set for this line and emoji on first use, even when active is
    // false.
    auto& users = reactions_[line->id][emoji];
    if (users.contains(account) != *active) {
        if (state_) {
            if (auto saved = state_->append(StoredReaction{line->id, account, emoji, *active}); !saved) {
                std::fprintf(stderr, "%s\n", saved.error().text.c_str());
                return link_.send(peer, error_event(text_not_saved));
            }
        }
        if (*active)
            users.insert(account);
        else
            users.erase(account);
    }
    // Every reader learns the count, each with his own "mine".
    for (const auto& [id_of_peer, other] : peers_)
        if (other.account)
            link_.send(id_of_peer, reaction_changed_event(*room, line->id, emoji, users.size(),
                                                          users.contains(*other.account)));
}

// Peers not yet signed in get nothing.
void ChatHub::broadcast(const std::string& text) {
    for (const auto& [id, peer] : peers_)
        if (peer.account) link_.send(id, text);
}

// Reaches every open connection of the account.
void ChatHub::send_to_account(std::uint64_t account, const std::string& text) {
    for (const auto& [id, peer] : peers_)
        if (peer.account == account) link_.send(id, text);
}

// members lists only accounts in present_, each with its voice room and mute flag; accounts lists
// every registered account. Each id in present_ comes from admit, so find_account finds it.
std::string ChatHub::presence_text() const {
    std::vector<MemberInfo> members;
    for (const auto& [id, presence] : present_) {
        const StoredAccount* account = find_account(id);
        members.push_back(MemberInfo{id, account->name, presence.voice, presence.muted});
    }
    std::vector<AccountInfo> accounts;
    for (const auto& a : accounts_) accounts.push_back(AccountInfo{a.id, a.name});
    return presence_event(members, accounts);
}

// indexes ascend by id, so partition_point finds the first line with id >= before, and begin sits
// up to history_page entries earlier. Example with history_page 2: ids 3, 7, 9, 12 and before 10
// give end at 12 and begin at 7, returning 7 and 9, oldest first.
std::vector<const StoredLine*> ChatHub::page(std::uint64_t room, std::int64_t before) const {
    std::vector<const StoredLine*> out;
    auto it = room_lines_.find(room);
    if (it == room_lines_.end()) return out;
    const auto& indexes = it->second;
    auto end = std::partition_point(indexes.begin(), indexes.end(),
                                    [&](std::size_t i) { return lines_[i].id < before; });
    auto begin = end - std::min<std::ptrdiff_t>(end - indexes.begin(),
                                                static_cast<std::ptrdiff_t>(history_page));
    for (auto i = begin; i != end; ++i) out.push_back(&lines_[*i]);
    return out;
}

// Bisects all of lines_ by id, then rejects a match in another room. Deleted lines are still
// returned.
const StoredLine* ChatHub::find_line(std::uint64_t room, std::int64_t id) const {
    auto it = std::partition_point(lines_.begin(), lines_.end(),
                                   [&](const StoredLine& l) { return l.id < id; });
    if (it == lines_.end() || it->id != id || it->room != room) return nullptr;
    return &*it;
}

// The non-const overload reuses the const search; the cast is sound because *this is not const
// here.
StoredLine* ChatHub::find_line(std::uint64_t room, std::int64_t id) {
    return const_cast<StoredLine*>(std::as_const(*this).find_line(room, id));
}

// Bisection works because account ids are assigned in ascending order by finish_registration.
const StoredAccount* ChatHub::find_account(std::uint64_t id) const {
    auto it = std::partition_point(accounts_.begin(), accounts_.end(),
                                   [&](const StoredAccount& a) { return a.id < id; });
    return it != accounts_.end() && it->id == id ? &*it : nullptr;
}

// Only the owner gets past the first line. A new channel takes one past the largest existing id,
// e.g. 1, 2, 5 give 6. A rename keeps the id and privacy; access changes update allowed_. After a
// save, each signed-in peer gets its own filtered list.
void ChatHub::handle_channel_command(std::uint64_t peer, std::uint64_t account, std::string_view op,
                                     const json::object& command) {
    if (!is_owner(account)) return link_.send(peer, error_event(text_not_owner));
    // Returns the error text to send, or nullptr with the trimmed name written to out.
    auto checked_name = [&](std::string& out) -> const char* {
        const json::string* value = as_string(command.if_contains("name"));
        if (!value) return text_unknown_command;
        out = std::string(quorin::trim_white_space(std::string_view(value->data(), value->size())));
        if (out.empty()) return text_channel_name_empty;
        if (quorin::count_scalars(out) > max_channel_name_scalars) return text_channel_name_long;
        return nullptr;
    };
    StoredChannel changed;
    if (op == "create_channel") {
        auto priv = get_bool(command, "private");
        if (!priv) return link_.send(peer, error_event(text_unknown_command));
        if (const char* refused = checked_name(changed.name)) return link_.send(peer, error_event(refused));
        std::uint64_t last = 0;
        for (const ChannelInfo& c : channels_) last = std::max(last, c.id);
        changed.id = last + 1;
        changed.private_ = *priv;
    } else if (op == "rename_channel") {
        auto room = as_u64(command.if_contains("room"));
        if (!room) return link_.send(peer, error_event(text_unknown_command));
        ChannelInfo* channel = find_channel(*room);
        if (!channel) return link_.send(peer, error_event(text_no_channel));
        if (const char* refused = checked_name(changed.name)) return link_.send(peer, error_event(refused));
        changed.id = channel->id;
        changed.private_ = channel->private_;
    } else {
        auto room = as_u64(command.if_contains("room"));
        auto user = as_u64(command.if_contains("user"));
        auto allow = get_bool(command, "allow");
        if (!room || !user || !allow) return link_.send(peer, error_event(text_unknown_command));
        if (!find_channel(*room)) return link_.send(peer, error_event(text_no_channel));
        if (!find_account(*user)) return link_.send(peer, error_event(text_no_member));
        StoredAccess access{*room, *user, *allow};
        if (state_) {
            if (auto saved = state_->append(access); !saved) {
                std::fprintf(stderr, "%s\n", saved.error().text.c_str());
                return link_.send(peer, error_event(text_channel_not_saved));
            }
        }
        if (*allow)
            allowed_[*room].insert(*user);
        else
            allowed_[*room].erase(*user);
        return send_channel_lists();
    }
    if (state_) {
        if (auto saved = state_->append(changed); !saved) {
            std::fprintf(stderr, "%s\n", saved.error().text.c_str());
            return link_.send(peer, error_event(text_channel_not_saved));
        }
    }
    // A known id means a rename, so only the name changes; an unknown id is the new channel.
    if (ChannelInfo* channel = find_channel(changed.id))
        channel->name = std::move(changed.name);
    else
        channels_.push_back(ChannelInfo{changed.id, std::move(changed.name), changed.private_});
    send_channel_lists();
}

// With ids assigned in ascending order, the front of accounts_ holds the lowest id.
bool ChatHub::is_owner(std::uint64_t account) const {
    // The first account is the server's owner.
    return !accounts_.empty() && accounts_.front().id == account;
}

ChannelInfo* ChatHub::find_channel(std::uint64_t room) {
    for (ChannelInfo& channel : channels_)
        if (channel.id == room) return &channel;
    return nullptr;
}

// An unknown room gives false. A private channel is visible to the owner and to accounts listed in
// allowed_ for it.
bool ChatHub::can_see(std::uint64_t account, std::uint64_t room) const {
    for (const ChannelInfo& channel : channels_) {
        if (channel.id != room) continue;
        if (!channel.private_ || is_owner(account)) return true;
        auto allowed = allowed_.find(room);
        return allowed != allowed_.end() && allowed->second.count(account) > 0;
    }
    return false;
}

// Each account gets only the channels it can see, with its owner flag.
std::string ChatHub::channels_text(std::uint64_t account) const {
    std::vector<ChannelInfo> visible;
    for (const ChannelInfo& channel : channels_)
        if (can_see(account, channel.id)) visible.push_back(channel);
    return channels_event(visible, is_owner(account));
}

// Visibility differs per account, so each peer gets a list built for its own account rather than
// one shared text.
void ChatHub::send_channel_lists() {
    for (const auto& [id, peer] : peers_)
        if (peer.account) link_.send(id, channels_text(*peer.account));
}

}  // namespace devserver
