// The actions menu of a message, the edit and delete dialogs with the
// revision the user saw, and the quoted-message view.
#pragma once

#include "ui/actions.h"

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

struct DialogOutcome {
    std::optional<Command> command;
    bool close = false;
};

// The contents of the message dialog modal; edits the dialog's text and
// takes over a newer version in place.
DialogOutcome message_dialogs(MessageAction& dialog, bool sending_allowed);

// The dialog's buttons: "Закрыть" and the primary one.
DialogOutcome message_editor(const MessageAction& dialog, bool sending_allowed);

// Whether the primary button may be used.
bool dialog_input_valid(const MessageAction& dialog);

// The modal of the message dialog under a fixed id ("message-dialog"); it
// waits while another modal is on screen.
DialogOutcome show_fixed_id_area(MessageAction& dialog, bool sending_allowed);

// The contents of the quoted-message view; true when "Вернуться к ответу" was clicked.
bool reply_jump(const ChatLine& quoted);

// The quoted-message view as a modal ("quoted-message"); it waits while
// another modal is on screen.
bool show_quoted_view(const ChatLine& quoted);

}  // namespace quorin
