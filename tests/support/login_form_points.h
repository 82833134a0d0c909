// Where the sign-in form's widgets stand in the program's window, found by
// laying the screen out in the headless harness as the window lays it out
// (the caption above it), so that tests on the real program click widgets
// rather than numbers.
#pragma once

#include <imgui.h>

#include <optional>

namespace quorin::test {

struct LoginFormPoints {
    ImVec2 nick;       // the nickname field's centre
    ImVec2 nick_edge;  // inside the nickname field, clear of its text
    ImVec2 password;
    ImVec2 remember;   // the checkbox
    ImVec2 submit;
    ImVec2 mode_link;  // "Создать аккаунт"
};

// None, with a test failure, when the screen lacks one of them.
std::optional<LoginFormPoints> login_form_points(ImVec2 window_size);

}  // namespace quorin::test
