// The central panel of the signed-in window: the room header, the notice
// banner, and the room's body: for a text channel the message list, the
// composer and the message modals; the voice room panel; the game table.
#pragma once

#include "ui/actions.h"
#include "ui/client_app.h"

#include <string>
#include <string_view>

namespace quorin {

struct RoomTitle {
    std::string caption;  // 13 points, secondary colour
    std::string title;    // 28 points
};

// The caption and the title of the selected room.
RoomTitle room_title(const ClientApp& app);

// Caption over title, as a vertical group.
void channel_title(std::string_view caption, std::string_view title);

// The header row: caption and title, then for a listed text channel while
// signed in the "Поиск" button and its window (its query field's text in
// `search_query`). Returns what the search window did.
Actions channel_header(std::string_view caption, std::string_view title, const ClientApp& app,
                       std::string& search_query, Clock::time_point now, const Repainter& repaint);

// Sending and reacting are allowed: connected and signed in on this session.
bool sending_allowed(const ClientApp& app);

// Draws the panel for this frame; returns what the user did in it, for the
// frame to apply. `composer_refocus` gives the composer the focus: the
// frame clears it after the first chat frame drawn with it.
Actions central_panel(const ClientApp& app, ChatWidgets& widgets, Clock::time_point now, const Repainter& repaint);

}  // namespace quorin
