// The small window in which a start that cannot go on says why: started
// from a desktop menu, nobody reads standard error. It needs no session,
// store or server: the theme, the text and a close button.
#pragma once

#include "platform/process_start.h"
#include "platform/window.h"

#include <memory>
#include <string>
#include <string_view>

namespace quorin {

inline constexpr const char* kStartNoticeClose = "Закрыть";

// The main window's title and icon in a small decorated window.
WindowOptions start_notice_options();

// The window's content over the whole display: `text` wrapped (scrolled
// when long) and "Закрыть" under it. True when "Закрыть" was clicked.
bool draw_start_notice(std::string_view text);

// The window's application object: closes the window on "Закрыть".
std::unique_ptr<AppOperations> create_start_notice(CreationContext& context, std::string text);

// Opens the window and waits until the user closes it; the window
// library's failure (no display to show it on) is the error.
Status show_start_notice(const std::string& text);

}  // namespace quorin
