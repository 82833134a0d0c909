#include "tray/tray_icon.h"

#include "platform/window_icon.h"
#include "platform/window_properties.h"
#include "tray/window_hooks.h"

// The resizer is built in (Debian's header carries its code) rather than
// taken from libstb, one library fewer to load and relocate at start.
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#define STB_IMAGE_RESIZE_STATIC
#include <stb/stb_image_resize.h>

#include <algorithm>
#include <array>

namespace quorin {

std::span<const int> tray_icon_sizes() {
    // Panels pick the picture nearest their own size.
    static constexpr std::array<int, 6> kSizes{16, 22, 24, 32, 48, 64};
    return kSizes;
}

std::vector<TrayPixmap> tray_pixmaps(std::span<const unsigned char> png, std::span<const int> sizes) {
    auto decoded = decode_window_icon(png);
    if (!decoded) return {};
    const WindowIcon& icon = decoded.value();
    if (icon.width <= 0 || icon.height <= 0 ||
        icon.rgba.size() != static_cast<std::size_t>(icon.width) * icon.height * 4)
        return {};
    const int inset = icon.width / 20;
    const int crop_w = icon.width - 2 * inset, crop_h = icon.height - 2 * inset;
    if (crop_w <= 0 || crop_h <= 0) return {};
    const unsigned char* crop = icon.rgba.data() + (static_cast<std::size_t>(inset) * icon.width + inset) * 4;
    std::vector<TrayPixmap> pictures;
    for (int wanted : sizes) {
        const int s = std::clamp(wanted, 16, 64);
        std::vector<std::uint8_t> rgba(static_cast<std::size_t>(s) * s * 4);
        // Channels are filtered each on its own, as stored (no premultiplying).
        if (!stbir_resize_uint8_generic(crop, crop_w, crop_h, icon.width * 4, rgba.data(), s, s, s * 4, 4, 3,
                                        STBIR_FLAG_ALPHA_PREMULTIPLIED, STBIR_EDGE_CLAMP, STBIR_FILTER_TRIANGLE,
                                        STBIR_COLORSPACE_LINEAR, nullptr))
            return {};
        TrayPixmap picture{s, std::vector<std::uint8_t>(rgba.size())};
        for (std::size_t i = 0; i < rgba.size(); i += 4) {
            picture.argb[i] = rgba[i + 3];
            picture.argb[i + 1] = rgba[i];
            picture.argb[i + 2] = rgba[i + 1];
            picture.argb[i + 3] = rgba[i + 2];
        }
        pictures.push_back(std::move(picture));
    }
    return pictures;
}

std::string cut_to_utf16_units(const std::string& text, std::size_t units) {
    std::size_t used = 0, i = 0;
    while (i < text.size()) {
        auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        if (i + length > text.size()) break;  // a cut character is never kept
        std::size_t cost = length == 4 ? 2 : 1;
        if (used + cost > units) break;
        used += cost;
        i += length;
    }
    return text.substr(0, i);
}

std::string tray_tooltip_text(const std::optional<std::string>& signed_in_name) {
    if (!signed_in_name) return "Кворин · Окно входа";
    return "Кворин · В сети · " + *signed_in_name;
}

bool add_tray_icon(TrayState& tray, WindowPort& window) {
    if (!tray.host) return false;
    if (tray.pictures.empty()) tray.pictures = tray_pixmaps(embedded_window_icon(), tray_icon_sizes());
    // Without pictures the notification area shows its own standard icon.
    bool added = tray.host->add_icon(tray.pictures, kTrayFirstTooltip);
    if (added) window.set_property(kTrayReadyProperty);
    return added;
}

void refresh_tray(TrayState& tray, WindowPort& window, const std::optional<std::string>& signed_in_name,
                  Clock::time_point now, bool icon_due) {
    if (!tray.window) return;
    if (tray.start_hidden && window.is_visible()) {
        tray.start_hidden = false;
        hide_to_tray(tray, window);
    }
    take_instance_wake(tray, window);
    if (tray.bring_to_front && window.is_visible()) {
        tray.bring_to_front = false;
        window.show(true);
    }
    // Started in the tray, the window is never shown: the icon is all there is.
    if (!icon_due && window.is_visible()) return;
    // Cheap when nothing changed: one short string is built and compared.
    std::string text = tray_tooltip_text(signed_in_name);
    if (text == tray.tooltip_text && now < tray.tooltip_repeat_at) return;
    if (signed_in_name)
        window.set_property(kSignedInProperty);
    else
        window.remove_property(kSignedInProperty);
    tray.tooltip_text = std::move(text);
    tray.tooltip_repeat_at = now + kTooltipRepeat;
    if (!window.has_property(kTrayReadyProperty) && !add_tray_icon(tray, window)) return;
    if (!tray.host || !tray.host->set_tooltip(cut_to_utf16_units(tray.tooltip_text, kTooltipUnits)))
        window.remove_property(kTrayReadyProperty);
}

}  // namespace quorin
