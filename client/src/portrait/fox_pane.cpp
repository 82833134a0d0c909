/*
 * Sizes the fox pane from the area it is given and paints the animation's current texture into a
 * square that rests on the pane's bottom edge, clipped to the pane.
 */
#include "portrait/fox_pane.h"

#include "platform/frame_canvas.h"

#include <imgui.h>

#include <algorithm>

namespace quorin {

FoxPaneLayout fox_pane_layout(const PaneRect& area) {
    const float w = area.right - area.left, h = area.bottom - area.top;
    // The pane is the narrowest of 57.5% of the width, the full height, and whatever leaves 292 to
    // its right, never below 0: for 800 by 400, min(460, 400, 508) = 400.
    const float pw = std::min({0.575f * w, h, std::max(w - 292.0f, 0.0f)});
    FoxPaneLayout layout;
    layout.pane = PaneRect{area.left, area.top, area.left + pw, area.bottom};
    const float s = std::min(pw, h);
    const float x = (area.left + area.left + pw) / 2 - s / 2;
    layout.picture = PaneRect{x, area.bottom - s, x + s, area.bottom};
    return layout;
}

PaneRect fox_pane(FoxAnimation& animation, const PaneRect& area, Clock::time_point now, const Repainter& repaint) {
    const FoxPaneLayout layout = fox_pane_layout(area);
    const PaneRect& s = layout.picture;
    const ImVec2 scale = ImGui::GetIO().DisplayFramebufferScale;
    // Sampling is fitted in framebuffer pixels, so a 200-point square at scale 2 asks for 400 by
    // 400.
    fit_fox_sampling(animation, (s.right - s.left) * scale.x, (s.bottom - s.top) * scale.y);
    if (auto texture = paint_fox_animation(animation, now, repaint)) {
        ImDrawList* painter = ImGui::GetWindowDrawList();
        const PaneRect& p = layout.pane;
        painter->PushClipRect(ImVec2(p.left, p.top), ImVec2(p.right, p.bottom), true);
        const TexturePoint uv1 = fox_texture_point(animation, 1, 1);
        painter->AddImage(as_texture_id(*texture), ImVec2(s.left, s.top), ImVec2(s.right, s.bottom), ImVec2(0, 0),
                          ImVec2(uv1.u, uv1.v));
        painter->PopClipRect();
    }
    return layout.pane;
}

}  // namespace quorin
