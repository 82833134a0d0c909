// The left side of the chat window: the bar with the two panel toggles, the
// channels panel (brand header, channel list, account footer) and its
// scrolled form for short windows and the drawer.
#pragma once

#include "ui/actions.h"
#include "ui/client_app.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorin {

// Below this available height the whole channels panel scrolls as one.
inline constexpr float kChannelsPanelScrollBelow = 490.0f;

// The bar under the caption: "Каналы" and "Участники".
Actions top_bar(const PanelLayout& layout, bool narrow);
Actions panel_toggles(const PanelLayout& layout, bool narrow);

// The contents of the left side panel.
Actions channels_panel(const ClientApp& app, ChatWidgets& widgets, Clock::time_point now, const Repainter& repaint);

// The panel's contents in one scroll area (short window, drawer).
Actions side_panel_scroll(const ClientApp& app, ChatWidgets& widgets, Clock::time_point now, const Repainter& repaint);

// Brand header, channel list, separator and account footer, top-down.
Actions channels_panel_contents(const ClientApp& app, ChatWidgets& widgets, Clock::time_point now,
                                const Repainter& repaint);

// Text channels, voice rooms and the game room.
Actions channel_list(const ClientApp& app, ChatWidgets& widgets);

// The search field, shown from 6 channels on; the query trimmed and lower-cased.
std::string channel_filter_field(const ChannelPanel& panel, std::string& filter);

// The name a channel row shows: the whole name on one line, running under
// the badge to the panel's edge (a server's name may hold line breaks, or be
// a megabyte long: past kOneLineScanLimit bytes it is cut).
std::string channel_row_label(std::string_view name);

// The member count of a voice room as its badge; none when nobody is in it.
std::optional<std::string> voice_room_badge(const std::vector<Member>& members, std::uint64_t room);

// The framed body of voice room `room` in the central panel: the voice
// room panel on a rounded card.
Actions voice_room_frame(const ClientApp& app, std::uint64_t room, const Repainter& repaint);

// The footer reserve under the channel list.
float channels_footer_reserve(const ClientApp& app);

}  // namespace quorin
