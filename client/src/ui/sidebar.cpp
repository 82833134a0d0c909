#include "ui/sidebar.h"

#include "platform/frame_canvas.h"

#include "design/paint_text.h"
#include "design/theme.h"

#include <algorithm>

namespace quorin {

namespace {

// The voice rooms' "◉" is drawn as a small level meter: four bars, each at
// an x offset from the icon's centre and reaching as far above it as below.
// The game room's "◆" is four dots at the corners of a square.
struct MeterBar {
    float x, reach;
};
constexpr MeterBar kVoiceRoomMeter[] = {{-5, 2.5f}, {-2, 5}, {1, 7}, {4, 3.5f}};
constexpr float kVoiceRoomBarWidth = 1.6f;
constexpr float kGameRoomDotOffset = 3.4f;
constexpr float kGameRoomDotRadius = 2.1f;

// Any other icon is its text at 18 points.
void paint_sidebar_icon(ImDrawList* painter, ImVec2 centre, std::string_view icon, Rgba colour) {
    const ImU32 ink = to_im_u32(colour);
    if (icon == "◉") {
        // Stroked as given (a line of the toolkit would move it half a point).
        for (const MeterBar& bar : kVoiceRoomMeter) {
            painter->PathLineTo(ImVec2(centre.x + bar.x, centre.y - bar.reach));
            painter->PathLineTo(ImVec2(centre.x + bar.x, centre.y + bar.reach));
            painter->PathStroke(ink, ImDrawFlags_None, kVoiceRoomBarWidth);
        }
    } else if (icon == "◆") {
        for (float dx : {-kGameRoomDotOffset, kGameRoomDotOffset})
            for (float dy : {-kGameRoomDotOffset, kGameRoomDotOffset})
                painter->AddCircleFilled(ImVec2(centre.x + dx, centre.y + dy), kGameRoomDotRadius, ink);
    } else {
        const ImVec2 size = measure_text(icon, 18.0f);
        paint_text(painter, ImVec2(centre.x - size.x / 2, centre.y - size.y / 2), icon, 18.0f, colour);
    }
}

}  // namespace

void brand_header(FoxAnimation& moving_fox, Clock::time_point now, const Repainter& repaint) {
    const float width = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
    const ImVec2 min = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(width, 54.0f));
    const float text_w = measure_text(kBrandName, 28.0f).x;
    std::optional<void*> texture = paint_fox_animation(moving_fox, now, repaint);
    void* picture = texture ? *texture : fox_icon_texture();
    const TexturePoint uv1 = texture ? fox_texture_point(moving_fox, 1, 1) : TexturePoint{1, 1};
    const float x0 = min.x + std::max(0.0f, (width - (text_w + 40.0f)) / 2);
    ImDrawList* painter = ImGui::GetWindowDrawList();
    if (picture)
        painter->AddImage(as_texture_id(picture), ImVec2(x0, min.y), ImVec2(x0 + 32, min.y + 32), ImVec2(0, 0),
                          ImVec2(uv1.u, uv1.v));
    const float text_h = measure_text(kBrandName, 28.0f).y;
    paint_text(painter, ImVec2(x0 + 40, min.y + 17 - text_h / 2), kBrandName, 28.0f, colours::kMainText);
}

bool sidebar_row(std::string_view name, std::string_view icon, bool selected,
                 std::optional<std::string_view> badge) {
    const float width = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
    const ImVec2 min = ImGui::GetCursorScreenPos();
    const bool clicked = ImGui::InvisibleButton("##row", ImVec2(width, 35.0f));
    const bool hovered = ImGui::IsItemHovered();
    const ImVec2 max(min.x + width, min.y + 35.0f);
    const float mid = (min.y + max.y) / 2;
    ImDrawList* painter = ImGui::GetWindowDrawList();
    if (selected)
        painter->AddRectFilled(min, max, to_im_u32(rgb(0x352e49)), 7.0f);
    else if (hovered)
        painter->AddRectFilled(min, max, to_im_u32(rgb(0x222330)), 7.0f);
    const Rgba icon_colour = selected ? colours::kAccent : colours::kSecondaryText;
    paint_sidebar_icon(painter, ImVec2(min.x + 17, mid), icon, icon_colour);
    // The name is never cut: it runs under the badge and ends where the row
    // (the panel's edge) ends.
    const float name_h = measure_text(name, 16.0f).y;
    painter->PushClipRect(min, max, true);
    paint_text(painter, ImVec2(min.x + 37, mid - name_h / 2), name, 16.0f,
               selected ? colours::kMainText : colours::kSecondaryText);
    painter->PopClipRect();
    if (badge) {
        const ImVec2 size = measure_text(*badge, 13.0f);
        paint_text(painter, ImVec2(max.x - 9 - size.x, mid - size.y / 2), *badge, 13.0f, colours::kPositive);
    }
    if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    return clicked;
}

}  // namespace quorin
