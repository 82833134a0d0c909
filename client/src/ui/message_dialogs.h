// The actions menu of a message, the edit and delete dialogs with the
// revision the user saw, and the quoted-message view.
#pragma once

#include "ui/actions.h"
#include "ui/chat_widgets.h"

#include <quorin/protocol.h>

#include <cstdint>
#include <optional>

namespace quorin {

inline constexpr std::size_t kEditTextLimit = 2000;

struct MenuChoice {
    std::optional<std::int64_t> reply;           // "Ответить"
    std::optional<MessageAction> dialog;          // "Редактировать" or "Удалить"
};

// The contents of the "..." menu of one message.
MenuChoice message_menu(const ChatLine& line, std::optional<std::uint64_t> account_id, bool connected);

// Keeps the edit field following the open dialog: none without an edit
// dialog; the dialog's `edit_text` when it opens, or when its message is
// another version than the field was filled from.
void follow_message_dialog(const std::optional<MessageAction>& dialog, std::optional<MessageEditField>& field);

// The contents of the message dialog modal, its text edited in `field`
// (present for an edit dialog): CloseMessageDialog, SendMessageDialog, and
// TakeNewerVersion, which fills the field with the newer body at once.
Actions message_dialogs(const MessageAction& dialog, std::optional<MessageEditField>& field, bool sending_allowed);

// The dialog's buttons: "Закрыть" and the primary one. `edit_text` is the
// field's text, null for a delete confirmation.
Actions message_editor(const MessageAction& dialog, const std::string* edit_text, bool sending_allowed);

// Whether the primary button may be used for `base` with the field's text
// (null: a delete confirmation).
bool dialog_input_valid(const ChatLine& base, const std::string* edit_text);

// The modal of the message dialog under a fixed id ("message-dialog"); it
// waits while another modal is on screen.
Actions show_fixed_id_area(const MessageAction& dialog, std::optional<MessageEditField>& field,
                           bool sending_allowed);

// The contents of the quoted-message view; true when "Вернуться к ответу" was clicked.
bool reply_jump(const ChatLine& quoted);

// The quoted-message view as a modal ("quoted-message"); it waits while
// another modal is on screen.
bool show_quoted_view(const ChatLine& quoted);

}  // namespace quorin
