/*
 * Decides whether a server update to a message ends an open edit or delete dialog, and builds the
 * one-line preview of an answered message. check_edit_conflict acts only on newer revisions of the
 * same message, and same_message_text prepares the dialog's text the same way a sent body is
 * prepared before comparing.
 */
#include "client_chat/edit_conflict.h"

#include <quorin/text.h>

#include <algorithm>

namespace quorin {

bool same_message_text(const ChatLine& line, std::string_view text) {
    // A body from the server is valid UTF-8, so invalid text never matches.
    if (!is_valid_utf8(text)) return false;
    return line.body == normalize_line_endings(trim_white_space(text));
}

bool check_edit_conflict(MessageAction& action, const ChatLine& line) {
    // Only a strictly newer revision of the same message in the same room counts; an equal
    // revision is the version the dialog already holds.
    if (line.id != action.base.id || line.room != action.base.room ||
        line.revision <= action.base.revision) {
        return false;
    }
    if (line.deleted) return true;
    if (action.awaiting && action.edit_text && same_message_text(line, *action.edit_text)) {
        return true;
    }
    action.newer = line;
    action.awaiting = false;
    return false;
}

std::string reply_preview_text(std::span<const ChatLine> lines, std::int64_t id) {
    auto found = lower_bound_by_id(lines, id);
    if (found == lines.end() || found->id != id) return "Ответ на сообщение №" + std::to_string(id);
    if (found->deleted) return "Ответ на удалённое сообщение";

    std::string_view body = found->body;
    std::size_t line_end = body.find('\n');
    std::string_view first = body.substr(0, line_end);
    // A first line ending in "\r" loses that byte only when a newline follows it; e.g.
    // "hi\r\nthere" previews as "hi…".
    if (line_end != std::string_view::npos && first.ends_with('\r')) first.remove_suffix(1);
    std::size_t kept = prefix_bytes(first, kReplyPreviewScalars);
    bool cut = kept < first.size();

    std::string preview = "Ответ · ";
    preview += found->name;
    preview += " · ";
    preview.append(first.substr(0, kept));
    if (cut || line_end != std::string_view::npos) preview += "…";
    return preview;
}

}  // namespace quorin
