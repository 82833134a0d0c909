/*
 * Turns the command-line arguments into Options, stopping at the first error. parse_options walks
 * the arguments left to right and each flag consumes its values. A flag given again overwrites its
 * earlier value. The channel list is split by parse_channel_list only after the loop, so the
 * default list and a given one pass the same checks. Every error from parse_options carries the
 * usage text after it.
 */
#include "options.h"

#include <charconv>

#include <quorin/text.h>

namespace devserver {
namespace {

const char* const usage =
    "Использование: quorin-devserver --port N [--tls CERT KEY] [--state FILE] "
    "[--channels \"общий,новости\"] [--ping-ms N] [--password-iterations N]";

// The reason goes first and the usage line follows on a new line.
quorin::Error usage_error(const std::string& why) {
    return quorin::Error{why + "\n" + usage};
}

template <class T>
bool parse_number(const std::string& text, T& out) {
    // from_chars must consume the whole text: "80x" stops at the x and fails, and a value too big
    // for T, such as "70000" for a 16-bit port, fails with out-of-range.
    if (text.empty()) return false;
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, out);
    return ec == std::errc() && ptr == end;
}

}  // namespace

quorin::Result<std::vector<std::string>> parse_channel_list(const std::string& list) {
    // The list is checked before it is split; ',' is one byte in UTF-8, so splitting at it never
    // cuts a character.
    if (!quorin::is_valid_utf8(list)) return quorin::Error{"Имена каналов должны быть в UTF-8."};
    std::vector<std::string> names;
    std::size_t start = 0;
    while (true) {
        std::size_t comma = list.find(',', start);
        std::string_view piece(list.data() + start,
                               (comma == std::string::npos ? list.size() : comma) - start);
        piece = quorin::trim_white_space(piece);
        // Any empty piece fails the whole list: "", "a," and "a, ,b" are all refused.
        if (piece.empty()) return quorin::Error{"Пустое имя канала в списке каналов."};
        names.emplace_back(piece);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return names;
}

quorin::Result<Options> parse_options(const std::vector<std::string>& args) {
    Options options;
    bool have_port = false;
    std::string channels = default_channels;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // True when `count` more arguments follow the flag; otherwise the flag falls to the final
        // branch as incomplete.
        auto need = [&](std::size_t count) { return i + count < args.size(); };
        if (arg == "--port" && need(1)) {
            if (!parse_number(args[++i], options.port)) return usage_error("Неверный номер порта.");
            have_port = true;
        } else if (arg == "--tls" && need(2)) {
            // The certificate and key paths are stored as given; they are not read here.
            options.tls = TlsFiles{args[i + 1], args[i + 2]};
            i += 2;
        } else if (arg == "--state" && need(1)) {
            options.state_path = args[++i];
            if (options.state_path->empty()) return usage_error("Пустой путь файла состояния.");
        } else if (arg == "--channels" && need(1)) {
            channels = args[++i];
        } else if (arg == "--ping-ms" && need(1)) {
            // Accepts 1 to 3600000 only.
            if (!parse_number(args[++i], options.ping_ms) || options.ping_ms == 0 ||
                options.ping_ms > 3600000)
                return usage_error("Неверный интервал пингов.");
        } else if (arg == "--password-iterations" && need(1)) {
            if (!parse_number(args[++i], options.password_iterations) ||
                options.password_iterations == 0 || options.password_iterations > 2000000000u)
                return usage_error("Неверное число раундов пароля.");
        } else {
            return usage_error("Неизвестный или неполный аргумент: " + arg);
        }
    }
    // The port is the one required flag; "--port 0" passes this check.
    if (!have_port) return usage_error("Не указан порт.");
    // Parsed once after the loop, so only the last --channels given counts.
    auto names = parse_channel_list(channels);
    if (!names) return usage_error(names.error().text);
    options.channels = std::move(*names);
    return options;
}

}  // namespace devserver
