// Choosing what the central panel shows. select_room is the one way a text
// channel or a voice room becomes the shown room; the game row of the
// channel list has its own step.
#pragma once

#include "ui/client_app.h"

#include <cstdint>

namespace quorin {

// Closes the drawer; for a voice room asks to join it; for another room
// resets the view (search, reactions, the quoted view and the quote asked
// for, the message dialog, loaded lines and their marks), shows it and, for
// a text channel while signed in and connected, sends "open".
void select_room(ClientApp& app, RoomKind kind, std::uint64_t value);

// The game row: closes the drawer and shows the game room with the view
// reset as above; the loaded lines stay and nothing is sent.
void select_game_room(ClientApp& app);

}  // namespace quorin
