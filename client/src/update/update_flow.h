// The update flow as the main window sees it: the phase and the numbers the
// update screens show, and the events the update threads send to the window.
// Only the window thread touches UpdateScreen.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include <quorin/manifest.h>

#include "net/bounded_queue.h"
#include "platform/repaint.h"

namespace quorin {

using UpdateInstant = std::chrono::steady_clock::time_point;

namespace update_phase {
struct Idle {
    bool operator==(const Idle&) const = default;
};
struct Checking {
    UpdateInstant since{};
    bool operator==(const Checking&) const = default;
};
struct UpToDate {
    UpdateInstant until{};
    bool operator==(const UpToDate&) const = default;
};
struct Updated {
    UpdateInstant until{};
    bool updated_client = false;
    bool operator==(const Updated&) const = default;
};
struct Installing {
    std::string text;
    bool has_percent = false;
    std::uint8_t percent = 0;
    bool operator==(const Installing&) const = default;
};
struct InstallFailed {
    std::string message;
    bool operator==(const InstallFailed&) const = default;
};
struct Downloading {
    bool operator==(const Downloading&) const = default;
};
struct Verifying {
    bool operator==(const Verifying&) const = default;
};
struct ReadyToInstall {
    std::filesystem::path release_folder;
    bool operator==(const ReadyToInstall&) const = default;
};
struct HandingOver {
    UpdateInstant since{};
    std::uint32_t applier_pid = 0;
    bool operator==(const HandingOver&) const = default;
};
struct Failed {
    std::string message;
    bool operator==(const Failed&) const = default;
};
}  // namespace update_phase

using UpdatePhase =
    std::variant<update_phase::Idle, update_phase::Checking, update_phase::UpToDate, update_phase::Updated,
                 update_phase::Installing, update_phase::InstallFailed, update_phase::Downloading,
                 update_phase::Verifying, update_phase::ReadyToInstall, update_phase::HandingOver,
                 update_phase::Failed>;

inline bool is_update_idle(const UpdatePhase& phase) {
    return std::holds_alternative<update_phase::Idle>(phase);
}

// Download, verification, waiting to install or hand-over: update work in progress.
inline bool is_update_work(const UpdatePhase& phase) {
    return std::holds_alternative<update_phase::Downloading>(phase) ||
           std::holds_alternative<update_phase::Verifying>(phase) ||
           std::holds_alternative<update_phase::ReadyToInstall>(phase) ||
           std::holds_alternative<update_phase::HandingOver>(phase);
}

// The chat window's geometry while an update screen replaces the chat.
struct SavedWindowGeometry {
    std::optional<float> width;
    std::optional<float> height;
    std::optional<float> x;
    std::optional<float> y;
    bool maximised = false;
};

struct UpdateScreen {
    std::optional<std::string> version_text;
    std::optional<std::string> bar_error;
    UpdatePhase phase = update_phase::Idle{};
    bool drawn_once = false;
    UpdateInstant progress_at{};
    std::uint32_t retry_attempt = 0;
    std::optional<UpdateInstant> retry_at;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    double bytes_per_second = 0;
    std::optional<SavedWindowGeometry> saved_window_geometry;
};

// Enters Downloading for a release of this version; the progress numbers
// start again only for another version.
void begin_download_phase(UpdateScreen& screen, const std::string& version_text, UpdateInstant now);
// Enters Failed; the update bar keeps the text only when signed in.
void set_update_failed(UpdateScreen& screen, const std::string& message, bool signed_in);

namespace update_event {
struct Checked {
    std::variant<Release, std::string> result;  // the release, or an error text
};
struct Progress {
    std::uint64_t done = 0;
    std::uint64_t total = 0;
    double bytes_per_second = 0;
};
struct Retrying {
    std::uint64_t delay_seconds = 0;
    std::uint32_t attempt = 0;
};
struct Verifying {};
struct Downloaded {
    std::variant<std::filesystem::path, std::string> result;  // release folder, or an error text
};
}  // namespace update_event

using UpdateEvent = std::variant<update_event::Checked, update_event::Progress, update_event::Retrying,
                                 update_event::Verifying, update_event::Downloaded>;

// The unbounded channel from the update threads to the window: the
// project's queue without a bound, so a sender never waits and never loses
// an event while the window lives; once the window's end is gone a send is
// dropped.
struct UpdateChannel {
    QueueSender<UpdateEvent> sender;
    QueueReceiver<UpdateEvent> receiver;
};
UpdateChannel open_update_channel();

// What an update thread holds to talk to the window: its own sending end
// and the window's repaint handle.
struct UpdateSender {
    QueueSender<UpdateEvent> events;
    Repainter repaint;
};

// Sends the event, then asks for a repaint (either way: the window may be
// waiting for any wake-up).
void send_update_event(const UpdateSender& sender, UpdateEvent event);

}  // namespace quorin
