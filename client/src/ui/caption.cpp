/*
 * Draws the frameless window's caption with the toolkit: title_bar opens a full-width panel kept
 * above other windows, title_bar_contents lays out the drag area, the title and the buttons
 * counted from the right edge, and caption_button paints each glyph over an invisible button.
 * Clicks become Actions that callers carry out; nothing here moves or closes a window.
 * close_tooltip_for picks the close text from the tray state, and draw_caption puts these together
 * for the main window.
 */
#include "ui/caption.h"

#include "design/fixed_window.h"
#include "design/cursor.h"
#include "platform/frame_canvas.h"

#include "design/theme.h"
#include "platform/window_properties.h"
#include "portrait/fox_animation.h"
#include "tray/window_hooks.h"
#include "ui/client_app.h"

namespace quorin {

bool caption_button(ImRect rect, CaptionGlyph glyph, const char* tooltip, const CaptionColours& colours) {
    set_cursor_screen_pos(rect.Min);
    // The tooltip is one of the program's fixed texts.
    ImGui::PushID(static_cast<int>(glyph));
    bool clicked = ImGui::InvisibleButton(tooltip, rect.GetSize());
    ImGui::PopID();
    // Keyboard focus highlights a button just as hovering does.
    bool hot = ImGui::IsItemHovered() || ImGui::IsItemFocused();
    ImDrawList* painter = ImGui::GetWindowDrawList();
    if (hot) painter->AddRectFilled(rect.Min, rect.Max, to_im_u32(colours.highlight));
    const ImU32 ink = to_im_u32(hot ? colours.highlighted_glyph : colours.text);
    // Glyphs are drawn as point offsets from the button's centre: a 44 by 30 button at the origin
    // has its centre at (22, 15), so the minimise line runs from (17, 17.5) to (27, 17.5).
    const float cx = (rect.Min.x + rect.Max.x) / 2, cy = (rect.Min.y + rect.Max.y) / 2;
    constexpr float stroke = 1.2f;
    switch (glyph) {
    case CaptionGlyph::Minimise:
        painter->AddLine(ImVec2(cx - 5, cy + 2.5f), ImVec2(cx + 5, cy + 2.5f), ink, stroke);
        break;
    // Restore draws the top and right edges of a back square, then falls through to draw the front
    // square that Maximise uses.
    case CaptionGlyph::Restore: {
        const ImVec2 back[] = {ImVec2(cx - 3, cy - 6), ImVec2(cx + 6, cy - 6), ImVec2(cx + 6, cy + 3)};
        painter->AddPolyline(back, 3, ink, ImDrawFlags_None, stroke);
        [[fallthrough]];
    }
    case CaptionGlyph::Maximise:
        painter->AddRect(ImVec2(cx - 4.5f, cy - 4.5f), ImVec2(cx + 4.5f, cy + 4.5f), ink, 1.0f, 0, stroke);
        break;
    case CaptionGlyph::Close:
        painter->AddLine(ImVec2(cx - 4.4f, cy - 4.4f), ImVec2(cx + 4.4f, cy + 4.4f), ink, stroke);
        painter->AddLine(ImVec2(cx - 4.4f, cy + 4.4f), ImVec2(cx + 4.4f, cy - 4.4f), ink, stroke);
        break;
    }
    // The tooltip follows hover only, not focus.
    if (ImGui::IsItemHovered()) {
        ImGui::BeginTooltip();
        ImGui::TextUnformatted(tooltip);
        ImGui::EndTooltip();
    }
    return clicked;
}

Actions title_bar_contents(ImRect bar, const char* title, const CaptionColours& colours, const char* close_tooltip,
                           bool chat, bool maximised, ImTextureID icon) {
    Actions out;
    const float L = bar.Min.x, T = bar.Min.y, R = bar.Max.x, B = bar.Max.y, Y = (T + B) / 2;
    // Chat keeps room for three buttons, a lone close button for one, otherwise the whole bar
    // drags; an 800-point chat bar drags from 0 to 668.
    const float drag_right = chat ? R - 3 * kCaptionButtonWidth : close_tooltip ? R - kCaptionButtonWidth : R;
    // The drag area stays at least one point wide so the invisible button never gets a zero size
    // on a bar narrower than its buttons.
    const ImRect drag(ImVec2(L, T), ImVec2(std::max(drag_right, L + 1), B));
    set_cursor_screen_pos(drag.Min);
    ImGui::InvisibleButton("drag", drag.GetSize());
    // Being an else-if, a double-click that toggles maximise starts no drag in the same frame; a
    // drag is reported only while the left button is held and moving.
    if (chat && ImGui::IsItemHovered() && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left))
        out.push_back(actions::ToggleMaximised{});
    else if (ImGui::IsItemActive() && ImGui::IsMouseDragging(ImGuiMouseButton_Left))
        out.push_back(actions::StartWindowDrag{});

    ImDrawList* painter = ImGui::GetWindowDrawList();
    float title_x = L + 12;
    // The chat icon is 19 points wide, centred 15 points in, so the title starts 7 points after
    // its right edge at L + 31.5, even when no icon texture exists.
    if (chat) {
        if (icon) painter->AddImage(icon, ImVec2(L + 15 - 9.5f, Y - 9.5f), ImVec2(L + 15 + 9.5f, Y + 9.5f));
        title_x = L + 15 + 9.5f + 7;
    }
    // Without a 14-point font the current font and its size are used instead.
    ImFont* font = font_for_size(14.0f);
    if (!font) font = ImGui::GetFont();
    const float size = font_for_size(14.0f) ? 14.0f : ImGui::GetFontSize();
    const float text_height = font->CalcTextSizeA(size, FLT_MAX, 0.0f, title).y;
    // Clipped to the drag area so a long title never runs under the buttons.
    painter->PushClipRect(drag.Min, drag.Max, true);
    painter->AddText(font, size, ImVec2(title_x, Y - text_height / 2), to_im_u32(colours.text), title);
    painter->PopClipRect();

    // from_right counts from the right edge: on an 800-point bar, button 1 spans 756 to 800 and
    // button 3 spans 668 to 712.
    auto button_rect = [&](int from_right) {
        return ImRect(ImVec2(R - kCaptionButtonWidth * static_cast<float>(from_right), T),
                      ImVec2(R - kCaptionButtonWidth * static_cast<float>(from_right - 1), T + kCaptionHeight));
    };
    if (chat) {
        if (caption_button(button_rect(3), CaptionGlyph::Minimise, kMinimiseText, colours))
            out.push_back(actions::MinimiseWindow{});
        if (caption_button(button_rect(2), maximised ? CaptionGlyph::Restore : CaptionGlyph::Maximise,
                           maximised ? "Восстановить размер" : "Развернуть", colours))
            out.push_back(actions::ToggleMaximised{});
    }
    // A null close_tooltip means no close button, which also widens the drag area above.
    if (close_tooltip && caption_button(button_rect(1), CaptionGlyph::Close, close_tooltip, colours))
        out.push_back(actions::CaptionClose{});
    return out;
}

Actions title_bar(const char* title, const CaptionColours& colours, const char* close_tooltip, bool chat,
                  bool maximised, ImTextureID icon) {
    const float width = ImGui::GetIO().DisplaySize.x;
    // The toolkit's 32-point minimum window height would win over the bar's 30.
    ImGui::PushStyleVar(ImGuiStyleVar_WindowMinSize, ImVec2(1.0f, 1.0f));
    begin_fixed_window("##caption", ImVec2(0, 0), ImVec2(width, kCaptionHeight), ImVec2(0, 0),
                       ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoCollapse |
                           ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse |
                           ImGuiWindowFlags_NoBringToFrontOnFocus,
                       colours.fill);
    // The minimum size only needs to hold while the panel begins.
    ImGui::PopStyleVar();
    // Above whatever screen fills the window under it.
    ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
    // The panel starts at the origin, so the bar's rect matches it in screen points.
    Actions out = title_bar_contents(ImRect(ImVec2(0, 0), ImVec2(width, kCaptionHeight)), title, colours,
                                     close_tooltip, chat, maximised, icon);
    ImGui::End();
    return out;
}

const char* close_tooltip_for(const ClientApp& app, const WindowPort& window) {
    // When no tray close is wanted, the close quits; otherwise the tray-ready property on the
    // window picks between hiding and minimising.
    if (!tray_close_wanted(app.link, app.update)) return kCloseProgramText;
    return window.has_property(kTrayReadyProperty) ? kCloseToTrayText : kMinimiseText;
}

void set_main_caption_metrics(TrayState& tray, WindowPort& window, bool chat) {
    set_caption_metrics(tray, window, kCaptionButtonWidth, kCaptionHeight, ImGui::GetIO().DisplayFramebufferScale.x,
                        chat);
}

Actions draw_caption(const ClientApp& app, const WindowPort& window, bool chat) {
    // X11 has no system caption colours to follow: the normal set always.
    const CaptionColours colours;
    return title_bar(kCaptionTitle, colours, close_tooltip_for(app, window), chat, window.is_maximised(),
                     as_texture_id(fox_icon_texture()));
}

}  // namespace quorin
