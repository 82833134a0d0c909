// Starting an update check. The feed check itself is later work.
#pragma once

#include "platform/window.h"
#include "update/update_screen.h"

#include <functional>

namespace quorin {

using UpdateCheckStarter = std::function<void(UpdateSender, Repainter)>;

// Starts one check of the update feed on a thread of its own, which sends
// one Checked event and asks for a repaint; returns at once.
void spawn_update_check(UpdateSender sender, Repainter repaint);

}  // namespace quorin
