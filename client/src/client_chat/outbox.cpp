/*
 * Moves composed drafts into the persistent outbox and paces their hand-over to the command queue.
 * send_draft writes the entry, its reply target and the removal of the draft in one transaction,
 * then updates the mirror. hand_over_outbox asks pump_outbox for the oldest entry that has no
 * error and is not in flight, marks it attempted in the file before its first hand-over, and
 * records it in in_flight only when the queue accepted the command. acknowledge_post and
 * mark_post_failed end an entry's flight, and clear_in_flight lets every entry be chosen again.
 */
#include "client_chat/outbox.h"

#include "client_chat/store_sql.h"

#include <quorin/text.h>

#include <algorithm>

namespace quorin {

namespace {

const std::string kInsertEntry =
    "INSERT INTO outbox(nonce,room,body)\n"
    "            VALUES(lower(hex(randomblob(16))),?1,?2) RETURNING nonce";
const std::string kInsertEntryReply = "INSERT INTO outbox_replies(nonce,target) VALUES(?1,?2)";
const std::string kDeleteMovedReply = "DELETE FROM draft_replies WHERE room=?1 AND target=?2";
const std::string kDeleteSentDraft = "DELETE FROM drafts WHERE room=?1 AND body=?2";
const std::string kMarkAttempted = "UPDATE outbox SET attempted=1 WHERE nonce=?1";
const std::string kDeleteEntry = "DELETE FROM outbox WHERE room=?1 AND nonce=?2";
const std::string kSetEntryError = "UPDATE outbox SET error=?1 WHERE nonce=?2 AND room=?3";

Error write_failed() { return Error{kStoreWriteFailedText}; }

// Time since `then`; a clock that went backwards counts as no time at all.
std::chrono::nanoseconds elapsed_since(SteadyTime then, SteadyTime now) {
    // For example, then = 10 s and now = 9 s gives 0, so a clock that steps back never yields a
    // negative time and never makes a post overdue early.
    return now > then ? std::chrono::duration_cast<std::chrono::nanoseconds>(now - then)
                      : std::chrono::nanoseconds{0};
}

Result<std::string> insert_entry(sqlite::Connection& connection, std::uint64_t room,
                                 std::string_view body) {
    auto statement = connection.prepare(kInsertEntry);
    if (!statement) return statement.error();
    if (Status bound = store_sql::bind_params(*statement, {store_sql::RoomId{room}, body}); !bound) {
        return bound.error();
    }
    auto stepped = statement->step();
    if (!stepped) return stepped.error();
    if (!*stepped) return Error{"the insert returned no nonce"};
    return statement->column_text(0);
}

// The writes of one send, all in the caller's transaction: the entry, its
// reply moved over from the draft, and the draft's removal.
Result<std::string> write_entry(ChatStore& store, std::uint64_t room, std::string_view body,
                                std::string_view draft, std::optional<std::int64_t> target) {
    sqlite::Connection& connection = *store.connection;
    auto nonce = insert_entry(connection, room, body);
    if (!nonce) return nonce.error();
    if (target) {
        if (Status s = store_sql::execute(connection, kInsertEntryReply,
                                          {std::string_view(*nonce), *target});
            !s) {
            return s.error();
        }
        if (Status s = store_sql::execute(connection, kDeleteMovedReply,
                                          {store_sql::RoomId{room}, *target});
            !s) {
            return s.error();
        }
    }
    if (Status s = store_sql::execute(connection, kDeleteSentDraft, {store_sql::RoomId{room}, draft});
        !s) {
        return s.error();
    }
    return nonce;
}

}  // namespace

Status send_draft(ChatStore& store, std::uint64_t room) {
    auto draft = store.drafts.find(room);
    if (draft == store.drafts.end()) return Error{kEmptyDraftText};
    // Only valid UTF-8 is stored; such a draft could never be written.
    if (!is_valid_utf8(draft->second)) return write_failed();
    // The entry stores the trimmed, normalised body, while the draft row is matched by the text as
    // typed, because save_draft stores the draft that way.
    std::string body = normalize_line_endings(trim_white_space(draft->second));
    std::size_t length = count_scalars(body);
    // Length counts Unicode scalars, not bytes; a draft of only white space trims to zero and is
    // refused with the length text.
    if (length == 0 || length > kMaxMessageScalars) return Error{kMessageLengthText};
    if (!store.connection) return write_failed();

    std::optional<std::int64_t> target;
    if (auto reply = store.draft_replies.find(room); reply != store.draft_replies.end()) {
        target = reply->second;
    }
    // Memory changes only after COMMIT succeeds; a failure inside write_entry rolls back the
    // entry, its reply row and the draft removal together.
    if (!store_sql::begin_transaction(*store.connection)) return write_failed();
    auto nonce = write_entry(store, room, body, draft->second, target);
    if (!nonce) {
        store_sql::rollback_transaction(*store.connection);
        return write_failed();
    }
    if (!store_sql::commit_transaction(*store.connection)) return write_failed();

    // The iterator found before the transaction is still valid, since nothing in between changed
    // drafts.
    store.drafts.erase(draft);
    store.draft_replies.erase(room);
    store.outbox.push_back(OutboxEntry{
        .reply_to = target,
        .nonce = std::move(*nonce),
        .body = std::move(body),
        .error = std::nullopt,
        .room = room,
        .attempted = false,
    });
    return {};
}

PumpResult pump_outbox(ChatStore& store) {
    // Hand-overs are spaced by kPumpSpacing from the last accepted one; before the first one
    // last_pump is empty and nothing waits.
    if (store.last_pump && elapsed_since(*store.last_pump, store.clock()) < kPumpSpacing) {
        return std::monostate{};
    }
    auto chosen = std::find_if(store.outbox.begin(), store.outbox.end(), [&](const OutboxEntry& e) {
        // Entries with an error wait for the user and entries in flight are skipped, so the first
        // eligible entry in file order is chosen.
        return !e.error && !store.in_flight.contains(e.nonce);
    });
    if (chosen == store.outbox.end()) return std::monostate{};
    // The attempted flag reaches the file before the command can reach the queue, and only once
    // per entry.
    if (!chosen->attempted) {
        if (!store.connection) return write_failed();
        if (!store_sql::execute(*store.connection, kMarkAttempted, {std::string_view(chosen->nonce)})) {
            return write_failed();
        }
        chosen->attempted = true;
    }
    return OutboxPost{
        .nonce = chosen->nonce,
        .command = commands::Post{.room = chosen->room,
                                  .nonce = chosen->nonce,
                                  .body = chosen->body,
                                  .reply_to = chosen->reply_to},
    };
}

void mark_in_flight(ChatStore& store, const std::string& nonce) {
    SteadyTime now = store.clock();
    store.last_pump = now;
    store.in_flight[nonce] = now;
}

Status hand_over_outbox(ChatStore& store, const std::function<bool(Command&&)>& try_queue) {
    PumpResult pumped = pump_outbox(store);
    if (auto* error = std::get_if<Error>(&pumped)) return *error;
    if (auto* post = std::get_if<OutboxPost>(&pumped)) {
        // If the queue refuses, nothing is marked and last_pump stays as it was, so the same entry
        // is offered again on the next call without waiting.
        if (try_queue(std::move(post->command))) mark_in_flight(store, post->nonce);
    }
    return {};
}

Status acknowledge_post(ChatStore& store, std::uint64_t room, std::string_view nonce_view) {
    // Callers may pass the entry's own nonce, which the erase below frees.
    const std::string nonce(nonce_view);
    if (!store.connection) return write_failed();
    if (!store_sql::execute(*store.connection, kDeleteEntry, {store_sql::RoomId{room}, nonce})) {
        return write_failed();
    }
    std::erase_if(store.outbox,
                  [&](const OutboxEntry& e) { return e.room == room && e.nonce == nonce; });
    store.in_flight.erase(nonce);
    return {};
}

Status mark_post_failed(ChatStore& store, std::uint64_t room, std::string_view nonce,
                        std::optional<std::string> error) {
    auto entry = std::find_if(store.outbox.begin(), store.outbox.end(), [&](const OutboxEntry& e) {
        return e.room == room && e.nonce == nonce;
    });
    // An unknown nonce, such as one already acknowledged, is ignored with success and no write.
    if (entry == store.outbox.end()) return {};
    if (!store.connection) return write_failed();
    store_sql::Param error_param = std::nullopt;
    if (error) error_param = std::string_view(*error);
    if (!store_sql::execute(*store.connection, kSetEntryError,
                            {error_param, nonce, store_sql::RoomId{room}})) {
        return write_failed();
    }
    entry->error = std::move(error);
    // With an error set, pump_outbox skips the entry; passing no error clears it and makes the
    // entry eligible again.
    store.in_flight.erase(std::string(nonce));
    return {};
}

bool is_post_overdue(const ChatStore& store, std::string_view nonce) {
    auto found = store.in_flight.find(std::string(nonce));
    if (found == store.in_flight.end()) return false;
    // Truncation to whole seconds means 29.9 s of flight counts as 29 s.
    auto whole_seconds =
        std::chrono::duration_cast<std::chrono::seconds>(elapsed_since(found->second, store.clock()));
    return whole_seconds >= kOverdueAfter;
}

void clear_in_flight(ChatStore& store) {
    // Resetting last_pump also removes the spacing, so the next hand_over_outbox may hand over at
    // once.
    store.in_flight.clear();
    store.last_pump.reset();
}

}  // namespace quorin
