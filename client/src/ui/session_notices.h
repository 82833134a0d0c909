// What the session says about the connection itself: lost (Disconnected),
// the server away (Outage), back after an outage (Restart), over (Ended).
#pragma once

#include "ui/apply_events.h"

#include <chrono>

namespace quorin {

// The outage notice explains the outage this long before "Подключение…".
inline constexpr std::chrono::seconds kOutageCountdown{5};

enum class NoticeOutcome { Continue, Stop };

// Stop: the session handle is gone and nothing more is taken from it.
NoticeOutcome apply_session_notice(ClientApp& app, const CorePorts& ports, SessionNotice notice);

// Used by Disconnected while signed in: the chat view stays, the rest of
// the connection's state goes.
void reset_connection(ClientApp& app);

// Ends voice: engine, rooms, pending request, devices window.
void reset_voice(VoiceState& voice);

}  // namespace quorin
