// Applies what the user did: the window-side counterpart of apply_events.
#pragma once

#include "ui/actions.h"
#include "ui/apply_events.h"

namespace quorin {

// Changes the state and sends the commands of one action, in the order its
// screen's rules give. Never fails: refusals land in `status_text`.
void apply_action(ClientApp& app, const CorePorts& ports, Action action);

// Applies the actions of one drawing call in order.
void apply_actions(ClientApp& app, const CorePorts& ports, Actions actions);

}  // namespace quorin
