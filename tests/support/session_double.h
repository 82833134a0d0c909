// A real SessionHandle with no session thread behind it: the test holds the
// far ends, pushes what the server "sent" and reads the commands that came
// out. Also a ClientApp already signed in with an open store, for suites
// that start from the chat view.
#pragma once

#include "ui/apply_events.h"
#include "ui/client_app.h"

#include "manual_clock.h"

#include <quorin/protocol.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <vector>

namespace quorin::test {

struct SessionFarEnds {
    QueueSender<EventQueueItem> events;
    QueueReceiver<Command> commands;
    std::shared_ptr<PlaybackState> playback;
    std::shared_ptr<StopSignal> stop;

    void push(EventQueueItem item) const;
    // Everything queued so far, oldest first.
    std::vector<Command> take_commands();
};

SessionHandle make_session_double(SessionFarEnds& far, std::size_t command_capacity = kCommandQueueCapacity);

// Ports with a clock of the test's own; no window, no audio.
struct RecordedPorts {
    CorePorts ports;
    std::shared_ptr<std::uint64_t> unix_now = std::make_shared<std::uint64_t>(1'700'000'000);
};
RecordedPorts recorded_ports(WindowPort* window = nullptr);

// A line of `room` with id and body "m<id>".
ChatLine line_of(std::uint64_t room, std::int64_t id, std::uint64_t revision = 0);

}  // namespace quorin::test
