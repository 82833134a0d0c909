// The window thread's intake of what the network session delivered: every
// frame, every waiting item of the event queue is applied in order to the
// application object and the local store, then at most one outbox message
// is handed to the session.
#pragma once

#include "ui/client_app.h"
#include "ui/client_state.h"
#include "ui/login.h"

#include <cstdint>
#include <functional>

namespace quorin {

// How the core reaches the window, the clocks, the updater, the audio work
// and the session thread; tests give their own.
struct CorePorts {
    // The main window, once its handle is known; null before.
    WindowPort* window = nullptr;
    // The window's one steady clock; the store's clock is set to it. Unix
    // seconds (outage times, which the server also gives) are another
    // quantity: `unix_now`.
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
    std::function<std::uint64_t()> unix_now;
    // How any thread asks this window for a frame.
    Repainter repaint;
    // How saved logins are protected.
    LoginFileOptions login_files;
    // Starts one update check thread.
    UpdateCheckStarter start_update_check;
    // Starts the download thread of a newer release.
    std::function<void(UpdateSender, Release)> start_update_download_thread;
    // Hands an "update_report" to the report worker with its own copy of the server.
    std::function<void(ServerSettings, Command)> queue_report;
    // Starts the applier and finds its painted window; tests give their own.
    std::function<Result<std::uint32_t>(const std::filesystem::path&, bool, const std::optional<ApplierRect>&)>
        start_applier = quorin::start_applier;
    std::function<bool(std::uint32_t)> find_painted_window = quorin::find_painted_window;
    AudioPort audio;
    SessionSpawner spawn_session;
};

// The real clocks, session thread and audio; no update or report workers.
CorePorts default_core_ports(WindowPort* window);

// Applies every waiting item; stops early after a welcome of another
// protocol version, Restart and Ended, which drop the session. Then the
// outbox hand-over.
void apply_events(ClientApp& app, const CorePorts& ports);

// The core's part of one frame: the automatic login, then apply_events.
void run_core_frame(ClientApp& app, const CorePorts& ports);

}  // namespace quorin
