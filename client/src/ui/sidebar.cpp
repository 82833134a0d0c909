#include "ui/sidebar.h"

#include "design/one_line.h"
#include "design/theme.h"

#include <imgui.h>

#include <algorithm>

namespace quorin {

namespace {

constexpr Rgba kRowSelected = rgb(0x352e49);
constexpr Rgba kRowHovered = rgb(0x222330);

ImVec2 text_extent(std::string_view text, float size) {
    ImFont* font = font_for_size(size);
    if (!font) font = ImGui::GetFont();
    return font->CalcTextSizeA(size, FLT_MAX, 0.0f, text.data(), text.data() + text.size());
}

// A label at `at` (its top left) that leaves the layout cursor where it was.
void label_at(ImVec2 at, std::string_view text, float size, Rgba colour) {
    ImVec2 cursor = ImGui::GetCursorScreenPos();
    ImGui::SetCursorScreenPos(at);
    colored_label(text, size, colour);
    ImGui::SetCursorScreenPos(cursor);
}

}  // namespace

void brand_header(const FoxAnimation&) {
    const float width = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
    ImVec2 top_left = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(width, kBrandHeaderHeight));
    const char* title = "Кворин";
    ImVec2 extent = text_extent(title, 28.0f);
    const float x0 = top_left.x + std::max(0.0f, (width - (extent.x + 40.0f)) / 2.0f);
    // The fox picture (32 x 32 at x0) is painted once its animation has a texture.
    label_at(ImVec2(x0 + 40.0f, top_left.y + 17.0f - extent.y / 2.0f), title, 28.0f, colours::kMainText);
}

bool sidebar_row(std::string_view name, std::string_view icon, bool selected,
                 std::optional<std::string_view> badge) {
    const float width = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
    const ImVec2 min = ImGui::GetCursorScreenPos();
    const bool clicked = ImGui::InvisibleButton("##row", ImVec2(width, kSidebarRowHeight));
    const bool hovered = ImGui::IsItemHovered();
    const ImVec2 max(min.x + width, min.y + kSidebarRowHeight);
    const float mid = (min.y + max.y) / 2.0f;
    ImDrawList* painter = ImGui::GetWindowDrawList();
    if (selected)
        painter->AddRectFilled(min, max, to_im_u32(kRowSelected), 7.0f);
    else if (hovered)
        painter->AddRectFilled(min, max, to_im_u32(kRowHovered), 7.0f);

    const ImU32 icon_colour = to_im_u32(selected ? colours::kAccent : colours::kSecondaryText);
    const ImVec2 icon_centre(min.x + 17.0f, mid);
    if (icon == "◉") {
        // A small level meter instead of the character.
        const float offsets[] = {-5.0f, -2.0f, 1.0f, 4.0f};
        const float reach[] = {2.5f, 5.0f, 7.0f, 3.5f};
        for (int i = 0; i < 4; ++i)
            painter->AddLine(ImVec2(icon_centre.x + offsets[i], icon_centre.y - reach[i]),
                             ImVec2(icon_centre.x + offsets[i], icon_centre.y + reach[i]), icon_colour, 1.6f);
    } else if (icon == "◆") {
        for (float dx : {-3.4f, 3.4f})
            for (float dy : {-3.4f, 3.4f})
                painter->AddCircleFilled(ImVec2(icon_centre.x + dx, icon_centre.y + dy), 2.1f, icon_colour, 12);
    } else {
        ImVec2 extent = text_extent(icon, 18.0f);
        label_at(ImVec2(icon_centre.x - extent.x / 2.0f, mid - extent.y / 2.0f), icon, 18.0f,
                 selected ? colours::kAccent : colours::kSecondaryText);
    }

    float name_right = max.x - 9.0f;
    if (badge) {
        ImVec2 extent = text_extent(*badge, 13.0f);
        label_at(ImVec2(max.x - 9.0f - extent.x, mid - extent.y / 2.0f), *badge, 13.0f, colours::kPositive);
        name_right -= extent.x + 6.0f;
    }
    const float name_left = min.x + 37.0f;
    std::string shown = fit_one_line(name, 16.0f, std::max(name_right - name_left, 0.0f));
    ImVec2 extent = text_extent(shown, 16.0f);
    label_at(ImVec2(name_left, mid - extent.y / 2.0f), shown, 16.0f,
             selected ? colours::kMainText : colours::kSecondaryText);

    if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    return clicked;
}

}  // namespace quorin
