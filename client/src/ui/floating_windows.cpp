/*
 * Places floating windows from the central panel's last laid-out rectangle, or from the whole
 * display below the caption before any layout.
 */
#include "ui/floating_windows.h"

#include "ui/caption.h"

namespace quorin {

FloatingPlace chat_floating_place(const PanelLayout& layout, ImVec2 display) {
    const PanelRect over = layout.central_rect.value_or(PanelRect{0.0f, kCaptionHeight, display.x, display.y});
    return floating_place(display, kCaptionHeight, ImVec2(over.left, over.top), ImVec2(over.right, over.bottom));
}

}  // namespace quorin
