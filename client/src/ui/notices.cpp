/*
 * Draws the connection notices straight into the current window's draw list, and reserves their
 * space with dummies or a child window, so nothing is kept between frames. status_pill lays out
 * its cancel button from the right end first and limits the text to the room left of it.
 * sign_in_progress eases the progress before passing it to progress_ring_points. notice_banner
 * measures the wrapped text to size its box, paints the box, and then lets notice_icon draw the
 * icon and text inside it. Each function returns only what was clicked in this frame.
 */
#include "ui/notices.h"

#include "design/cursor.h"
#include "design/paint_text.h"
#include "design/theme.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

namespace quorin {

namespace {

constexpr float kPi = 3.14159265358979f;

// The colours of one banner kind and the single letter drawn inside its icon ring; banner_style
// picks the error set or the information set.
struct BannerStyle {
    Rgba fill, border, accent;
    const char* letter;
};

BannerStyle banner_style(bool error) {
    return error ? BannerStyle{rgb(0x2d2033), rgb(0x634467), rgb(0xefb4d5), "!"} : BannerStyle{rgb(0x252033), rgb(0x4d4163), rgb(0xbaa8ff), "i"};
}

}  // namespace

bool status_pill(std::string_view text, double time) {
    // Kept at one point or more: ImGui treats a child size of zero as "fill the rest", and a
    // negative one as an offset from the right edge.
    const float width = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
    const float height = 34.0f;
    ImGui::BeginChild("##status-pill", ImVec2(width, height), false,
                      ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
    ImDrawList* painter = ImGui::GetWindowDrawList();
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    const float mid = origin.y + height / 2;

    // The button first: it keeps its size at the right end.
    const ImVec2 label = measure_text(kCancelText, 14.0f);
    // At least 80 points wide, else the label plus 12 points on each side.
    const float button_w = std::max(80.0f, label.x + 24.0f);
    const ImVec2 button_min(origin.x + width - button_w, origin.y);
    set_cursor_screen_pos(button_min);
    // The invisible button takes the clicks and the hover state; its look is painted by hand below
    // from hovered and held.
    const bool clicked = ImGui::InvisibleButton("##cancel", ImVec2(button_w, height));
    const bool hovered = ImGui::IsItemHovered();
    const bool held = ImGui::IsItemActive();
    if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    const Rgba fill = rgb(held ? 0x46395b : hovered ? 0x3a314c : 0x2b2539);
    const Rgba border = rgb(held || hovered ? 0xbaa8ff : 0x524567);
    const float border_w = held ? 1.5f : 1.0f;
    const ImVec2 button_max(button_min.x + button_w, button_min.y + height);
    painter->AddRectFilled(button_min, button_max, to_im_u32(fill), 7.0f);
    painter->AddRect(button_min, button_max, to_im_u32(border), 7.0f, 0, border_w);
    paint_text(painter, ImVec2(button_min.x + (button_w - label.x) / 2, mid - label.y / 2), kCancelText, 14.0f,
               colours::kMainText);

    // Left of it: the spinner on its ring, then the text.
    const ImVec2 spin(origin.x + 8.0f, mid);
    painter->AddCircle(spin, 6.0f, to_im_u32(rgb(0x524567)), 24, 1.0f);
    // The arc turns once per second of `time`: at time 0.25 the start is π/2. fmod keeps the angle
    // within one turn, so a large time keeps float precision. The arc then covers 1.2π.
    const float start = static_cast<float>(std::fmod(time * 2.0 * kPi, 2.0 * kPi));
    painter->PathArcTo(spin, 6.0f, start, start + kPi * 1.2f, 16);
    painter->PathStroke(to_im_u32(colours::kAccent), 0, 2.0f);
    // The text starts after the spinner's 16-point slot and a 7-point gap, and is limited to 7
    // points before the button so the two never overlap.
    const float text_x = origin.x + 16.0f + 7.0f;
    const float text_h = measure_text(text, 14.0f).y;
    paint_text_cut(painter, ImVec2(text_x, mid - text_h / 2), text, 14.0f, colours::kSecondaryText,
                   button_min.x - 7.0f);
    ImGui::EndChild();
    return clicked;
}

// Point i lies at i/80 of `s` full turns, shifted back a quarter turn so point 0 is at the top.
// With s = 0.5, point 80 lands at the bottom. With s = 0, all 81 points coincide at the top. The
// radius 50 matches the ring drawn in sign_in_progress.
std::array<ImVec2, 81> progress_ring_points(ImVec2 centre, float s) {
    std::array<ImVec2, 81> points;
    for (int i = 0; i <= 80; ++i) {
        const float a = static_cast<float>(i) / 80.0f * 2.0f * kPi * s + 2.0f * kPi * -0.25f;
        points[static_cast<std::size_t>(i)] = ImVec2(centre.x + 50.0f * std::cos(a), centre.y + 50.0f * std::sin(a));
    }
    return points;
}

void sign_in_progress(std::uint64_t account_id, std::string_view name, float progress) {
    const float width = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
    const ImVec2 min = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(width, 132.0f));
    const ImVec2 max(min.x + width, min.y + 132.0f);
    ImDrawList* painter = ImGui::GetWindowDrawList();
    // The clip keeps the 64-point halo inside the reserved block when the content region is
    // narrower than 128 points.
    painter->PushClipRect(min, max, true);
    const ImVec2 c((min.x + max.x) / 2, (min.y + max.y) / 2);
    const float e = std::clamp(progress, 0.0f, 1.0f);
    // Smoothstep easing, so the ring starts and ends slowly: e = 0.5 gives s = 0.5, and e = 0.25
    // gives 0.15625.
    const float s = e * e * (3.0f - 2.0f * e);
    const struct {
        float radius;
        std::uint8_t alpha;
    } halo[] = {{49, 11}, {54, 9}, {59, 7}, {64, 5}};
    for (const auto& ring : halo) painter->AddCircleFilled(c, ring.radius, to_im_u32(rgb(0x875bcc).with_alpha(ring.alpha)), 64);
    painter->AddCircle(c, 50.0f, to_im_u32(colours::kInactiveBorder), 64, 1.0f);
    const auto points = progress_ring_points(c, s);
    painter->AddPolyline(points.data(), static_cast<int>(points.size()), to_im_u32(colours::kAccent), 0, 2.5f);
    paint_avatar(painter, c, account_id, name, 82.0f);
    // Tested on the raw value, so the badge shows only at 1 or above; a progress beyond 1 still
    // draws just a full ring because of the clamp.
    const bool done = progress >= 1.0f;
    if (done) {
        const ImVec2 badge(c.x + 32, c.y + 31);
        painter->AddCircleFilled(badge, 13.0f, to_im_u32(colours::kPanel), 24);
        painter->AddCircleFilled(badge, 10.0f, to_im_u32(colours::kPositive), 24);
        const ImVec2 tick[] = {{c.x + 28, c.y + 31}, {c.x + 31, c.y + 34}, {c.x + 37, c.y + 27}};
        painter->AddPolyline(tick, 3, to_im_u32(colours::kPanel), 0, 2.0f);
    }
    painter->PopClipRect();

    // The name and the label, centred under the ring.
    ImVec2 at = ImGui::GetCursorScreenPos();
    const ImVec2 name_size = measure_text(name, 26.0f);
    // The name is centred at its own width, but never wider than the card; a longer name is cut at
    // the card's right edge.
    const float name_w = std::min(name_size.x, width);
    ImGui::Dummy(ImVec2(width, name_size.y));
    paint_text_cut(ImGui::GetWindowDrawList(), ImVec2(min.x + (width - name_w) / 2, at.y), name, 26.0f,
                   colours::kMainText, min.x + (width + name_w) / 2);
    const char* label = done ? kSignedInText : kSigningInText;
    const ImVec2 label_size = measure_text(label, 17.0f);
    at = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(width, label_size.y));
    paint_text(ImGui::GetWindowDrawList(), ImVec2(min.x + (width - label_size.x) / 2, at.y), label, 17.0f,
               done ? colours::kPositive : colours::kSecondaryText);
}

void notice_icon(Rgba accent, bool error_style, std::string_view text, float wrap_width) {
    ImDrawList* painter = ImGui::GetWindowDrawList();
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const ImVec2 text_size = measure_text(text, 14.0f, wrap_width);
    // The row is at least 21 points high, the icon's height. The icon and the text are both
    // centred on the row, so one line sits level with the icon and a wrapped text keeps the icon
    // at its middle.
    const float row = std::max(21.0f, text_size.y);
    const ImVec2 ring(at.x + 8.5f, at.y + row / 2);
    painter->AddCircle(ring, 7.3f, to_im_u32(accent), 24, 1.2f);
    const char* letter = banner_style(error_style).letter;
    const ImVec2 letter_size = measure_text(letter, 11.5f);
    paint_text(painter, ImVec2(ring.x - letter_size.x / 2, ring.y - letter_size.y / 2), letter, 11.5f, accent);
    paint_text(painter, ImVec2(at.x + 17.0f + 7.0f, at.y + (row - text_size.y) / 2), text, 14.0f,
               colours::kMainText, wrap_width);
    // Reserves the icon slot, its 7-point gap and the text, so the caller's layout moves past the
    // row.
    ImGui::Dummy(ImVec2(17.0f + 7.0f + text_size.x, row));
}

bool notice_banner(std::string_view text, bool error_style) {
    const BannerStyle style = banner_style(error_style);
    text = shown_text(text);
    const float width = std::max(ImGui::GetContentRegionAvail().x, 0.0f);
    const ImVec2 min = ImGui::GetCursorScreenPos();
    const float inner_left = min.x + 10.0f, inner_right = min.x + width - 10.0f;
    const float close_w = 24.0f;
    // The room between the icon slot at the left inset and the close button with its gap at the
    // right inset. For a 400-point banner: 390 − 24 − 7 − 34 = 325. Never below 1.
    const float wrap = std::max(inner_right - close_w - 7.0f - (inner_left + 17.0f + 7.0f), 1.0f);
    // As tall as the largest of the icon, the wrapped text and the close button; the box adds 6
    // points above and below.
    const float row = std::max({21.0f, measure_text(text, 14.0f, wrap).y, close_w});
    const ImVec2 max(min.x + width, min.y + 6.0f + row + 6.0f);

    ImDrawList* painter = ImGui::GetWindowDrawList();
    // The box is painted before the items so they draw over it.
    painter->AddRectFilled(min, max, to_im_u32(style.fill), 8.0f);
    painter->AddRect(min, max, to_im_u32(style.border), 8.0f, 0, 1.0f);

    ImGui::BeginGroup();
    // The close button at the right end, centred on the row.
    const ImVec2 close_min(inner_right - close_w, min.y + 6.0f + (row - close_w) / 2);
    set_cursor_screen_pos(close_min);
    const bool clicked = ImGui::InvisibleButton("##close-notice", ImVec2(close_w, close_w));
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", kCloseNoticeTip);
    const ImVec2 cross = measure_text("×", 18.0f);
    paint_text(painter, ImVec2(close_min.x + (close_w - cross.x) / 2, close_min.y + (close_w - cross.y) / 2), "×",
               18.0f, colours::kSecondaryText);
    const float text_h = measure_text(text, 14.0f, wrap).y;
    // Offsets the icon row so it sits centred in the banner row, using the same 21-point minimum
    // that notice_icon applies.
    set_cursor_screen_pos(ImVec2(inner_left, min.y + 6.0f + (row - std::max(21.0f, text_h)) / 2));
    notice_icon(style.accent, error_style, text, wrap);
    ImGui::EndGroup();
    // Back to the top-left, and one dummy of the full box size, so the layout advances by the box
    // height wherever the group's items ended.
    set_cursor_screen_pos(min);
    ImGui::Dummy(ImVec2(width, max.y - min.y));
    return clicked;
}

}  // namespace quorin
