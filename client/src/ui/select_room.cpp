/*
 * Switches what the central panel shows. Both entry points close the drawer, and only on a real
 * change clear per-room view state through reset_view before storing the new selection. A newly
 * shown text channel also drops its loaded history and, when signed in and connected, asks the
 * server to open it.
 */
#include "ui/select_room.h"

#include "net/send_command.h"
#include "search/search_state.h"
#include "ui/client_state.h"

namespace quorin {

namespace {

void reset_view(ClientApp& app) {
    reset_search(app.search);
    app.search.phase = search_phase::Hint{};
    app.room.loaded_reactions.clear();
    // A late answer to a quote must not open in the room shown next.
    app.room.source_request.reset();
    app.room.editor_line.reset();
    app.room.message_action.reset();
}

}  // namespace

void select_room(ClientApp& app, RoomKind kind, std::uint64_t value) {
    app.panel_layout.drawer = Drawer::None;
    // The game room has its own step, so the voice request and the history reset below never run
    // for it.
    if (kind == RoomKind::GameRoom) return select_game_room(app);
    const RoomSelection wanted{kind, value};
    if (kind == RoomKind::VoiceRoom) {
        app.voice.wanted_voice_room = value;
        request_voice_room(app.link, app.voice);
    }
    // The voice request comes first, so clicking the voice room already shown still asks to join
    // it, while nothing else changes.
    if (app.room_selection == wanted) return;
    reset_view(app);
    app.room_selection = wanted;
    if (kind != RoomKind::TextChannel) return;
    app.room.loaded_lines.clear();
    app.room.loaded_room.reset();
    app.room.scroll_anchor.reset();
    app.room.scroll_target.reset();
    app.room.older_request.reset();
    app.room.more_history = false;
    app.room.older_button_room = false;
    forget_newer_lines(app.room);
    if (app.link.connected && app.link.account_id) send_command(app.link, commands::Open{value});
}

void select_game_room(ClientApp& app) {
    app.panel_layout.drawer = Drawer::None;
    if (app.room_selection.kind == RoomKind::GameRoom) return;
    reset_view(app);
    app.room_selection = RoomSelection::game_room();
}

}  // namespace quorin
