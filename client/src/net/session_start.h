// Why a session was started: a sign-in, or the re-login after an outage,
// which a server that has just come back may refuse for a moment.
#pragma once

namespace quorin {

enum class SessionStart { SignIn, AfterOutage };

}  // namespace quorin
