// The brand header at the top of the channels panel and the clickable rows
// of the channel list. The letter avatar is design/theme's paint_avatar.
#pragma once

#include "portrait/fox_animation.h"

#include <optional>
#include <string_view>

namespace quorin {

inline constexpr const char* kBrandName = "Кворин";

// The header line: the moving fox (the icon until it has a frame) and
// "Кворин", centred; 54 points high.
void brand_header(FoxAnimation& moving_fox, Clock::time_point now, const Repainter& repaint);

// One row of the channel list; true when it was clicked in this frame. The
// caller pushes an id made from the channel's numeric id.
bool sidebar_row(std::string_view name, std::string_view icon, bool selected,
                 std::optional<std::string_view> badge);

}  // namespace quorin
