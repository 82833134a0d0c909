// The network session of one login: a thread of its own that connects, signs
// in, forwards the server's events, sends the window's commands and voice,
// watches for an idle socket and reconnects with a back-off until it ends.
// The window talks to it only through the queues of SessionHandle.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <quorin/outage.h>
#include <quorin/protocol.h>
#include <quorin/result.h>

#include "audio/playback.h"
#include "audio/voice_frame_queue.h"
#include "net/bounded_queue.h"
#include "net/connect.h"
#include "net/failure.h"
#include "net/session_limits.h"
#include "net/repaint.h"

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
    ~StopSignal();
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;
    void fire();
    bool fired() const { return fired_.load(std::memory_order_acquire); }
    int wake_fd() const { return wake_fd_; }

private:
    std::atomic<bool> fired_{false};
    int wake_fd_ = -1;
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

// The session thread's own record.
struct SessionContext {
    std::optional<std::uint64_t> last_received;
    QueueSender<EventQueueItem> events;
    // The last loss reported to the window (its kind and text); set with
    // every Disconnected and by an outage close, cleared by a sign-in.
    std::optional<Failure> last_loss;
    QueueReceiver<Command> commands;
    VoiceFrameReceiver voice_frames;
    std::shared_ptr<PlaybackState> playback;
    RepaintRequest repaint;
    bool signed_in_once = false;
    std::string url;
    std::string pin;
    Command auth;
    std::shared_ptr<StopSignal> stop;
    SessionLimits limits;
};

using ThreadStarter = std::function<void(std::function<void()> body)>;

struct SessionOptions {
    SessionLimits limits;
    // Starts the detached session thread; may throw std::system_error.
    ThreadStarter start_thread;
    // Called last on the session thread, after its context is gone.
    std::function<void()> on_exit;
};

SessionHandle spawn_session(std::string url, std::string pin, Command auth, RepaintRequest repaint,
                            SessionOptions options = {});

// Never waits: a full or closed queue gives "Клиент не успевает принимать события.".
Status push_event(SessionContext& context, EventQueueItem item);
// Waits for room; false when the window has dropped the queue.
bool send_notice(SessionContext& context, SessionNotice notice);

void session_thread(SessionContext context, std::function<void()> on_exit = {});

}  // namespace quorin
