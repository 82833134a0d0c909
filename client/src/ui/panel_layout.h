// The side-panel layout of the chat window and its file "panel-layout.json".
#pragma once

#include <quorin/result.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorin {

inline constexpr float kChannelsWidthMin = 175.0f;
inline constexpr float kChannelsWidthMax = 355.0f;
inline constexpr float kMembersWidthMin = 150.0f;
inline constexpr float kMembersWidthMax = 330.0f;

enum class Drawer { Channels = 0, Members = 1, None = 2 };

struct PanelRect {
    float left = 0, top = 0, right = 0, bottom = 0;
};

// A side panel's inner edge held by the pointer, from the press to the release.
struct EdgeDrag {
    Drawer side = Drawer::Channels;
    float grab_offset = 0;  // pointer x minus the edge's x at the press
};

struct PanelLayout {
    std::optional<PanelRect> members_rect;  // this frame only
    std::optional<PanelRect> central_rect;  // as last laid out; floating windows open over it
    // What the file holds (as last written or read).
    float saved_channels_width = 225.0f;
    bool saved_channels_shown = true;
    bool saved_members_shown = true;
    float saved_members_width = 210.0f;
    // The live layout.
    float channels_width = 225.0f;
    float members_width = 210.0f;
    bool channels_shown = true;
    bool members_shown = true;
    Drawer drawer = Drawer::None;
    std::optional<EdgeDrag> edge_drag;  // never saved
};

// The pointer as a side panel's edge sees it in one frame.
struct EdgePointer {
    float x = 0, y = 0;
    bool pressed = false;     // the primary button went down in this frame
    bool down = false;        // the primary button is held
    bool over_panel = false;  // the panel is the topmost window under the pointer
};

// Where a panel's inner edge can be grabbed: a strip just inside it (the
// right side of the channels panel, the left side of the members panel).
inline constexpr float kEdgeGrabWidth = 5.0f;
PanelRect inner_edge_strip(const PanelRect& panel, Drawer side);
bool over_inner_edge(const PanelRect& panel, Drawer side, const EdgePointer& pointer);

// One frame of a side panel's only resizing edge, its inner one: a press on
// its strip starts a drag, the edge then follows the pointer within
// min..max, and the release ends the drag. `panel` is the panel as it stands
// before this frame; returns its width for this frame.
float follow_inner_edge(std::optional<EdgeDrag>& drag, Drawer side, const PanelRect& panel,
                        const EdgePointer& pointer, float min_width, float max_width);

// The narrow window's drawer: `content` is the area left for content below
// the top bar, `frame_width` and `frame_height` what the drawer window adds
// around its contents (padding, title bar). Returns the drawer window's outer
// rectangle, which never leaves the room given to it, or none when that room
// is too low.
std::optional<PanelRect> drawer_rect(const PanelRect& content, Drawer side, float frame_width,
                                     float frame_height);

// Reads the layout from the text of the file; anything but the exact form
// gives the defaults.
PanelLayout panel_layout_from_text(std::string_view text);

// The exact text written: [true,true,225.0,210.0].
std::string panel_layout_text(bool channels_shown, bool members_shown, float channels_width,
                              float members_width);

// Halves away from zero, as the file wants.
float round_width(float width);

// True when the flags or the rounded widths differ from the saved copy.
bool panel_layout_changed(const PanelLayout& layout);

// Marks the current flags and rounded widths as saved.
void mark_panel_layout_saved(PanelLayout& layout);

// "panel-layout.json" in the settings folder.
std::filesystem::path panel_layout_path(const std::filesystem::path& settings_dir);

// Never fails: a missing, unreadable or malformed file gives the defaults.
PanelLayout load_panel_layout(const std::filesystem::path& settings_dir);

// Writes only when something changed; on success the saved copy follows.
// The error carries the reason shown after "Не удалось сохранить расположение панелей: ".
Status save_panel_layout(PanelLayout& layout, const std::filesystem::path& settings_dir);

// Below this window width (points) the side panels give way to a drawer.
inline constexpr float kNarrowWidth = 840.0f;

// The members panel's widest width for the content width left after the channels panel.
float members_width_max(float width_left);

// A narrow window has no edge to drag; a wide one no drawer.
void fit_layout_to_mode(PanelLayout& layout, bool narrow);

// The chat window's areas in one frame. `area` is the window below the
// caption; the top bar takes `top_bar_height` of it, the rest is content:
// the side panels the layout shows (none while narrow), the central panel
// between them, and where the update bar lies (over the members panel,
// else at the right edge of the central panel).
struct ChatGeometry {
    bool narrow = false;
    PanelRect top_bar;
    PanelRect content;
    std::optional<PanelRect> channels;
    std::optional<PanelRect> members;
    float members_max = kMembersWidthMax;  // for the channels width of this geometry
    PanelRect central;
    PanelRect update_bar;
};
ChatGeometry chat_geometry(const PanelLayout& layout, const PanelRect& area, float top_bar_height);

// What a click on a panel toggle does: in a narrow window it opens that
// side's drawer or closes it when it is open; otherwise it shows or hides
// that side's panel.
void toggle_panel(PanelLayout& layout, bool narrow, Drawer side);

// The toggle button of one side ("Каналы" or "Участники"), drawn in the top
// bar; true when clicked.
bool panel_toggle(const PanelLayout& layout, bool narrow, Drawer side, const char* label);

}  // namespace quorin
