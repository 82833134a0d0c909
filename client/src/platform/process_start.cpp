/*
 * Reads the process's own command line and turns it into a start mode and window options.
 * process_arguments splits /proc/self/cmdline into a list. choose_start_mode picks a normal start,
 * the apply mode, or a quiet exit. The apply mode carries a pid, a client path, a tray flag and an
 * optional old window rectangle. The flag helpers search the same kind of list for single words.
 * applying_window_options starts from main_window_options, so the applier's window differs only
 * where a usable old rectangle was passed.
 */
#include "platform/process_start.h"

#include "platform/owned_fd.h"
#include "platform/window_icon.h"

#include <quorin/text.h>
#include <quorin/version.h>

#include <charconv>
#include <cmath>
#include <fcntl.h>
#include <unistd.h>

namespace quorin {

WindowOptions main_window_options() {
    WindowOptions options;
    options.title = std::string(kMainApplicationName) + " Клиент v" + std::string(kClientVersion);
    options.inner_size = {886, 510};
    options.min_inner_size = {480, 320};
    options.resizable = false;
    options.decorations = false;
    options.icon_png = embedded_window_icon();
    return options;
}

std::optional<std::uint32_t> parse_process_id(std::string_view text) {
    const auto value = parse_decimal(text, UINT32_MAX);
    if (!value) return std::nullopt;
    return static_cast<std::uint32_t>(*value);
}

std::optional<float> parse_f32(std::string_view text) {
    // from_chars takes no leading "+"; a second sign after it is still refused.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && (text.front() == '+' || text.front() == '-')) return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    float value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value,
                                     std::chars_format::general);
    // Trailing characters fail the whole text: "1.5x" gives nothing rather than 1.5.
    if (end != text.data() + text.size()) return std::nullopt;
    if (ec == std::errc::result_out_of_range) {
        // Too large for f32: reads as an infinity, too small as zero.
        bool negative = text.front() == '-';
        // The exponent's sign decides which way the value overflowed. "1e-50" is tiny and gives 0,
        // "-1e-50" gives -0, and "-1e50" gives negative infinity.
        auto e = text.find_first_of("eE");
        bool tiny = e != std::string_view::npos && text.substr(e + 1).starts_with('-');
        if (tiny) return negative ? -0.0f : 0.0f;
        return negative ? -INFINITY : INFINITY;
    }
    // Any other error, such as "abc" or ".", is a text that is not a number at all.
    if (ec != std::errc()) return std::nullopt;
    return value;
}

StartMode choose_start_mode(const std::vector<std::string>& args) {
    // Only an args[1] of exactly "--apply-update" selects apply mode; any other list, including an
    // empty one, is a normal start.
    if (args.size() < 2 || args[1] != "--apply-update") return NormalStart{};
    // Once apply mode is asked for, a missing or malformed pid or a missing client path ends the
    // process quietly instead of falling back to a normal start.
    if (args.size() < 3 || !is_valid_utf8(args[2])) return QuietExit{};
    auto pid = parse_process_id(args[2]);
    if (!pid) return QuietExit{};
    if (args.size() < 4) return QuietExit{};
    ApplyArguments apply;
    apply.pid = *pid;
    apply.client_path = args[3];
    // "--in-tray" is read only from the fifth argument. With eight arguments args[4] is the x
    // coordinate, so a tray start and a carried rectangle do not combine.
    apply.in_tray = args.size() >= 5 && args[4] == "--in-tray";
    if (args.size() == 8) {
        auto x = parse_f32(args[4]);
        auto y = parse_f32(args[5]);
        auto w = parse_f32(args[6]);
        auto h = parse_f32(args[7]);
        // The rectangle is kept only when all four values parse and are finite, and the size is at
        // least the main window's minimum of 480 by 320. For example, "800 600 400 300" is dropped
        // because 300 is below 320, and the applier then opens at the default size.
        if (x && y && w && h && std::isfinite(*x) && std::isfinite(*y) && std::isfinite(*w) &&
            std::isfinite(*h) && *w >= 480 && *h >= 320) {
            apply.old_position = WindowPosition{*x, *y};
            apply.old_size = WindowSize{*w, *h};
        }
    }
    return apply;
}

WindowOptions applying_window_options(const ApplyArguments& apply) {
    WindowOptions options = main_window_options();
    // Position and size are applied only together; the minimum size stays that of the main window.
    if (apply.old_position && apply.old_size) {
        options.outer_position = apply.old_position;
        options.inner_size = *apply.old_size;
    }
    return options;
}

std::vector<std::string> process_arguments() {
    std::vector<std::string> args;
    OwnedFd fd(::open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC));
    if (!fd) return args;
    // The kernel caps the argument area; 4 MiB is far above any real start.
    constexpr std::size_t kLimit = 4u << 20;
    std::string data;
    char buffer[4096];
    // The cap is checked before each read, so the data can exceed 4 MiB by at most one 4096-byte
    // buffer.
    while (data.size() < kLimit) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        // EINTR is retried; end of file or any other error stops reading and keeps what was read.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    fd.reset();
    std::size_t start = 0;
    // Each argument ends in a NUL, so the last terminator moves `start` to data.size() and adds no
    // empty trailing entry. An empty argument in the middle, as in "a\0\0b\0", still appears as
    // "". A text cut off by the cap keeps its unterminated tail as a last argument.
    while (start < data.size()) {
        std::size_t end = data.find('\0', start);
        if (end == std::string::npos) end = data.size();
        args.emplace_back(data, start, end - start);
        start = end + 1;
    }
    return args;
}

bool has_argument(const std::vector<std::string>& args, std::string_view text) {
    for (const auto& arg : args)
        if (arg == text) return true;
    return false;
}

// This overload and the other list-free helpers read /proc/self/cmdline again on every call.
bool has_argument(std::string_view text) { return has_argument(process_arguments(), text); }

bool has_start_in_tray_flag(const std::vector<std::string>& args) {
    return has_argument(args, "--start-in-tray");
}

bool should_show_after_update(const std::vector<std::string>& args) {
    return has_argument(args, "--updated-client") || has_argument(args, "--show-after-install");
}

bool has_start_in_tray_flag() { return has_start_in_tray_flag(process_arguments()); }
bool should_show_after_update() { return should_show_after_update(process_arguments()); }

}  // namespace quorin
