// The network session of one login: a thread of its own that connects, signs
// in, forwards the server's events, sends the window's commands and voice,
// watches for an idle socket and reconnects with a back-off until it ends.
// The window talks to it only through the queues of SessionHandle.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <quorin/protocol.h>
#include <quorin/result.h>

#include "net/failure.h"
#include "net/name_lookup.h"
#include "platform/repaint.h"
#include "net/session_handle.h"
#include "net/session_limits.h"
#include "net/session_start.h"

namespace quorin {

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
    SessionStart start = SessionStart::SignIn;
    std::string url;
    std::string pin;
    Command auth;
    std::shared_ptr<StopSignal> stop;
    SessionLimits limits;
    NameLookup name_lookup;
};

using ThreadStarter = std::function<void(std::function<void()> body)>;

struct SessionOptions {
    SessionLimits limits;
    SessionStart start = SessionStart::SignIn;
    // Empty: the system's resolver.
    NameLookup name_lookup;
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
