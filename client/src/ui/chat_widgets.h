// What the main window's widgets keep between frames and change in place
// while they draw: edit buffers, measured rows, animation players. These
// records are owned beside ClientApp (by the window's app object, by the
// tests), never inside it; whatever of their use the rest of the program must
// see comes back from the drawing as actions.
#pragma once

#include "portrait/fox_animation.h"
#include "ui/row_heights.h"

#include <cstdint>
#include <optional>
#include <string>

namespace quorin {

// The channel list's filter field and the channel manager's fields.
struct ChannelFields {
    std::string channel_filter;
    std::optional<std::uint64_t> managed_channel;
    std::optional<std::uint64_t> access_member;
    std::string new_channel_name;
    std::string rename_text;
    bool new_channel_private = false;
};

// The message dialog's edit field: its text, and the version of the
// message it was filled from, so that a dialog for another version starts
// from that version's text.
struct MessageEditField {
    std::uint64_t room = 0;
    std::int64_t message = 0;
    std::uint64_t revision = 0;
    std::string text;
};

// The chat's widgets: the search window's query field, the channel list's
// fields, the message dialog's edit field (only while an edit dialog is
// open), the message list's measured rows (of the open channel), the brand
// fox beside the server's name and on the update bar.
struct ChatWidgets {
    std::string search_query;
    ChannelFields channel_fields;
    std::optional<MessageEditField> message_edit;
    RowHeights row_heights;
    FoxAnimation fox_moving;
};

// All of the main window's: the chat's, and the foxes of the sign-in and
// update screens.
struct WindowWidgets {
    ChatWidgets chat;
    FoxAnimation fox_breathing;
    FoxAnimation installer_fox;  // in the update screen's ring
};

// The window's widgets at start-up: its foxes' players made at `now`.
WindowWidgets new_window_widgets(Clock::time_point now);

// Signed out: the chat's fields start empty at the next sign-in.
void forget_chat_fields(ChatWidgets& widgets);

}  // namespace quorin
