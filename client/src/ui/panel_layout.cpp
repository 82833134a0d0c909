#include "ui/panel_layout.h"

#include <quorin/json.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quorin {
namespace {

constexpr std::size_t kMaxFileBytes = 64 * 1024;

std::optional<double> number_of(const JsonValue& value) {
    switch (value.kind) {
        case JsonKind::Unsigned: return static_cast<double>(value.unsigned_number);
        case JsonKind::Signed: return static_cast<double>(value.signed_number);
        case JsonKind::Float: return value.float_number;
        default: return std::nullopt;
    }
}

std::string width_text(float width) {
    if (!std::isfinite(width)) return "null";
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.1f", static_cast<double>(width));
    return buffer;
}

std::optional<std::string> read_bounded(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || text.size() + static_cast<std::size_t>(n) > kMaxFileBytes) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

// Temporary file beside the target, then a rename over it: a reader sees the
// old or the new layout, never a mix.
Status replace_file(const std::filesystem::path& target, std::string_view content) {
    std::error_code ec;
    std::filesystem::create_directories(target.parent_path(), ec);
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device device;
    std::uniform_int_distribution<int> pick(0, 61);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = ".tmp";
        for (int i = 0; i < 6; ++i) name += alphabet[pick(device)];
        auto temp = target.parent_path() / name;
        int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return Error{std::strerror(errno) + std::string(" at path \"") + temp.string() + "\""};
        }
        std::size_t done = 0;
        while (done < content.size()) {
            ssize_t n = ::write(fd, content.data() + done, content.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                int code = errno;
                ::close(fd);
                ::unlink(temp.c_str());
                return Error{std::strerror(code) + std::string(" at path \"") + temp.string() + "\""};
            }
            done += static_cast<std::size_t>(n);
        }
        ::close(fd);
        if (::rename(temp.c_str(), target.c_str()) != 0) {
            int code = errno;
            ::unlink(temp.c_str());
            return Error{std::strerror(code)};
        }
        return {};
    }
    return Error{"no free temporary name"};
}

}  // namespace

float round_width(float width) { return std::round(width); }

PanelLayout panel_layout_from_text(std::string_view text) {
    PanelLayout defaults;
    auto parsed = parse_json(text);
    if (!parsed) return defaults;
    const JsonValue& root = *parsed;
    if (!root.is_array() || root.items.size() != 4) return defaults;
    if (!root.items[0].is_bool() || !root.items[1].is_bool()) return defaults;
    auto channels = number_of(root.items[2]);
    auto members = number_of(root.items[3]);
    if (!channels || !members) return defaults;
    PanelLayout layout;
    layout.saved_channels_shown = layout.channels_shown = root.items[0].boolean;
    layout.saved_members_shown = layout.members_shown = root.items[1].boolean;
    layout.saved_channels_width = static_cast<float>(*channels);
    layout.saved_members_width = static_cast<float>(*members);
    // NaN cannot come from JSON; out-of-range values are clamped.
    layout.channels_width =
        std::clamp(layout.saved_channels_width, kChannelsWidthMin, kChannelsWidthMax);
    layout.members_width = std::clamp(layout.saved_members_width, kMembersWidthMin, kMembersWidthMax);
    return layout;
}

std::string panel_layout_text(bool channels_shown, bool members_shown, float channels_width,
                              float members_width) {
    std::string text = "[";
    text += channels_shown ? "true," : "false,";
    text += members_shown ? "true," : "false,";
    text += width_text(round_width(channels_width));
    text += ',';
    text += width_text(round_width(members_width));
    text += ']';
    return text;
}

bool panel_layout_changed(const PanelLayout& layout) {
    // Compared as the file would hold them; a NaN always counts as changed.
    return layout.channels_shown != layout.saved_channels_shown ||
           layout.members_shown != layout.saved_members_shown ||
           !(round_width(layout.channels_width) == layout.saved_channels_width) ||
           !(round_width(layout.members_width) == layout.saved_members_width);
}

void mark_panel_layout_saved(PanelLayout& layout) {
    layout.saved_channels_shown = layout.channels_shown;
    layout.saved_members_shown = layout.members_shown;
    layout.saved_channels_width = round_width(layout.channels_width);
    layout.saved_members_width = round_width(layout.members_width);
}

std::filesystem::path panel_layout_path(const std::filesystem::path& settings_dir) {
    return settings_dir / "panel-layout.json";
}

PanelLayout load_panel_layout(const std::filesystem::path& settings_dir) {
    auto text = read_bounded(panel_layout_path(settings_dir));
    if (!text) return PanelLayout{};
    return panel_layout_from_text(*text);
}

Status save_panel_layout(PanelLayout& layout, const std::filesystem::path& settings_dir) {
    if (!panel_layout_changed(layout)) return {};
    std::string text = panel_layout_text(layout.channels_shown, layout.members_shown,
                                         layout.channels_width, layout.members_width);
    if (auto written = replace_file(panel_layout_path(settings_dir), text); !written)
        return written.error();
    mark_panel_layout_saved(layout);
    return {};
}

}  // namespace quorin
