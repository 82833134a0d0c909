// The update screen (the whole window while an update phase runs), its
// download layout with the progress ring and transfer figures, and the
// update bar of the chat window.
#pragma once

#include <optional>
#include <string>

#include "platform/window.h"
#include "portrait/fox_animation.h"
#include "ui/actions.h"
#include "ui/panel_layout.h"
#include "update/update_flow.h"

namespace quorin {

// Draws inside the current window: CloseUpdateScreen and StartUpdateDownload
// (download again). The foxes are the screen's animations. The window is
// filled with the screen's ground first unless `fill_ground` is false (the
// window's clear colour is the ground already).
Actions show_update_screen(const UpdateScreen& screen, const std::optional<std::string>& version, bool signed_in,
                           FoxAnimation& large_fox, FoxAnimation& installer_fox, UpdateInstant now,
                           const Repainter& repaint, bool fill_ground = true);

// The bar at the bottom of `bar`; StartUpdateDownload when it was clicked.
Actions show_update_bar(const UpdateScreen& screen, const PanelRect& bar, const std::string& version,
                        FoxAnimation& moving_fox, UpdateInstant now, const Repainter& repaint);

}  // namespace quorin
