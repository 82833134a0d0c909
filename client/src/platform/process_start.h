// The two process modes and the command-line vocabulary of the program.
// Parsing is pure: it takes the argument list and says what to do.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/window_geometry.h"

namespace quorin {

inline constexpr const char* kMainApplicationName = "Кворин";
inline constexpr const char* kApplyingApplicationName = "Обновление Кворин";

// What the window is created with; both windows start from the same values.
// Sizes and the position in points; the window scales them for the desktop.
struct WindowOptions {
    std::string title;
    WindowSize inner_size;
    WindowSize min_inner_size;
    bool resizable = false;
    bool decorations = false;
    std::optional<WindowPosition> outer_position;  // none: placed by the window manager
    std::span<const unsigned char> icon_png;       // decoded when the window opens
};

WindowOptions main_window_options();

// Apply mode as read from the command line.
struct ApplyArguments {
    std::uint32_t pid = 0;
    std::string client_path;
    bool in_tray = false;
    // The old window's rectangle, when exactly eight arguments carry a usable one.
    std::optional<WindowPosition> old_position;
    std::optional<WindowSize> old_size;
    bool operator==(const ApplyArguments&) const = default;
};

struct NormalStart {
    bool operator==(const NormalStart&) const = default;
};
// A malformed apply start: the process ends at once with exit code 0.
struct QuietExit {
    bool operator==(const QuietExit&) const = default;
};

using StartMode = std::variant<NormalStart, ApplyArguments, QuietExit>;

// args[0] is the program path.
StartMode choose_start_mode(const std::vector<std::string>& args);

// Unsigned 32-bit decimal: optional "+", one or more digits, nothing else.
std::optional<std::uint32_t> parse_process_id(std::string_view text);

// A 32-bit float in decimal notation (sign, digits, point, exponent, inf, nan).
std::optional<float> parse_f32(std::string_view text);

// The options window of the applier: the old rectangle when usable.
WindowOptions applying_window_options(const ApplyArguments& apply);

// The process's own arguments, read afresh from /proc/self/cmdline (bounded).
std::vector<std::string> process_arguments();

bool has_argument(const std::vector<std::string>& args, std::string_view text);
bool has_argument(std::string_view text);
bool has_start_in_tray_flag();
bool should_show_after_update();
bool has_start_in_tray_flag(const std::vector<std::string>& args);
bool should_show_after_update(const std::vector<std::string>& args);

}  // namespace quorin
