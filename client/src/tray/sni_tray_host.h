// The tray icon as a StatusNotifierItem with a com.canonical.dbusmenu menu
// on the session bus. One thread of its own owns the bus connection: every
// call the window thread makes only changes shared state under a short lock
// and wakes that thread, so a notification area that answers slowly or not
// at all never holds up a frame. Reports reach the window thread as events
// followed by `wake`.
#pragma once

#include "tray/tray_host.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quorin {

inline constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
inline constexpr const char* kItemPath = "/StatusNotifierItem";
inline constexpr const char* kMenuPath = "/MenuBar";

// Connects to `bus_address` (a D-Bus address), or to the session bus when
// none. Null when no bus can be reached: then there is no tray icon.
std::shared_ptr<TrayHost> start_sni_tray_host(std::function<void()> wake,
                                              std::optional<std::string> bus_address = std::nullopt);

}  // namespace quorin
