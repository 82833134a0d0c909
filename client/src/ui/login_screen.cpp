/*
 * Draws the signed-out screen each frame from a read-only ClientApp and hands every user act back
 * as Actions, so nothing here changes state. draw_login_screen fills the area, runs the fox pane
 * and asks login_layout where the column or the card goes. It then shows either the sign-in card
 * or a child column that login_pane fills: brand line, heading, greeting, login_form, and then the
 * connecting pill, the outage banner, or the status notice and retry link. Animations ask the
 * Repainter for their next frames rather than drawing on their own.
 */
#include "ui/login_screen.h"

#include "design/cursor.h"
#include "platform/frame_canvas.h"

#include "design/paint_text.h"
#include "design/theme.h"
#include "portrait/fox_pane.h"
#include "net/failure.h"
#include "ui/notices.h"
#include "ui/sidebar.h"
#include "ui/text_field.h"

#include <imgui_internal.h>

#include <algorithm>
#include <chrono>

namespace quorin {

namespace {

// The ground painted under the whole screen when draw_login_screen is asked to fill it.
constexpr Rgba kLoginPanel = colours::kScreenGround;
constexpr Rgba kHintColour = rgb(0x9391a0);

// A form field bound to `text`, as long as the user likes (the server
// judges it); the hint disappears while it has the focus.
bool login_field(const char* id, std::string& text, const char* hint, float width, ImGuiInputTextFlags flags) {
    // The hint is hidden while this field is the active item, checked by the same id the field is
    // created with, so a field being typed in shows no hint even when empty.
    const bool focused = ImGui::GetActiveID() == ImGui::GetID(id);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(11, 8));
    ImGui::PushStyleColor(ImGuiCol_TextDisabled, to_im_u32(kHintColour));
    ImGui::SetNextItemWidth(width);
    // kNoCharLimit leaves length checks to the server; the frame padding and hint colour pushed
    // above apply to this field only and are popped right after it.
    const bool changed = single_line_field(id, text, focused ? "" : hint, kNoCharLimit, flags);
    ImGui::PopStyleColor();
    ImGui::PopStyleVar();
    return changed;
}

// Nickname, password, checkbox, submit button and mode switch.
Actions login_form(bool enabled, const SignIn& sign_in, float width) {
    Actions out;
    ImGui::PushID("login-form");
    // While a session runs the whole form is greyed out; the enabled checks further down keep a
    // click or Enter from producing actions even so.
    ImGui::BeginDisabled(!enabled);
    // The fields edit copies: what they hold afterwards comes back as actions.
    colored_label(kNickLabel, 13.0f, colours::kSecondaryText);
    std::string name = sign_in.login_name;
    const bool name_changed = login_field("##login-nick", name, kNickHint, width, 0);
    colored_label(kPasswordLabel, 13.0f, colours::kSecondaryText);
    std::string password = sign_in.password;
    const bool password_changed =
        login_field("##login-password", password, kPasswordHint, width, ImGuiInputTextFlags_Password);
    // True in the frame the password field loses focus through Enter, so pressing Enter there
    // submits just like the button.
    const bool enter = ImGui::IsItemDeactivated() && ImGui::IsKeyPressed(ImGuiKey_Enter);
    if (name_changed) out.emplace_back(actions::EditLoginName{std::move(name)});
    if (password_changed) out.emplace_back(actions::EditPassword{std::move(password)});
    // Any edit also clears the status text, so an old refusal does not stay under new input.
    if (name_changed || password_changed) out.emplace_back(actions::ClearStatus{});
    add_space(4);
    bool remember = sign_in.remember_login;
    // The checkbox edits a local copy; its new value is reported as an action, not stored.
    if (ImGui::Checkbox(kRememberText, &remember)) out.emplace_back(actions::RememberLoginToggled{remember});

    ImGui::PushStyleColor(ImGuiCol_Button, to_im_u32(colours::kPrimaryFill));
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, to_im_u32(rgb(0xc9baff)));
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, to_im_u32(rgb(0xa996f0)));
    ImGui::PushStyleColor(ImGuiCol_Text, to_im_u32(colours::kPrimaryText));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, 7.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);
    bool clicked;
    {
        // The scope ends right after the button, so whatever it sets up applies to this button
        // alone.
        ButtonTextScope button_text;
        clicked = ImGui::Button(sign_in.register_mode ? kRegisterButton : kLoginButton, ImVec2(width, 39.0f));
    }
    // Pops the two style vars and four colours pushed above; the counts must match the pushes.
    ImGui::PopStyleVar(2);
    ImGui::PopStyleColor(4);
    if ((clicked || enter) && enabled) out.emplace_back(actions::SubmitLogin{});

    // The mode switch.
    colored_label(sign_in.register_mode ? kHaveAccountText : kFirstTimeText, 14.0f, colours::kSecondaryText);
    ImGui::SameLine();
    // The link names the other mode: in register mode it offers signing in, otherwise registering.
    LabelResponse link = colored_label(sign_in.register_mode ? kLoginButton : kRegisterButton, 14.0f, colours::kAccent);
    if (link.hovered && enabled) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    if (link.clicked && enabled) out.emplace_back(actions::SwitchLoginMode{});
    ImGui::EndDisabled();
    ImGui::PopID();
    return out;
}

// The retry link after a failed update check.
Actions show_retry_update_check(const ClientApp& app) {
    Actions out;
    if (!retry_update_check_offered(app.link, app.update)) return out;
    LabelResponse link = colored_label(kRetryUpdateCheckText, 14.0f, colours::kAccent);
    if (link.hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    if (link.clicked) out.push_back(actions::RetryUpdateCheck{});
    return out;
}

// Fills the column; fields are 6 points narrower than the column, the same content width
// draw_login_screen gives the child, so fields and notices line up.
Actions login_pane(float column_width, const ClientApp& app, std::uint64_t unix_now, Clock::time_point now,
                   const Repainter& repaint) {
    const float width = column_width - 6.0f;
    // The brand line.
    const ImVec2 brand = ImGui::GetCursorScreenPos();
    ImGui::Dummy(ImVec2(136, 36));
    ImDrawList* painter = ImGui::GetWindowDrawList();
    // The icon is drawn only when its texture exists; the 136×36 dummy reserves the brand space
    // either way.
    if (void* icon = fox_icon_texture())
        painter->AddImage(as_texture_id(icon), ImVec2(brand.x, brand.y + 5), ImVec2(brand.x + 32, brand.y + 37));
    const float brand_h = measure_text(kBrandName, 28.0f).y;
    // The name is centred on brand.y + 22: a line that measures 30 high starts at brand.y + 7.
    paint_text(painter, ImVec2(brand.x + 40, brand.y + 22 - brand_h / 2), kBrandName, 28.0f, colours::kMainText);
    add_space(4);
    title_label(app.sign_in.register_mode ? kRegisterHeading : kLoginHeading, 27.0f);
    colored_label(app.sign_in.first_start ? kGreetingFirst : kGreetingAgain, 15.0f, colours::kSecondaryText);
    add_space(5);
    Actions out = login_form(!app.link.session.has_value(), app.sign_in, width);

    const bool outage = app.sign_in.outage_retry_at.has_value();
    // The connecting pill shows only outside an outage; closing it reports CancelSignIn{true},
    // while the outage path below reports CancelSignIn{false}.
    if (!outage && app.link.session) {
        if (status_pill(kConnectingText, ImGui::GetTime())) out.emplace_back(actions::CancelSignIn{true});
        repaint.request_after(std::chrono::milliseconds(16));  // the spinner turns
    }
    add_space(2);
    if (outage) {
        const std::string duration =
            format_outage_duration(unix_now >= app.sign_in.outage_since ? unix_now - app.sign_in.outage_since : 0);
        bool closed;
        // Before the retry time the banner explains the outage; from then on a spinner pill with
        // the elapsed time shows the reconnect attempt.
        if (now < *app.sign_in.outage_retry_at) {
            closed = notice_banner(std::string(outage_text(app.sign_in.outage_kind)) + "\n" + kServerAwayText + duration +
                                       "\n" + kAutoReconnectText,
                                   true);
        } else {
            closed = status_pill(std::string(kConnectingText) + " · " + duration, ImGui::GetTime());
            repaint.request_after(std::chrono::milliseconds(16));
        }
        repaint.request_after(std::chrono::seconds(1));  // the time counts up
        if (closed) out.emplace_back(actions::CancelSignIn{false});
        // An outage returns here, so neither the status notice nor the retry link shows during it.
        return out;
    }
    // Closing the notice banner clears the status text through an action.
    if (app.link.status_text && notice_banner(*app.link.status_text, app.link.status_is_login_error))
        out.emplace_back(actions::ClearStatus{});
    append(out, show_retry_update_check(app));
    return out;
}

}  // namespace

bool retry_update_check_offered(const SessionLink& link, const UpdateState& update) {
    return !link.account_id && !link.session && !update.check_running && update.last_check_failed;
}

const char* outage_text(std::optional<OutageKind> kind) {
    if (!kind) return kOutageText.data();  // a literal: ends in NUL
    return *kind == OutageKind::Pause ? "Сервер временно остановлен. Скоро Кворин снова заработает."
                                      : "Обновляем сервер Кворин. Ты подключишься автоматически.";
}

LoginLayout login_layout(const SessionLink& link, const SignIn& sign_in, ImVec2 panel_min, ImVec2 panel_max) {
    const FoxPaneLayout fox = fox_pane_layout(PaneRect{panel_min.x, panel_min.y, panel_max.x, panel_max.y});
    LoginLayout layout;
    layout.pane_right = fox.pane.right;
    // Column width is the room right of the fox pane minus 42, at most 354; a panel ending at 1000
    // with the pane ending at 400 gives min(558, 354) = 354.
    const float w = std::min(panel_max.x - fox.pane.right - 42.0f, 354.0f);
    layout.column_width = w;
    // The card needs both an account id and a sign-in time; draw_login_screen relies on this when
    // it dereferences both.
    if (link.account_id && sign_in.signed_in_at) {
        // The card is centred in the space right of the pane and is 194 high; with the numbers
        // above cx = 700, so it spans 523 to 877.
        const float cx = (panel_max.x + fox.pane.right) / 2, cy = (panel_min.y + panel_max.y) / 2;
        layout.card = true;
        layout.min = ImVec2(cx - w / 2, cy - 97);
        layout.max = ImVec2(cx + w / 2, cy + 97);
        return layout;
    }
    // With the same numbers the column starts at (1000 − 19 + 400 + 5) / 2 − 177 = 516.
    const float left = (panel_max.x - 19.0f + fox.pane.right + 5.0f) / 2 - w / 2;
    // Top centres a 478-high block in the panel height less 7 and never goes above panel_min.y; a
    // 700-high panel gives (693 − 478) / 2 = 107.5, and the column still reaches down to 7 above
    // the bottom.
    const float top = panel_min.y + std::max(0.0f, (panel_max.y - 7.0f - panel_min.y - 478.0f) / 2);
    layout.min = ImVec2(left, top);
    layout.max = ImVec2(left + w, panel_max.y - 7.0f);
    return layout;
}

Actions draw_login_screen(const ClientApp& app, FoxAnimation& breathing_fox, std::uint64_t unix_now,
                          Clock::time_point now, const Repainter& repaint, bool fill_ground) {
    Actions out;
    // The whole area below whatever the caller drew above.
    const ImVec2 min = ImGui::GetCursorScreenPos();
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    // Negative available space counts as zero, so max never lies left of or above min.
    const ImVec2 max(min.x + std::max(avail.x, 0.0f), min.y + std::max(avail.y, 0.0f));
    if (fill_ground) ImGui::GetWindowDrawList()->AddRectFilled(min, max, to_im_u32(kLoginPanel));
    fox_pane(breathing_fox, PaneRect{min.x, min.y, max.x, max.y}, now, repaint);
    const LoginLayout layout = login_layout(app.link, app.sign_in, min, max);
    // Sizes are at least 1 because ImGui's BeginChild reads 0 as filling the remaining space and
    // negative values as offsets from the far edge.
    const ImVec2 size(std::max(layout.max.x - layout.min.x, 1.0f), std::max(layout.max.y - layout.min.y, 1.0f));
    set_cursor_screen_pos(layout.min);
    if (layout.card) {
        // Seconds since sign-in become a progress value that reaches 1 at 2.4 s; 1.2 s gives 0.5.
        const float seconds = std::chrono::duration<float>(now - *app.sign_in.signed_in_at).count();
        ImGui::BeginChild("##sign-in-card", size, false, ImGuiWindowFlags_NoScrollbar);
        sign_in_progress(*app.link.account_id, app.sign_in.login_name, std::min(seconds / 2.4f, 1.0f));
        ImGui::EndChild();
        // The card animates, so it requests a frame every 16 ms for as long as it is shown.
        repaint.request_after(std::chrono::milliseconds(16));
        return out;
    }
    // Everything in the column is as wide as its fields: notices too.
    ImGui::SetNextWindowContentSize(ImVec2(std::max(layout.column_width - 6.0f, 1.0f), 0.0f));
    ImGui::BeginChild("##login-column", size, false);
    append(out, login_pane(layout.column_width, app, unix_now, now, repaint));
    ImGui::EndChild();
    return out;
}

}  // namespace quorin
