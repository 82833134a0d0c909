/*
 * Shows one text and a close button in a small decorated window of its own, with no session behind
 * it. show_start_notice runs that window with start_notice_options and a factory;
 * create_start_notice themes the toolkit context, when there is one, and builds a StartNotice.
 * Each frame StartNotice::update draws through draw_start_notice and closes the window once that
 * reports the click. draw_start_notice covers the whole display with one fixed window: the wrapped
 * text in a child above, and the right-aligned button below it.
 */
#include "ui/start_notice.h"

#include "design/fixed_window.h"
#include "design/cursor.h"
#include "design/theme.h"

#include <imgui.h>

#include <algorithm>

namespace quorin {

namespace {

constexpr float kPadding = 20.0f;
constexpr float kButtonHeight = 35.0f;

class StartNotice final : public AppOperations {
public:
    explicit StartNotice(std::string text) : text_(std::move(text)) {}
    void update(ImGuiContext*, WindowPort& window) override {
        if (draw_start_notice(text_)) window.close();
    }
    std::array<float, 4> clear_color() const override { return quorin::clear_color(); }

private:
    std::string text_;
};

}  // namespace

WindowOptions start_notice_options() {
    WindowOptions options = main_window_options();
    options.inner_size = WindowSize{480, 220};
    // The minimum equals the starting size, so the window cannot be shrunk below 480 x 220.
    options.min_inner_size = options.inner_size;
    options.decorations = true;
    return options;
}

bool draw_start_notice(std::string_view text) {
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    begin_fixed_window("##start-notice", ImVec2(0, 0), display, ImVec2(kPadding, kPadding),
                       ImGuiWindowFlags_NoDecoration);
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    // The text gets whatever height the button and one item spacing leave. It is kept at 1 or more
    // because a zero height would make the child fill the remaining space.
    const float text_height = std::max(avail.y - kButtonHeight - ImGui::GetStyle().ItemSpacing.y, 1.0f);
    ImGui::BeginChild("##text", ImVec2(avail.x, text_height));
    // Never a format string: the text may carry a folder's name.
    ImGui::PushStyleColor(ImGuiCol_Text, to_im_u32(colours::kMainText));
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
    ImGui::EndChild();

    ImGui::PushStyleColor(ImGuiCol_Button, to_im_u32(colours::kPrimaryFill));
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, to_im_u32(rgb(0xc9baff)));
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, to_im_u32(rgb(0xa996f0)));
    ImGui::PushStyleColor(ImGuiCol_Text, to_im_u32(colours::kPrimaryText));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 7.0f);
    bool clicked;
    {
        // The width is measured inside the same scope the button is drawn in, so both use the same
        // text settings.
        ButtonTextScope button_text;
        const float width = ImGui::CalcTextSize(kStartNoticeClose).x + 32.0f;
        // Right-aligns the button by moving the cursor over the space it leaves. When the button
        // is wider than the column, the cursor does not move back.
        set_cursor_pos_x(ImGui::GetCursorPosX() + std::max(avail.x - width, 0.0f));
        clicked = ImGui::Button(kStartNoticeClose, ImVec2(width, kButtonHeight));
    }
    ImGui::PopStyleVar();
    // Pops the four colours pushed above. The count must match the pushes.
    ImGui::PopStyleColor(4);
    ImGui::End();
    return clicked;
}

std::unique_ptr<AppOperations> create_start_notice(CreationContext& context, std::string text) {
    if (context.gui) apply_theme(context.gui);
    return std::make_unique<StartNotice>(std::move(text));
}

Status show_start_notice(const std::string& text) {
    // The lambda captures `text` by reference, which holds because run_window returns only after
    // the window is closed.
    return run_window(kMainApplicationName, start_notice_options(),
                      [&](CreationContext& context) { return create_start_notice(context, text); });
}

}  // namespace quorin
