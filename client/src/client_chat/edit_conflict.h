// Messages that are not the user's draft: an open edit or delete dialog
// whose message the server changed meanwhile, and the one-line preview of
// an answered message.
#pragma once

#include <quorin/protocol.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorin {

// The open message dialog: edit (edit_text present) or delete confirmation.
struct MessageAction {
    ChatLine base;                 // as opened, or as last taken over
    std::optional<ChatLine> newer;  // a later server version not taken over
    // Present for an edit: the text it started from (the body opened or
    // taken over), and once sent, the text sent. The field's own text is
    // the window's (ui/chat_widgets.h).
    std::optional<std::string> edit_text;
    bool awaiting = false;  // the dialog's command was queued

    bool operator==(const MessageAction&) const = default;
};

inline constexpr std::size_t kReplyPreviewScalars = 32;

// True when the line's body equals `text` trimmed of White_Space with
// "\r\n" turned into "\n"; the body itself is compared as it is.
bool same_message_text(const ChatLine& line, std::string_view text);

// For a newer revision of the dialog's message: true when the dialog is
// finished (the message was deleted, or the awaited edit came back);
// otherwise the line is held as `newer` and `awaiting` is cleared. Any
// other line changes nothing.
bool check_edit_conflict(MessageAction& action, const ChatLine& line);

// `lines` ascending by id. Names the answered message in one line.
std::string reply_preview_text(std::span<const ChatLine> lines, std::int64_t id);

}  // namespace quorin
