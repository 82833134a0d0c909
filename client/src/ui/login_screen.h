// The login and registration screen shown while nobody is signed in: the fox
// pane, and beside it the brand line, heading, greeting, the form, the
// connection state and the notices; for a moment after signing in, the card.
#pragma once

#include "ui/actions.h"
#include "ui/client_app.h"

#include <imgui.h>

#include <cstdint>

namespace quorin {

inline constexpr const char* kLoginHeading = "Войти в мир Кворин";
inline constexpr const char* kRegisterHeading = "Создать аккаунт";
inline constexpr const char* kGreetingAgain = "Рады снова тебя видеть!";
inline constexpr const char* kGreetingFirst = "Приглашаю в новый мир!";
inline constexpr const char* kNickLabel = "Ник";
inline constexpr const char* kPasswordLabel = "Пароль";
inline constexpr const char* kNickHint = "Как тебя называть?";
inline constexpr const char* kPasswordHint = "От 8 символов";
inline constexpr const char* kRememberText = "Запомнить вход";
inline constexpr const char* kLoginButton = "Войти";
inline constexpr const char* kRegisterButton = "Создать аккаунт";
inline constexpr const char* kFirstTimeText = "Первый раз здесь?";
inline constexpr const char* kHaveAccountText = "Уже есть аккаунт?";
inline constexpr const char* kConnectingText = "Подключение…";
inline constexpr const char* kServerAwayText = "Сервер недоступен: ";
inline constexpr const char* kAutoReconnectText = "Подключаемся автоматически…";
inline constexpr const char* kRetryUpdateCheckText = "Повторить проверку обновлений";

// The retry link shows while nobody is signed in, no session runs, no check
// is under way and the last one failed.
bool retry_update_check_offered(const SessionLink& link, const UpdateState& update);

// The outage text for a kind (none: connection lost without a marker).
const char* outage_text(std::optional<OutageKind> kind);

// The screen's rectangles for a panel of the given size: the fox pane, the
// column (when nobody is signed in yet) or the card (right after signing in).
struct LoginLayout {
    float pane_right = 0;
    float column_width = 0;
    ImVec2 min, max;  // the column or the card
    bool card = false;
};
LoginLayout login_layout(const SessionLink& link, const SignIn& sign_in, ImVec2 panel_min, ImVec2 panel_max);

// One frame of the screen into the current full-window area; what the user
// did (the fields' new text too) comes back as actions. `breathing_fox` is
// the fox pane's player; `unix_now` times the outage, `now` its countdown and
// the animations, which ask `repaint` for their next frames. The area is
// filled with the screen's ground first unless `fill_ground` is false (the
// window's clear colour is the ground already).
Actions draw_login_screen(const ClientApp& app, FoxAnimation& breathing_fox, std::uint64_t unix_now,
                          Clock::time_point now, const Repainter& repaint, bool fill_ground = true);

}  // namespace quorin
