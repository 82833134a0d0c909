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

// Hides the window to the tray while the tray icon exists ("Quorin.TrayReady");
// otherwise minimises it, so the window never becomes unreachable.
void hide_to_tray(WindowPort& window);

// The start flags, each acted on once, on the first frame that sees the
// window visible: a start in the tray hides it there (hide_to_tray), a start
// after an update brings it to the front. Nothing while the window is unknown.
void apply_start_hidden(TrayState& tray, WindowPort& window);
void apply_bring_to_front(TrayState& tray, WindowPort& window);

}  // namespace quorin
