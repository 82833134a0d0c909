#include "design/floating_window.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>

namespace quorin {

FloatingPlace floating_place(ImVec2 display, float caption_height, ImVec2 over_min, ImVec2 over_max) {
    FloatingPlace place;
    place.min = ImVec2(0.0f, std::min(caption_height, display.y));
    place.max = ImVec2(std::max(display.x, 0.0f), std::max(display.y, place.min.y));
    const ImVec2 centre((over_min.x + over_max.x) / 2, (over_min.y + over_max.y) / 2);
    place.centre = ImVec2(std::clamp(centre.x, place.min.x, place.max.x), std::clamp(centre.y, place.min.y, place.max.y));
    return place;
}

ImVec2 keep_inside(ImVec2 at, ImVec2 size, const FloatingPlace& place) {
    auto axis = [](float v, float extent, float lo, float hi) { return std::max(std::min(v, hi - extent), lo); };
    return ImVec2(axis(at.x, size.x, place.min.x, place.max.x), axis(at.y, size.y, place.min.y, place.max.y));
}

void place_floating_window(const char* name, const FloatingPlace& place, float min_width) {
    const ImVec2 room(place.max.x - place.min.x, place.max.y - place.min.y);
    ImGui::SetNextWindowSizeConstraints(ImVec2(std::min(min_width, room.x), 0.0f), room);
    ImGuiWindow* window = ImGui::FindWindowByName(name);
    // Opened again: the toolkit would size it by the contents it had when it
    // closed (a long result list) and centre that size, so it would open
    // higher each time. It is laid out hidden for one frame, as a new window
    // is, and centred once its size is known. Begin counts one frame off first.
    if (window && !window->WasActive) window->HiddenFramesCannotSkipItems = 2;
    // As last laid out: a window the user dragged out, or one the main window
    // shrank under, comes back inside; not while its centring is still due.
    const bool centring_due = window && window->SetWindowPosVal.x != FLT_MAX;
    if (window && window->WasActive && !centring_due) {
        const ImVec2 size(std::min(window->Size.x, room.x), std::min(window->Size.y, room.y));
        const ImVec2 inside = keep_inside(window->Pos, size, place);
        if (inside.x != window->Pos.x || inside.y != window->Pos.y) {
            ImGui::SetNextWindowPos(inside, ImGuiCond_Always);
            return;
        }
    }
    ImGui::SetNextWindowPos(place.centre, ImGuiCond_Appearing, ImVec2(0.5f, 0.5f));
}

void place_popup_under_item(const char* str_id) {
    if (!ImGui::IsPopupOpen(str_id)) return;
    const ImRect button(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
    // Its size as last laid out; none on the frame it opens, which the
    // toolkit lays out hidden to measure it.
    char name[20];
    ImFormatString(name, sizeof name, "##Popup_%08x", ImGui::GetID(str_id));
    const ImGuiWindow* popup = ImGui::FindWindowByName(name);
    const ImVec2 size = popup ? popup->Size : ImVec2(0, 0);
    ImGuiDir direction = ImGuiDir_None;  // below first, in every frame
    const ImVec2 at =
        ImGui::FindBestWindowPosForPopupEx(ImVec2(button.Min.x, button.Max.y), size, &direction,
                                           ImGui::GetPopupAllowedExtentRect(nullptr), button,
                                           ImGuiPopupPositionPolicy_ComboBox);
    ImGui::SetNextWindowPos(at, ImGuiCond_Always);
}

}  // namespace quorin
