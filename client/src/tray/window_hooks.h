// Installing the main window's hooks: the window properties other processes
// look for, set once the window is known.
#pragma once

#include "platform/window.h"
#include "tray/tray_state.h"

#include <string>
#include <vector>

namespace quorin {

// The TrayState of a new main window, its flags from `args`. Sets the window
// properties now when the window is already known.
TrayState install_window_hooks(CreationContext& context, const std::vector<std::string>& args,
                               Clock::time_point now);

// First step of every frame: installs the hooks on the first frame that
// knows the window when start-up could not.
void tray_before_frame(TrayState& tray, WindowPort& window);

}  // namespace quorin
