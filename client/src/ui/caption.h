// The caption bar of the frameless window: the title, a drag area that moves
// the window and the caption buttons. The chat caption has the fox icon,
// double-click to maximise and three buttons; the sign-in caption only the
// close button.
#pragma once

#include "design/theme.h"
#include "ui/actions.h"
#include "platform/window.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <quorin/version.h>

#include <cstdint>
#include <optional>
#include <string>

namespace quorin {

struct ClientApp;
struct TrayState;

// Caption fill, caption text, button highlight, highlighted glyph.
struct CaptionColours {
    Rgba fill = rgb(0x3b3247);
    Rgba text = rgb(0xe5ddec);
    Rgba highlight = rgb(0x524460);
    Rgba highlighted_glyph = rgb(0xe5ddec);
};

inline constexpr float kCaptionHeight = 30.0f;
inline constexpr float kCaptionButtonWidth = 44.0f;
inline constexpr const char* kCaptionTitle = "Кворин Клиент v" QUORIN_CLIENT_VERSION;
inline constexpr const char* kCloseToTrayText = "Скрыть в трей";
inline constexpr const char* kCloseProgramText = "Закрыть программу";
inline constexpr const char* kMinimiseText = "Свернуть";

enum class CaptionGlyph : int { Maximise = 0, Restore = 1, Minimise = 2, Close = 4 };

// A 30-point top panel in the caption fill holding title_bar_contents.
// Both return what the user did with the caption in this frame:
// MinimiseWindow, ToggleMaximised, StartWindowDrag (a drag started on the
// drag area), CaptionClose.
Actions title_bar(const char* title, const CaptionColours& colours, const char* close_tooltip, bool chat,
                  bool maximised, ImTextureID icon);
Actions title_bar_contents(ImRect bar, const char* title, const CaptionColours& colours, const char* close_tooltip,
                           bool chat, bool maximised, ImTextureID icon);
// One button; true when clicked with the primary button. Its id is made from
// the tooltip under the glyph, so two buttons may share a tooltip.
bool caption_button(ImRect rect, CaptionGlyph glyph, const char* tooltip, const CaptionColours& colours);

// What a close does: "Скрыть в трей" while it hides the window to the tray
// icon, "Свернуть" while it would but no icon exists (the window is minimised
// instead), else "Закрыть программу".
const char* close_tooltip_for(const ClientApp& app, const WindowPort& window);

// The main window's caption metrics for the window hooks, set before it is drawn.
void set_main_caption_metrics(TrayState& tray, WindowPort& window, bool chat);

// The main window's caption for this frame; returns what the user did,
// which `apply_actions` does to the window: minimise, maximise or restore,
// a drag, or the close (hide or quit, as the tray says).
Actions draw_caption(const ClientApp& app, const WindowPort& window, bool chat);

}  // namespace quorin
