// Names of the properties the client puts on its main window. Some only the
// process reads; "Quorin.Painted" and the instance name are X11 properties
// that other starts of the program look for.
#pragma once

#include <string_view>

namespace quorin {

// Set on the first frame the window has really drawn.
inline constexpr std::string_view kPaintedProperty = "Quorin.Painted";
// While set, a close hides the window to the tray instead of closing it.
inline constexpr std::string_view kTrayCloseProperty = "Quorin.TrayClose";
// The user asked to quit: a close now really closes.
inline constexpr std::string_view kQuitProperty = "Quorin.Quit";
// The tray icon exists, so a hidden window can be reached again.
inline constexpr std::string_view kTrayReadyProperty = "Quorin.TrayReady";
// The window was hidden to the tray (not just minimised).
inline constexpr std::string_view kHiddenToTrayProperty = "Quorin.HiddenToTray";
// Set while a user is signed in; read by nothing in the program, tests see a
// signed-in window by it.
inline constexpr std::string_view kSignedInProperty = "Quorin.SignedIn";
// The caption is drawn by the system (high contrast), not by the window.
inline constexpr std::string_view kSystemCaptionProperty = "Quorin.SystemCaption";
// The chat caption shows: its edges resize the window.
inline constexpr std::string_view kChatCaptionProperty = "Quorin.ChatCaption";
// The caption's close box in pixels: height << 16 | width.
inline constexpr std::string_view kCaptionCloseSizeProperty = "Quorin.CaptionCloseSize";
// A left press in the close box holds the mouse until its release.
inline constexpr std::string_view kCaptionPressProperty = "Quorin.CaptionPress";
// Marks the client's main window for another start.
inline constexpr std::string_view kSetupQuitProperty = "Quorin.Client.SetupQuit";
// The single-instance name: this prefix and 64 lower-case hex digits.
inline constexpr std::string_view kInstancePropertyPrefix = "Quorin.Client.";

}  // namespace quorin
