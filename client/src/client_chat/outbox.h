// The outbox: a draft becomes an entry in one transaction, with a nonce the
// database makes; the pump hands entries to the session one at a time, at
// most one per kPumpSpacing, in file order; the server's answers remove an
// entry or store its refusal. A resend always carries the entry's own nonce.
#pragma once

#include "client_chat/chat_store.h"

#include <quorin/protocol.h>
#include <quorin/result.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quorin {

inline constexpr const char* kEmptyDraftText = "Введи сообщение.";
inline constexpr const char* kMessageLengthText =
    "Сообщение должно содержать от 1 до 2000 символов.";

inline constexpr std::size_t kMaxMessageScalars = 2000;
inline constexpr std::chrono::milliseconds kPumpSpacing{150};
inline constexpr std::chrono::seconds kOverdueAfter{20};

// What the pump offers: the entry's nonce and its "post" command.
struct OutboxPost {
    std::string nonce;
    Command command;
};

// Nothing to hand over, a write failure, or one entry to hand over.
using PumpResult = std::variant<std::monostate, Error, OutboxPost>;

// Turns the room's draft into an outbox entry: trimmed of White_Space,
// "\r\n" -> "\n", 1..2000 characters. The draft and its reply target move
// into the entry in the same transaction.
Status send_draft(ChatStore& store, std::uint64_t room);

// Picks the first entry without error and not in flight, no sooner than
// kPumpSpacing after the last hand-over, and writes `attempted` before it
// offers the entry. It sets neither `last_pump` nor `in_flight`.
PumpResult pump_outbox(ChatStore& store);

// After the command was queued: notes the hand-over instant as `last_pump`
// and as the nonce's in-flight mark.
void mark_in_flight(ChatStore& store, const std::string& nonce);

// The pump together with the hand-over. `try_queue` tries to queue the
// command without waiting and reports whether it was taken; a refused
// command is dropped and its entry is offered again on the next call.
// Returns the pump's write failure, if any.
Status hand_over_outbox(ChatStore& store, const std::function<bool(Command&&)>& try_queue);

// The server confirmed the post (or the user cancelled a failed entry).
Status acknowledge_post(ChatStore& store, std::uint64_t room, std::string_view nonce);

// The server refused the post (error set), or the user retries it (none).
Status mark_post_failed(ChatStore& store, std::uint64_t room, std::string_view nonce,
                        std::optional<std::string> error);

// In flight for kOverdueAfter whole seconds or more.
bool is_post_overdue(const ChatStore& store, std::string_view nonce);

// The connection is gone: every entry may be sent again.
void clear_in_flight(ChatStore& store);

}  // namespace quorin
