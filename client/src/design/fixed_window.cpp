/*
 * Begins a toolkit window at a fixed place and size, with the fill, padding and square, borderless
 * style pushed only around Begin, and always adds NoMove and NoSavedSettings to the caller's
 * flags.
 */
#include "design/fixed_window.h"

namespace quorin {

bool begin_fixed_window(const char* id, ImVec2 pos, ImVec2 size, ImVec2 padding, ImGuiWindowFlags flags,
                        std::optional<Rgba> fill) {
    ImGui::SetNextWindowPos(pos);
    ImGui::SetNextWindowSize(size);
    if (fill) ImGui::PushStyleColor(ImGuiCol_WindowBg, to_im_u32(*fill));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, padding);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
    const bool open = ImGui::Begin(id, nullptr, flags | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings);
    ImGui::PopStyleVar(3);
    if (fill) ImGui::PopStyleColor();
    return open;
}

}  // namespace quorin
