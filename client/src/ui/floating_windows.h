// The place of the chat window's floating windows: centred over the central
// panel as last laid out (the area under the caption before it ever was).
#pragma once

#include "design/floating_window.h"
#include "ui/panel_layout.h"

namespace quorin {

FloatingPlace chat_floating_place(const PanelLayout& layout, ImVec2 display);

}  // namespace quorin
