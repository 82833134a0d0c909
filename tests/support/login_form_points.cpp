/*
 * Lays out the sign-in screen in the headless harness at the program's window size, and finds
 * where each form widget stands there. The screen is drawn as a borderless, unpadded window below
 * the caption. Each widget is looked up by its ID path under the login column, except the mode
 * link, which is found by its text. The rectangles are then turned into click points. If any
 * widget is missing, a test failure is recorded and no points are returned.
 */
#include "login_form_points.h"

#include "gui_harness.h"

#include "ui/caption.h"
#include "ui/client_app.h"
#include "ui/login_screen.h"

#include <gtest/gtest.h>

namespace quorin::test {

std::optional<LoginFormPoints> login_form_points(ImVec2 window_size) {
    GuiHarness gui(window_size);
    ClientApp app;
    // A fixed start time, passed both to the animation and to the screen, so the drawing does not
    // depend on the clock.
    const auto start = std::chrono::steady_clock::time_point{};
    FoxAnimation fox = make_fox_animation(FoxPicture::Large, false, kLargeFoxTexture, start);
    auto draw = [&] {
        ImGui::SetNextWindowPos(ImVec2(0, kCaptionHeight));
        ImGui::SetNextWindowSize(ImVec2(window_size.x, window_size.y - kCaptionHeight));
        ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
        ImGui::Begin("##screen", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
        // Popped right after Begin: the zero padding is taken when the window begins, so it
        // applies to this window only.
        ImGui::PopStyleVar();
        (void)draw_login_screen(app, fox, 1000, start, Repainter());
        ImGui::End();
    };
    gui.frame(draw);
    // Positions are read after the second frame, so they come from a window that already existed
    // in the frame before.
    gui.frame(draw);
    const std::string column = GuiHarness::child_name("##screen", "##login-column");
    auto rect = [&](const char* label) -> std::optional<Box> {
        const LaidOutItem* item = gui.item(GuiHarness::id({std::string_view(column), "login-form", label}));
        // ADD_FAILURE records the failure and carries on, so every missing widget is reported
        // before the function returns none.
        if (!item) ADD_FAILURE() << "no " << label << " on the sign-in screen:\n" << gui.text();
        return item ? std::optional<Box>(item->rect) : std::nullopt;
    };
    const auto nick = rect("##login-nick");
    const auto password = rect("##login-password");
    const auto remember = rect(kRememberText);
    const auto submit = rect(kLoginButton);
    // Found by its shown text rather than an ID path.
    const auto mode_link = gui.text_rect(kRegisterButton);
    if (!mode_link) ADD_FAILURE() << "no \"" << kRegisterButton << "\" on the sign-in screen";
    if (!nick || !password || !remember || !submit || !mode_link) return std::nullopt;
    LoginFormPoints points;
    points.nick = nick->centre();
    // Four pixels inside the left edge, at mid-height; for a field whose left edge is at 100, this
    // gives x 104.
    points.nick_edge = ImVec2(nick->left + 4, nick->centre().y);
    points.password = password->centre();
    // The box, not its label: the box is as high as the item.
    points.remember = ImVec2(remember->left + remember->height() / 2, remember->centre().y);
    points.submit = submit->centre();
    points.mode_link = mode_link->centre();
    return points;
}

}  // namespace quorin::test
