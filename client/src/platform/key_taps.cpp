/*
 * Reports whether the toolkit's input event queue still holds anything.
 */
#include "platform/key_taps.h"

#include <imgui.h>
#include <imgui_internal.h>

namespace quorin {

bool input_events_waiting(const ImGuiContext& context) { return !context.InputEventsQueue.empty(); }

}  // namespace quorin
