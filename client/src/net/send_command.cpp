#include "net/send_command.h"

namespace quorin {

bool send_command(SessionLink& link, Command command) {
    // First, so it also answers when there is no session at all.
    if (!link.connected) {
        link.status_text = std::string(kReconnectingText);
        return false;
    }
    if (!link.session || link.session->commands.try_send(std::move(command)) != QueueSend::Queued) {
        link.status_text = std::string(kCommandNotSentText);
        return false;
    }
    return true;
}

}  // namespace quorin
