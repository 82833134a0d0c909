// Drawing helpers shared by the panels of the main window: the brand header
// of the channels panel and the clickable row of the channel list. The
// round letter avatar is paint_avatar (design/theme.h).
#pragma once

#include "portrait/fox_animation.h"

#include <optional>
#include <string_view>

namespace quorin {

inline constexpr float kBrandHeaderHeight = 54.0f;
inline constexpr float kSidebarRowHeight = 35.0f;

// "Кворин" beside the moving fox, centred in the available width; takes 54
// points of height.
void brand_header(const FoxAnimation& fox);

// One row of the channel list; true when it was clicked in this frame. The
// caller pushes an id of its own for each row. The name is cut with "…"
// where it would run under the badge.
bool sidebar_row(std::string_view name, std::string_view icon, bool selected,
                 std::optional<std::string_view> badge);

}  // namespace quorin
