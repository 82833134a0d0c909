/*
 * Opens the channel from the update threads to the window and applies two phase changes to
 * UpdateScreen. Threads post through send_update_event, which queues the event and then wakes the
 * window; begin_download_phase and set_update_failed both clear any pending retry time before
 * setting the new phase.
 */
#include "update/update_flow.h"

namespace quorin {

UpdateChannel open_update_channel() {
    auto ends = open_unbounded_queue<UpdateEvent>(false);
    return UpdateChannel{std::move(ends.sender), std::move(ends.receiver)};
}

void send_update_event(const UpdateSender& sender, UpdateEvent event) {
    // The result of try_send is ignored; the repaint is requested even when the event was dropped.
    sender.events.try_send(std::move(event));
    sender.repaint.request();
}

void begin_download_phase(UpdateScreen& screen, const std::string& version_text, UpdateInstant now) {
    screen.bar_error.reset();
    screen.retry_at.reset();
    // For the same version, done, total and rate are kept, so the bar resumes from earlier
    // progress instead of zero.
    if (screen.version_text != version_text) {
        screen.done = 0;
        screen.total = 0;
        screen.bytes_per_second = 0;
    }
    screen.version_text = version_text;
    screen.progress_at = now;
    screen.phase = update_phase::Downloading{};
}

void set_update_failed(UpdateScreen& screen, const std::string& message, bool signed_in) {
    screen.retry_at.reset();
    if (signed_in)
        screen.bar_error = message;
    else
        screen.bar_error.reset();
    screen.phase = update_phase::Failed{message};
}

}  // namespace quorin
