// The logout confirmation, shown as a modal while logout_dialog_open is set.
#pragma once

#include "ui/actions.h"
#include "ui/client_app.h"

namespace quorin {

inline constexpr const char* kLogoutFailedText = "Не удалось отключить автоматический вход.";

// The modal with its title, hint and buttons; neither Escape nor a click on
// the dimmed backdrop closes it. It waits while another modal is on screen.
Actions logout_dialog(const SignIn& sign_in);

// "Нет" and "Да, выйти".
Actions logout_dialog_buttons();

// "Да, выйти": forgets the remembered password, then signs out; a failed
// deletion keeps the user signed in and says so.
void confirm_logout(ClientApp& app, const CorePorts& ports);

}  // namespace quorin
