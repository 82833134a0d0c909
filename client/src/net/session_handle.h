// The window's end of a network session: what the session tells the window
// (its events and notices) and the handle through which the window sends
// commands and voice and ends it. No networking library here: the screens
// include this through ClientApp.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <quorin/outage.h>
#include <quorin/protocol.h>

#include "audio/playback.h"
#include "audio/voice_frame_queue.h"
#include "net/bounded_queue.h"
#include "net/failure.h"
#include "net/session_limits.h"
#include "platform/owned_fd.h"

namespace quorin {

namespace notices {

// A connection ended; the session waits and reconnects. kind is Outage
// (the text is the outage text) or Retry (a refusal of the server).
struct Disconnected {
    std::string text;
    FailureKind kind = FailureKind::Retry;
    bool operator==(const Disconnected&) const = default;
};
// The server is away: closed with an outage marker (kind and started from
// it), or a connection was lost with the outage text (no kind).
struct Outage {
    std::optional<std::uint64_t> last_received;
    std::optional<OutageKind> kind;
    std::uint64_t started = 0;
    bool operator==(const Outage&) const = default;
};
// The server is back after an outage: drop the session and sign in afresh.
struct Restart {
    bool register_ = false;
    bool operator==(const Restart&) const = default;
};
// The session is over for good; always its last item.
struct Ended {
    std::string text;
    bool operator==(const Ended&) const = default;
};

}  // namespace notices

using SessionNotice =
    std::variant<notices::Disconnected, notices::Outage, notices::Restart, notices::Ended>;
using EventQueueItem = std::variant<Event, SessionNotice>;

// The one-shot stop signal: fires when the sender is dropped.
class StopSignal;
class StopSender {
public:
    StopSender() = default;
    explicit StopSender(std::shared_ptr<StopSignal> signal) : signal_(std::move(signal)) {}
    StopSender(StopSender&&) noexcept = default;
    StopSender& operator=(StopSender&& other) noexcept;
    StopSender(const StopSender&) = delete;
    StopSender& operator=(const StopSender&) = delete;
    ~StopSender() { fire(); }
    void fire();

private:
    std::shared_ptr<StopSignal> signal_;
};

class StopSignal {
public:
    StopSignal();
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;
    void fire();
    bool fired() const { return fired_.load(std::memory_order_acquire); }
    int wake_fd() const { return wake_fd_.get(); }

private:
    std::atomic<bool> fired_{false};
    OwnedFd wake_fd_;
};

// The window's handle on a running session. Dropping it (or release())
// ends the session without a final notice.
class SessionHandle {
public:
    QueueReceiver<EventQueueItem> events;
    QueueSender<Command> commands;
    VoiceFrameSender voice_frames;
    std::shared_ptr<PlaybackState> playback;
    StopSender stop;

    SessionHandle() = default;
    SessionHandle(SessionHandle&&) noexcept = default;
    SessionHandle& operator=(SessionHandle&& other) noexcept;
    ~SessionHandle() { release(); }

    // In this order: commands, voice frames, events (waiting items are
    // discarded), playback, and last the stop signal, which wakes the session.
    void release();
};

}  // namespace quorin
