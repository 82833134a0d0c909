#include "platform/drag_guard.h"

#include <imgui.h>

#include <cfloat>

namespace quorin {

void DragGuard::before_frame(ImGuiIO& io, bool held) {
    if (!guarding_) return;
    io.MouseDown[ImGuiMouseButton_Left] = false;
    // Nothing is hovered either: a widget the toolkit already holds (the
    // caption's drag area) lets go without a click.
    io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
    if (!held) guarding_ = false;
}

}  // namespace quorin
