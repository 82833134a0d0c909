#include "net/send_command.h"

namespace quorin {

bool send_command_to(bool connected, SessionHandle* session, std::optional<std::string>& status_text,
                     Command command) {
    // First, so it also answers when there is no session at all.
    if (!connected) {
        status_text = std::string(kReconnectingText);
        return false;
    }
    if (!session || session->commands.try_send(std::move(command)) != QueueSend::Queued) {
        status_text = std::string(kCommandNotSentText);
        return false;
    }
    return true;
}

}  // namespace quorin
