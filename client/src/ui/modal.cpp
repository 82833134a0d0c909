#include "ui/modal.h"

#include <imgui.h>
#include <imgui_internal.h>

namespace quorin {

namespace {

// A modal other than `own` drawn in this frame or the last. One left open
// but no longer drawn (its state went away) does not hold the screen.
bool other_modal_shown(ImGuiID own) {
    const ImGuiContext& g = *ImGui::GetCurrentContext();
    for (const ImGuiPopupData& popup : g.OpenPopupStack) {
        const ImGuiWindow* window = popup.Window;
        if (popup.PopupId != own && window && (window->Flags & ImGuiWindowFlags_Modal) &&
            (window->Active || window->WasActive))
            return true;
    }
    return false;
}

}  // namespace

bool open_modal_when_free(const char* id) {
    if (ImGui::IsPopupOpen(id)) return true;
    if (other_modal_shown(ImGui::GetID(id))) return false;
    ImGui::OpenPopup(id);
    return true;
}

}  // namespace quorin
