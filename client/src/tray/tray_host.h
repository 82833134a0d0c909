// The notification-area icon as the window thread sees it: a port that never
// blocks. The desktop form is a StatusNotifierItem on the session bus
// (sni_tray_host.h); tests use a fake.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace quorin {

// Tray menu commands; the dbusmenu item ids are these values.
inline constexpr int kTrayOpen = 0x4801;   // "Открыть"
inline constexpr int kTrayHide = 0x4802;   // "Скрыть"
inline constexpr int kTrayQuit = 0x4803;   // "Выйти из программы"

inline constexpr const char* kTrayOpenText = "Открыть";
inline constexpr const char* kTrayHideText = "Скрыть";
inline constexpr const char* kTrayQuitText = "Выйти из программы";

// One square picture of the icon: ARGB32, unpremultiplied, each pixel as
// four bytes in network order (A, R, G, B), rows top to bottom.
struct TrayPixmap {
    int size = 0;
    std::vector<std::uint8_t> argb;
};

// What the tray side reports to the window thread.
namespace tray_event {
struct Activate {};                        // left click / Activate: show the window
struct MenuCommand { int command = 0; };   // a menu item was chosen
struct HostRestarted {};                   // a notification area appeared ("TaskbarCreated")
struct HostLost {};                        // the notification area went away: the icon is gone
}  // namespace tray_event
using TrayEvent = std::variant<tray_event::Activate, tray_event::MenuCommand, tray_event::HostRestarted,
                               tray_event::HostLost>;

class TrayHost {
public:
    virtual ~TrayHost() = default;
    // Shows the icon with these pictures and tooltip. True when a
    // notification area is there to take it now; false leaves no icon.
    virtual bool add_icon(const std::vector<TrayPixmap>& pictures, const std::string& tooltip) = 0;
    // Changes the tooltip of a shown icon; false when there is no icon.
    virtual bool set_tooltip(const std::string& tooltip) = 0;
    virtual void remove_icon() = 0;
    // The menu's first item: "Открыть" when true, else "Скрыть".
    virtual void set_menu_offers_open(bool open) = 0;
    // Everything reported since the last call, oldest first.
    virtual std::vector<TrayEvent> take_events() = 0;
};

// The icon pictures made from a PNG: the picture less a border of width/20
// on every side, scaled with a triangle filter to each of `sizes` (taken
// into 16..64). Empty when the PNG cannot be decoded.
std::vector<TrayPixmap> tray_pixmaps(std::span<const unsigned char> png, std::span<const int> sizes);

// The sizes offered to the notification area, which picks its own.
std::span<const int> tray_icon_sizes();

// `text` cut after the last whole character that fits in `units` UTF-16
// code units.
std::string cut_to_utf16_units(const std::string& text, std::size_t units);

}  // namespace quorin
