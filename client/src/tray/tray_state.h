// Window-hook state of the main window: the handle once the hooks are
// installed, the command-line start flags and the tray tooltip last sent.
#pragma once

#include "tray/tray_host.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorin {

class InstancePort;
class WindowPort;

struct TrayState {
    std::string tooltip_text;
    std::chrono::steady_clock::time_point tooltip_repeat_at{};
    // The main window once the hooks are installed; null before.
    WindowPort* window = nullptr;
    // The single-instance owner whose name the window carries; null without one.
    InstancePort* instance = nullptr;
    bool bring_to_front = false;  // "--updated-client"/"--show-after-install" without "--start-in-tray"
    bool start_hidden = false;    // "--start-in-tray"
    // The notification area; none: there is never a tray icon.
    std::shared_ptr<TrayHost> host;
    // The icon pictures, made on first use.
    std::vector<TrayPixmap> pictures;
    // The menu's first item as last told to the host.
    std::optional<bool> menu_offers_open;
};

}  // namespace quorin
