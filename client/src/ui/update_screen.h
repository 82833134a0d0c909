// The update screen (the whole window while an update phase runs), its
// download layout with the progress ring and transfer figures, and the
// update bar of the chat window.
#pragma once

#include <optional>
#include <string>

#include "platform/window.h"
#include "portrait/fox_animation.h"
#include "ui/panel_layout.h"
#include "update/update_screen.h"

namespace quorin {

// Results of the update screen.
inline constexpr int kUpdateScreenNothing = 0;
inline constexpr int kUpdateScreenClose = 1;
inline constexpr int kUpdateScreenRetry = 2;

// Draws inside the current window; 0 nothing, 1 close, 2 download again.
int show_update_screen(UpdateScreen& screen, const std::optional<std::string>& version, bool signed_in,
                       FoxAnimation& large_fox, FoxAnimation& installer_fox, UpdateInstant now,
                       const Repainter& repaint);

// The bar at the bottom of `bar`; true when it was clicked.
bool show_update_bar(const UpdateScreen& screen, const PanelRect& bar, const std::string& version,
                     FoxAnimation& moving_fox, UpdateInstant now, const Repainter& repaint);

}  // namespace quorin
