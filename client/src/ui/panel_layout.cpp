/*
 * Keeps the chat window's side-panel layout: reads and writes its small JSON file, sizes the
 * panels and the narrow-window drawer for each frame, and runs the edge drags and toggles.
 * PanelLayout holds a live copy and a saved copy of the flags and widths. Loading fills both
 * copies, the user's actions change only the live one, and save_panel_layout writes only when the
 * rounded live copy differs, then copies it over the saved one. chat_geometry turns the live
 * layout into rectangles every frame and clamps the widths again, so a stored width never
 * oversizes a panel.
 */
#include "ui/panel_layout.h"

#include "design/theme.h"
#include "platform/files.h"

#include <quorin/json.h>

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace quorin {
namespace {

// The bound for reading the file; the text panel_layout_text writes is a few dozen bytes.
constexpr std::size_t kMaxFileBytes = 64 * 1024;

// Any of the three JSON number kinds counts as a width, so 225 and 225.0 both load; any other kind
// gives none, and the whole file then falls back to the defaults.
std::optional<double> number_of(const JsonValue& value) {
    switch (value.kind) {
        case JsonKind::Unsigned: return static_cast<double>(value.unsigned_number);
        case JsonKind::Signed: return static_cast<double>(value.signed_number);
        case JsonKind::Float: return value.float_number;
        default: return std::nullopt;
    }
}

// A double beyond float's range becomes an infinity (a plain cast would be
// undefined); the width is clamped afterwards.
float to_width(double value) {
    if (std::isnan(value)) return static_cast<float>(value);
    if (value > static_cast<double>(std::numeric_limits<float>::max()))
        return std::numeric_limits<float>::infinity();
    if (value < -static_cast<double>(std::numeric_limits<float>::max()))
        return -std::numeric_limits<float>::infinity();
    return static_cast<float>(value);
}

// One decimal, so the rounded width 225 is written as "225.0". A non-finite width is written as
// null, which number_of rejects on the next load, giving the defaults.
std::string width_text(float width) {
    if (!std::isfinite(width)) return "null";
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.1f", static_cast<double>(width));
    return buffer;
}

}  // namespace

// std::round: 224.5 gives 225, and 224.4 gives 224.
float round_width(float width) { return std::round(width); }

PanelLayout panel_layout_from_text(std::string_view text) {
    // Every malformed case returns this. Its saved copy equals its live copy, so a layout left at
    // the defaults is never written back.
    PanelLayout defaults;
    auto parsed = parse_json(text);
    if (!parsed) return defaults;
    const JsonValue& root = *parsed;
    // The exact form: an array of exactly four items, two booleans followed by two numbers.
    if (!root.is_array() || root.items.size() != 4) return defaults;
    if (!root.items[0].is_bool() || !root.items[1].is_bool()) return defaults;
    auto channels = number_of(root.items[2]);
    auto members = number_of(root.items[3]);
    if (!channels || !members) return defaults;
    PanelLayout layout;
    layout.saved_channels_shown = layout.channels_shown = root.items[0].boolean;
    layout.saved_members_shown = layout.members_shown = root.items[1].boolean;
    // The saved widths keep the file's values unclamped while the live ones are clamped. A file
    // holding 1000 therefore loads a channels width of 355 and counts as changed, so the next save
    // writes 355.0.
    layout.saved_channels_width = to_width(*channels);
    layout.saved_members_width = to_width(*members);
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

// A live width of 224.6 rounds to 225 and matches a saved 225, so a drag that ends within half a
// point of the saved width writes nothing.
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
    // Stores the rounded widths, the values the file now holds, so the comparison in
    // panel_layout_changed stays exact.
    layout.saved_channels_width = round_width(layout.channels_width);
    layout.saved_members_width = round_width(layout.members_width);
}

std::filesystem::path panel_layout_path(const std::filesystem::path& settings_dir) {
    return settings_dir / "panel-layout.json";
}

PanelLayout load_panel_layout(const std::filesystem::path& settings_dir) {
    // Any read failure gives the defaults; the content itself is checked only by
    // panel_layout_from_text.
    auto text = read_file_bounded(panel_layout_path(settings_dir), kMaxFileBytes, SymbolicLinks::follow);
    if (!text) return PanelLayout{};
    return panel_layout_from_text(*text);
}

Status save_panel_layout(PanelLayout& layout, const std::filesystem::path& settings_dir) {
    if (!panel_layout_changed(layout)) return {};
    std::string text = panel_layout_text(layout.channels_shown, layout.members_shown,
                                         layout.channels_width, layout.members_width);
    // On a failed write the saved copy stays as it was, so the layout still counts as changed and
    // the next save tries again.
    if (auto written = replace_file(panel_layout_path(settings_dir), text, FlushToDisk::no); !written)
        return written.error();
    mark_panel_layout_saved(layout);
    return {};
}

// The members panel is grabbed at its left edge and every other side at its right edge, in a
// 5-point strip just inside the panel.
PanelRect inner_edge_strip(const PanelRect& panel, Drawer side) {
    if (side == Drawer::Members)
        return PanelRect{panel.left, panel.top, panel.left + kEdgeGrabWidth, panel.bottom};
    return PanelRect{panel.right - kEdgeGrabWidth, panel.top, panel.right, panel.bottom};
}

bool over_inner_edge(const PanelRect& panel, Drawer side, const EdgePointer& pointer) {
    const PanelRect strip = inner_edge_strip(panel, side);
    // Half-open bounds; over_panel must hold too, so a window lying on top of the strip blocks the
    // grab.
    return pointer.over_panel && pointer.x >= strip.left && pointer.x < strip.right && pointer.y >= strip.top &&
           pointer.y < strip.bottom;
}

float follow_inner_edge(std::optional<EdgeDrag>& drag, Drawer side, const PanelRect& panel,
                        const EdgePointer& pointer, float min_width, float max_width) {
    const bool channels = side != Drawer::Members;
    const float edge = channels ? panel.right : panel.left;
    float width = panel.right - panel.left;
    // A release ends any drag, whichever side held it. A drag starts only in the press frame, over
    // the strip, and only while no drag exists, so one edge is held at a time.
    if (!pointer.down) {
        drag.reset();
    } else if (pointer.pressed && !drag && over_inner_edge(panel, side, pointer)) {
        // Records where in the strip the press landed. Pressing at x 222 on a right edge at 225
        // stores −3; a later pointer at 262 puts the edge at 265.
        drag = EdgeDrag{side, pointer.x - edge};
    } else if (drag && drag->side == side) {
        // The edge keeps the offset at which it was grabbed.
        const float moved_edge = pointer.x - drag->grab_offset;
        width = channels ? moved_edge - panel.left : panel.right - moved_edge;
    }
    // With no drag on this side, the panel's current width comes back clamped. A max below min,
    // when too little room is left, yields min.
    return std::clamp(width, min_width, std::max(min_width, max_width));
}

std::optional<PanelRect> drawer_rect(const PanelRect& content, Drawer side, float frame_width,
                                     float frame_height) {
    // Inset 4 points on each side and 86 more at the bottom. Example: content (0,50)–(600,750)
    // gives room (4,54)–(596,660). The inner size is clamp(574,120,285) = 285 by clamp(562,40,560)
    // = 560. With a 16×40 frame, the channels drawer is (4,54)–(305,654).
    const float top = content.top + 4, bottom = content.bottom - 4 - 86;
    const float left = content.left + 4, right = content.right - 4;
    if (bottom - top < 72) return std::nullopt;
    const float inner_width = std::clamp(right - left - 18, 120.0f, 285.0f);
    const float inner_height = std::clamp(bottom - top - 44, 40.0f, 560.0f);
    // The fixed content size plus the window's own frame, cut to the room.
    const float width = std::min(inner_width + frame_width, right - left);
    const float height = std::min(inner_height + frame_height, bottom - top);
    if (side == Drawer::Members) return PanelRect{right - width, top, right, top + height};
    return PanelRect{left, top, left + width, top + height};
}

namespace {

// In a narrow window, "selected" means that side's drawer is open; in a wide one, it means the
// panel is shown.
bool panel_selected(const PanelLayout& layout, bool narrow, Drawer side) {
    if (narrow) return layout.drawer == side;
    return side == Drawer::Channels ? layout.channels_shown : layout.members_shown;
}

}  // namespace

// In a wide window, a side of None changes nothing.
void toggle_panel(PanelLayout& layout, bool narrow, Drawer side) {
    if (narrow) {
        layout.drawer = layout.drawer == side ? Drawer::None : side;
    } else if (side == Drawer::Channels) {
        layout.channels_shown = !layout.channels_shown;
    } else if (side == Drawer::Members) {
        layout.members_shown = !layout.members_shown;
    }
}

bool panel_toggle(const PanelLayout& layout, bool narrow, Drawer side, const char* label) {
    bool selected = panel_selected(layout, narrow, side);
    ImGui::PushID(static_cast<int>(side));
    // A selected toggle keeps its frame in the inactive look, under the
    // pointer and while pressed too.
    if (selected) {
        const ImVec4 inactive = ImGui::GetStyleColorVec4(ImGuiCol_FrameBg);
        // The inactive frame colour replaces all three header colours; the PopStyleColor(3) below
        // must match this count.
        for (ImGuiCol part : {ImGuiCol_Header, ImGuiCol_HeaderHovered, ImGuiCol_HeaderActive})
            ImGui::PushStyleColor(part, inactive);
    }
    // The button text style: 15 points, in a frame of the interactive height.
    ButtonTextScope button_text;
    ImVec2 size = ImGui::CalcTextSize(label);
    size.x += 2 * ImGui::GetStyle().FramePadding.x;
    size.y = ImGui::GetFrameHeight();
    // The label in the middle of its block, and the block no wider than the
    // toggle: a selectable reaches into the item spacing by default, which
    // runs two selected neighbours together and out of the bar's margins.
    ImGui::PushStyleVar(ImGuiStyleVar_SelectableTextAlign, ImVec2(0.5f, 0.5f));
    const bool clicked = ImGui::Selectable(label, selected, ImGuiSelectableFlags_NoPadWithHalfSpacing, size);
    ImGui::PopStyleVar();
    if (selected) {
        const ImGuiStyle& style = ImGui::GetStyle();
        // The selected look adds a border drawn with the frame's rounding and border size.
        ImGui::GetWindowDrawList()->AddRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax(),
                                            ImGui::GetColorU32(ImGuiCol_Border), style.FrameRounding, 0,
                                            style.FrameBorderSize);
        ImGui::PopStyleColor(3);
    }
    ImGui::PopID();
    return clicked;
}

// Leaves 324 points of the remaining width for the central panel, within the members range: 800
// left gives 476, clamped to 330; 400 left gives 76, raised to 150.
float members_width_max(float width_left) {
    return std::clamp(width_left - 324.0f, kMembersWidthMin, kMembersWidthMax);
}

void fit_layout_to_mode(PanelLayout& layout, bool narrow) {
    if (narrow)
        layout.edge_drag.reset();
    else
        layout.drawer = Drawer::None;
}

ChatGeometry chat_geometry(const PanelLayout& layout, const PanelRect& area, float top_bar_height) {
    ChatGeometry geometry;
    geometry.narrow = area.right - area.left < kNarrowWidth;
    const float content_top = area.top + top_bar_height;
    geometry.top_bar = PanelRect{area.left, area.top, area.right, content_top};
    // A window lower than the top bar leaves the panels no height, not a negative one.
    const float bottom = std::max(area.bottom, content_top);
    geometry.content = PanelRect{area.left, content_top, area.right, bottom};
    float left = area.left, right = area.right;
    // The channels panel is placed first, and the members maximum follows from what it leaves, so
    // a wider channels panel lowers how wide the members panel can be.
    if (!geometry.narrow && layout.channels_shown) {
        const float width = std::clamp(layout.channels_width, kChannelsWidthMin, kChannelsWidthMax);
        geometry.channels = PanelRect{left, content_top, left + width, bottom};
        left += width;
    }
    geometry.members_max = members_width_max(right - left);
    if (!geometry.narrow && layout.members_shown) {
        // Clamped here as well, so a stored width beyond the current maximum shrinks the panel
        // without changing the layout.
        const float width = std::clamp(layout.members_width, kMembersWidthMin, geometry.members_max);
        geometry.members = PanelRect{right - width, content_top, right, bottom};
        right -= width;
    }
    geometry.central = PanelRect{left, content_top, right, bottom};
    // Without a members panel, the update bar takes the rightmost 286 points of the central panel,
    // or all of it when it is narrower.
    geometry.update_bar = geometry.members.value_or(PanelRect{std::max(left, right - 286.0f), content_top, right, bottom});
    return geometry;
}

}  // namespace quorin
