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

// The chat's widgets: the search window's query field, the channel list's
// fields, the message list's measured rows (of the open channel), the brand
// fox beside the server's name and on the update bar.
struct ChatWidgets {
    std::string search_query;
    ChannelFields channel_fields;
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
