/*
 * Shows the logout question as a centred modal and carries out the answer. logout_dialog opens the
 * popup only when no other modal holds the screen. It draws the title, adds a line when a
 * remembered login will be lost, and shows the centred row from logout_dialog_buttons, whose
 * clicks come back as AnswerLogout actions. confirm_logout then works on the app state: it deletes
 * the remembered login first and signs out only when that worked.
 */
#include "ui/logout_dialog.h"

#include "design/cursor.h"
#include "design/theme.h"
#include "ui/apply_events.h"
#include "ui/client_state.h"
#include "ui/modal.h"
#include "ui/saved_login.h"

#include <imgui.h>

namespace quorin {

namespace {

constexpr const char* kModalId = "##logout";

// A button sized to its label plus frame padding and at least 35 high; the font is pushed only
// when one exists for the button size and popped under the same condition.
bool dialog_button(const char* label, Rgba fill, Rgba text) {
    ImGui::PushStyleColor(ImGuiCol_Button, to_im_u32(fill));
    ImGui::PushStyleColor(ImGuiCol_Text, to_im_u32(text));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 7.0f);
    ImFont* font = font_for_size(kButtonTextSize);
    if (font) ImGui::PushFont(font, kButtonTextSize);
    const float height = std::max(35.0f, ImGui::GetFrameHeight());
    const ImVec2 text_size = ImGui::CalcTextSize(label);
    bool clicked = ImGui::Button(label, ImVec2(text_size.x + 2 * ImGui::GetStyle().FramePadding.x, height));
    if (font) ImGui::PopFont();
    ImGui::PopStyleVar();
    ImGui::PopStyleColor(2);
    return clicked;
}

}  // namespace

Actions logout_dialog(const SignIn& sign_in) {
    Actions out;
    if (!open_modal_when_free(kModalId)) return out;
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    // Pinned to the display centre every frame, with the pivot at the window's middle.
    ImGui::SetNextWindowPos(ImVec2(display.x / 2, display.y / 2), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    if (ImGui::BeginPopupModal(kModalId, nullptr,
                               ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_AlwaysAutoResize |
                                   ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings)) {
        title_label("Выйти из аккаунта?", 22.0f);
        if (sign_in.remember_login)
            colored_label("При следующем входе потребуется пароль.", 15.0f, colours::kSecondaryText);
        // The buttons' row, centred.
        const float spacing = ImGui::GetStyle().ItemSpacing.x;
        ImFont* font = font_for_size(kButtonTextSize);
        const float pad = 2 * ImGui::GetStyle().FramePadding.x;
        // Measures a label the way dialog_button sizes it, so the computed row width matches the
        // buttons drawn.
        auto width = [&](const char* text) {
            return (font ? font->CalcTextSizeA(kButtonTextSize, FLT_MAX, 0, text) : ImGui::CalcTextSize(text)).x + pad;
        };
        const float row = width("Нет") + spacing + width("Да, выйти");
        const float avail = ImGui::GetContentRegionAvail().x;
        // The row is centred only when there is room; in a narrower popup it starts at the left.
        if (avail > row) set_cursor_pos_x(ImGui::GetCursorPosX() + (avail - row) / 2);
        out = logout_dialog_buttons();
        ImGui::EndPopup();
    }
    return out;
}

Actions logout_dialog_buttons() {
    Actions out;
    if (dialog_button("Нет", colours::kSecondaryFill, colours::kSecondaryButtonText))
        out.push_back(actions::AnswerLogout{false});
    ImGui::SameLine();
    if (dialog_button("Да, выйти", colours::kPrimaryFill, colours::kPrimaryText))
        out.push_back(actions::AnswerLogout{true});
    return out;
}

void confirm_logout(ClientApp& app, const CorePorts& ports) {
    if (app.connection_file) {
        // Without a connection file there is nothing to forget, and signing out goes ahead.
        if (Status forgotten = forget_remembered_login(*app.connection_file); !forgotten) {
            // On failure the dialog closes and the user stays signed in, with the status text
            // saying why.
            app.logout_dialog_open = false;
            app.link.status_text = kLogoutFailedText;
            return;
        }
    }
    sign_out(app);
    app.sign_in.remember_login = false;
    app.sign_in.auto_login_pending = false;
    app.sign_in.password.clear();
    app.link.status_text.reset();
    ports.repaint.request();
}

}  // namespace quorin
