// The message list of an open text channel: the older-history button, the
// loaded messages with their headers, quotes, texts and reactions, and the
// user's pending outbox entries of the channel. It reports the reading
// position (`scroll_anchor`, the last row in sight, whether the view is at
// the end) and scrolls back to it (`scroll_target`) when older lines were
// put in front.
#pragma once

#include "ui/actions.h"
#include "ui/client_app.h"

#include <imgui.h>

#include <cstdint>
#include <span>
#include <string>

namespace quorin {

// The message's time in the computer's zone as "%d.%m.%Y · %H:%M"; "" when
// it cannot be shown as a local date and time.
std::string message_time_text(std::int64_t unix_seconds);

// The status line of a pending entry.
std::string outbox_status_text(const ChatStore& store, const OutboxEntry& entry);

// Message bodies beyond this many characters are shown cut (the server
// takes at most 2000; only a faulty server sends more).
inline constexpr std::size_t kShownBodyScalars = 4000;

// The scroll area of the channel (its id made from the channel id), sticking
// to the bottom while the view is at the end; the bound on the loaded lines
// sets no scroll target then. `heights` are the rows measured so far.
Actions message_scroll(const ClientApp& app, RowHeights& heights, std::uint64_t channel, ImVec2 size);

// The list itself, drawn into the current window. Returns the commands and
// requests of this frame: RequestOlder, RequestNewest, KeepReadingPosition,
// SendReaction (the last click), OpenMessageDialog, RetryPost, CancelPost,
// and the central panel's SetReplyTarget and OpenQuote.
Actions message_list(const ClientApp& app, RowHeights& heights, std::uint64_t channel, float area_width);

struct RowOutput {
    std::optional<commands::SetReaction> reaction;
    std::optional<std::int64_t> reply;
    std::optional<std::int64_t> quote;
    std::optional<MessageAction> dialog;
};

// One message: avatar, then header, quote link, text and reactions row.
// Ids are pushed from the message id (high word, then low word).
void message_row(const ClientApp& app, const ChatLine& line, std::span<const Reaction> reactions,
                 RowOutput& out);

// The status and the buttons of one pending entry.
struct OutboxChoice {
    bool retry = false;
    bool cancel = false;
};
OutboxChoice outbox_actions(const std::string& status, const OutboxEntry& entry, bool overdue);

// Pushes the two ids of a message row (high and low 32 bits of the id).
void push_message_id(std::int64_t id);

}  // namespace quorin
