#include "tray/window_hooks.h"
#include "platform/window_properties.h"

#include "platform/process_start.h"
#include "platform/instance_port.h"

namespace quorin {
namespace {

void attach(TrayState& tray, WindowPort& window) {
    // Another start finds this window by these properties.
    window.set_property(kSetupQuitProperty);
    if (tray.instance) window.set_property(tray.instance->name());
    tray.window = &window;
}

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

void tray_before_frame(TrayState& tray, WindowPort& window) {
    if (!tray.window && window.has_handle()) attach(tray, window);
}

void hide_to_tray(WindowPort& window) {
    if (!window.has_property(kTrayReadyProperty)) {
        window.minimise();
        return;
    }
    window.set_property(kHiddenToTrayProperty);
    window.hide();
}

void apply_start_hidden(TrayState& tray, WindowPort& window) {
    if (!tray.window || !tray.start_hidden || !window.is_visible()) return;
    tray.start_hidden = false;
    hide_to_tray(window);
}

void apply_bring_to_front(TrayState& tray, WindowPort& window) {
    // Raising a minimised window would restore it: wait until it shows.
    if (!tray.window || !tray.bring_to_front || !window.is_visible() || window.is_minimised()) return;
    tray.bring_to_front = false;
    window.show(true);
}

}  // namespace quorin
