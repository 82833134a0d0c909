/*
 * Builds the main window's widget records at start-up, each fox player made at the same instant,
 * and empties the chat's edit fields on sign-out while its measured rows and moving fox stay.
 */
#include "ui/chat_widgets.h"

#include <utility>

namespace quorin {

WindowWidgets new_window_widgets(Clock::time_point now) {
    WindowWidgets widgets;
    widgets.chat.fox_moving = make_fox_animation(FoxPicture::Small, true, kMovingFoxTexture, now);
    widgets.fox_breathing = make_fox_animation(FoxPicture::Large, false, kLargeFoxTexture, now);
    widgets.installer_fox = make_fox_animation(FoxPicture::Small, false, kInstallerFoxTexture, now);
    return widgets;
}

void forget_chat_fields(ChatWidgets& widgets) {
    widgets.search_query.clear();
    widgets.channel_fields = ChannelFields{};
    // Empty again, as while no edit dialog is open.
    widgets.message_edit.reset();
}

}  // namespace quorin
