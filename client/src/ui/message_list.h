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
Actions message_scroll(const ClientApp& app, RowHeights& heights, std::uint64_t channel, ImVec2 size,
                       const Repainter& repaint);

// The list itself, drawn into the current window. Returns the commands and
// requests of this frame: RequestOlder, each row's clicks (SendReaction,
// OpenMessageDialog, and the central panel's SetReplyTarget and OpenQuote),
// RequestNewest, KeepReadingPosition (with `at_end`, known only to the
// scroll area), then the pending entries' RetryPost and CancelPost.
Actions message_list(const ClientApp& app, RowHeights& heights, std::uint64_t channel, float area_width,
                     std::optional<bool> at_end);

// One message of `channel`: avatar, then header, quote link, text and
// reactions row. The caller pushes its ids (push_message_id).
Actions message_row(const ClientApp& app, std::uint64_t channel, const ChatLine& line,
                    std::span<const Reaction> reactions);

// The status and the buttons of one pending entry: RetryPost or CancelPost
// when clicked.
Actions outbox_actions(const std::string& status, const OutboxEntry& entry, bool overdue);

// Pushes the two ids of a message row (high and low 32 bits of the id).
void push_message_id(std::int64_t id);

}  // namespace quorin
