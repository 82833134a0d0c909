// What the connection is doing: the "connecting" pill, the card shown right
// after signing in, and the closable notice banner. They keep no state and
// return what the user did.
#pragma once

#include "design/theme.h"

#include <imgui.h>

#include <array>
#include <cstdint>
#include <string_view>

namespace quorin {

// The pill: spinner, `text` cut to one line, and "Отмена" at the right end.
// True when "Отмена" was clicked in this frame. `time` drives the spinner.
bool status_pill(std::string_view text, double time);

// The card: halo, progress ring, avatar, the name and the progress label.
// `progress` runs from 0 to 1.
void sign_in_progress(std::uint64_t account_id, std::string_view name, float progress);

// The arc of the ring for an eased progress `s`: 81 points from the top, clockwise.
std::array<ImVec2, 81> progress_ring_points(ImVec2 centre, float s);

// The banner around one notice text (wrapped); true when its close button
// was clicked in this frame.
bool notice_banner(std::string_view text, bool error_style);

// The icon and the text inside the banner, the text wrapped at `wrap_width`.
void notice_icon(Rgba accent, bool error_style, std::string_view text, float wrap_width);

inline constexpr const char* kCancelText = "Отмена";
inline constexpr const char* kCloseNoticeTip = "Закрыть сообщение";
inline constexpr const char* kSigningInText = "Выполняется вход";
inline constexpr const char* kSignedInText = "Вход выполнен";

}  // namespace quorin
