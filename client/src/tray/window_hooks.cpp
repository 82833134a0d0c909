#include "tray/window_hooks.h"
#include "platform/window_properties.h"

#include "platform/process_start.h"
#include "platform/instance_port.h"
#include "tray/tray_icon.h"

#include <cmath>

namespace quorin {
namespace {

void attach(TrayState& tray, WindowPort& window) {
    // Another start finds this window by these properties.
    window.set_property(kSetupQuitProperty);
    if (tray.instance) window.set_property(tray.instance->name());
    tray.window = &window;
}

bool shown(const WindowPort& window) { return window.is_visible() && !window.is_minimised(); }

}  // namespace

TrayState install_window_hooks(CreationContext& context, const std::vector<std::string>& args,
                               Clock::time_point now) {
    TrayState tray;
    tray.tooltip_repeat_at = now;
    tray.instance = context.instance;
    tray.start_hidden = has_start_in_tray_flag(args);
    // A start hidden in the tray is never brought to the front.
    tray.bring_to_front = should_show_after_update(args) && !tray.start_hidden;
    if (context.window && context.window->has_handle()) attach(tray, *context.window);
    return tray;
}

bool tray_before_frame(TrayState& tray, WindowPort& window) {
    if (!tray.window && window.has_handle()) attach(tray, window);
    if (tray.window && tray.host)
        for (const TrayEvent& event : tray.host->take_events()) handle_tray_event(tray, window, event);
    if (tray.window) {
        // Whoever mapped a window hidden to the tray, it stays hidden.
        if (window.has_property(kHiddenToTrayProperty) && !window.has_property(kQuitProperty) &&
            window.is_visible())
            window.hide();
        // The tray menu offers what the window's state allows.
        bool offers_open = !shown(window);
        if (tray.host && tray.menu_offers_open != offers_open) {
            tray.host->set_menu_offers_open(offers_open);
            tray.menu_offers_open = offers_open;
        }
    }
    bool requested = window.close_requested();
    if (!requested || !tray.window || window.has_property(kQuitProperty)) return requested;
    if (window.has_property(kTrayCloseProperty)) {
        window.cancel_close();
        hide_to_tray(tray, window);
    } else {
        // The close goes ahead; nothing may turn it into hiding any more.
        window.set_property(kQuitProperty);
    }
    return requested;
}

void hide_to_tray(TrayState& tray, WindowPort& window) {
    if (!window.has_property(kTrayReadyProperty)) add_tray_icon(tray, window);
    if (!window.has_property(kTrayReadyProperty)) {
        // No notification area: a hidden window could not be reached again.
        window.minimise();
        return;
    }
    window.set_property(kHiddenToTrayProperty);
    window.hide();
}

void show_from_tray(TrayState&, WindowPort& window) {
    window.remove_property(kHiddenToTrayProperty);
    window.show(true);
}

void caption_close_clicked(TrayState& tray, WindowPort& window) {
    if (!window.has_property(kTrayCloseProperty))
        quit_window(tray, window);
    else
        hide_to_tray(tray, window);
}

void quit_window(TrayState&, WindowPort& window) {
    window.set_property(kQuitProperty);
    window.remove_property(kHiddenToTrayProperty);
    // A hidden window is shown, without focus, for its last moment.
    if (!shown(window)) window.show(false);
    window.close();
}

void take_instance_wake(TrayState& tray, WindowPort& window) {
    if (!tray.instance || !tray.instance->consume_wake()) return;
    tray.start_hidden = false;
    show_from_tray(tray, window);
}

void handle_tray_event(TrayState& tray, WindowPort& window, const TrayEvent& event) {
    MainWindowHooks hooks(tray);
    if (std::holds_alternative<tray_event::Activate>(event)) {
        hooks.on_tray_activate(window);
    } else if (auto* command = std::get_if<tray_event::MenuCommand>(&event)) {
        hooks.on_tray_menu_command(window, command->command);
    } else if (std::holds_alternative<tray_event::HostRestarted>(event)) {
        hooks.on_tray_host_restarted(window);
    } else if (std::holds_alternative<tray_event::HostLost>(event)) {
        window.remove_property(kTrayReadyProperty);
        // The icon that could bring the window back is gone: minimised, the
        // window stays reachable through the window manager.
        if (window.has_property(kHiddenToTrayProperty) && !window.has_property(kQuitProperty)) {
            window.remove_property(kHiddenToTrayProperty);
            window.show(false);
            window.minimise();
        }
    }
}

void MainWindowHooks::on_tray_menu_command(WindowPort& window, int command) {
    if (command == kTrayOpen)
        show_from_tray(tray_, window);
    else if (command == kTrayHide)
        hide_to_tray(tray_, window);
    else if (command == kTrayQuit)
        quit_window(tray_, window);
}

void MainWindowHooks::on_tray_host_restarted(WindowPort& window) {
    window.remove_property(kTrayReadyProperty);
    // The icon comes with the first tooltip; the next refresh tells the new
    // notification area the current one rather than waiting out the repeat
    // (an idle window may draw no frame for a long while after it).
    if (add_tray_icon(tray_, window)) tray_.tooltip_repeat_at = {};
}

std::uint64_t caption_close_size(float width, float height, float pixels_per_point) {
    auto pixels = [&](float points) -> std::uint64_t {
        double value = std::round(static_cast<double>(points) * pixels_per_point);
        return value > 0 ? static_cast<std::uint64_t>(std::min(value, 65535.0)) : 0;
    };
    return (pixels(height) << 16) | pixels(width);
}

void set_caption_metrics(TrayState& tray, WindowPort& window, float width, float height,
                         float pixels_per_point, bool chat) {
    if (!tray.window) return;
    if (window.has_property(kChatCaptionProperty) != chat) {
        if (chat)
            window.set_property(kChatCaptionProperty);
        else
            window.remove_property(kChatCaptionProperty);
    }
    std::uint64_t size = caption_close_size(width, height, pixels_per_point);
    if (window.property_value(kCaptionCloseSizeProperty) != size)
        window.set_property_value(kCaptionCloseSizeProperty, size);
}

void close_window_hooks(TrayState& tray, WindowPort& window) {
    if (tray.instance) window.remove_property(tray.instance->name());
    for (std::string_view name : {kSetupQuitProperty, kCaptionCloseSizeProperty, kChatCaptionProperty,
                                  kTrayCloseProperty, kCaptionPressProperty, kSystemCaptionProperty})
        window.remove_property(name);
    if (tray.host) tray.host->remove_icon();
    for (std::string_view name : {kTrayReadyProperty, kHiddenToTrayProperty, kSignedInProperty, kQuitProperty})
        window.remove_property(name);
}

}  // namespace quorin
