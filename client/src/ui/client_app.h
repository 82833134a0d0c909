// The main window's application object and its per-frame driver. State
// changes are plain functions over the record; the window is reached only
// through WindowPort, time through a clock, so frames run without GL in tests.
#pragma once

#include "platform/window.h"
#include "ui/panel_layout.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace quorin {

struct ClientApp {
    std::optional<std::uint64_t> account_id;
    std::string login_name;
    std::string password;
    std::string session_password;
    std::optional<std::string> status_text;
    bool status_is_login_error = false;
    std::optional<Clock::time_point> signed_in_at;
    Clock::time_point next_check_at{};
    PanelLayout panel_layout;
    std::filesystem::path settings_dir;

    bool first_start = false;
    bool check_running = true;
    bool check_again = false;
    bool chat_window_applied = false;
    bool painted = false;
    bool first_frame_done = false;
    bool fit_pending = true;
    bool register_mode = false;
    bool remember_login = false;
    bool auto_login_pending = false;
    bool relogin_pending = false;
    bool logout_dialog_open = false;
    bool connected = false;

    // Ports.
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
    RepaintHandle repaint;
};

// Start values of the fields this window owns; reads "panel-layout.json".
ClientApp new_client_app(CreationContext& context, const std::filesystem::path& settings_dir);

// The settings folder: QUORIN_CONFIG_DIR, else LOCALAPPDATA/Quorin, else
// $XDG_CONFIG_HOME/quorin or $HOME/.config/quorin, else /tmp/quorin-<uid>.
std::filesystem::path client_settings_dir();

// One frame of the main window.
void update_frame(ClientApp& app, WindowPort& window);

// The chat layout's width threshold, in points.
inline constexpr float kNarrowWidth = 840.0f;

// Steps of the frame that are plain state changes.
void mark_painted(ClientApp& app, WindowPort& window);
bool tray_close_wanted(const ClientApp& app);
void sync_tray_close(const ClientApp& app, WindowPort& window);
void take_instance_wake(WindowPort& window);

// The members panel's widest width for the content width left after the channels panel.
float members_width_max(float width_left);

// The AppOperations table of the main window.
std::unique_ptr<AppOperations> create_client_app(CreationContext& context);

}  // namespace quorin
