// The notification-area icon: its pictures, its tooltip and the per-frame
// upkeep that also carries out the start flags and a second start's wake.
#pragma once

#include "platform/window.h"
#include "tray/tray_state.h"

#include <optional>
#include <string>

namespace quorin {

inline constexpr const char* kTrayFirstTooltip = "Кворин";
// The longest tooltip, in UTF-16 code units.
inline constexpr std::size_t kTooltipUnits = 127;
// An unchanged tooltip is sent again at most this often.
inline constexpr std::chrono::seconds kTooltipRepeat{8};

// "Кворин · Окно входа", or "Кворин · В сети · " and the name.
std::string tray_tooltip_text(const std::optional<std::string>& signed_in_name);

// Adds the icon with the tooltip "Кворин"; sets "Quorin.TrayReady" when the
// notification area took it.
bool add_tray_icon(TrayState& tray, WindowPort& window);

// Per-frame upkeep: start hidden, the wake of a second start, the one-time
// bringing to front, then the tooltip (at once when changed, else at most
// every 8 s). Without `icon_due` the icon and its tooltip wait while the
// window is shown: the very first frame leaves them to the next one, since
// making the icon's pictures costs more than the rest of that frame's tray
// work.
void refresh_tray(TrayState& tray, WindowPort& window, const std::optional<std::string>& signed_in_name,
                  Clock::time_point now, bool icon_due = true);

}  // namespace quorin
