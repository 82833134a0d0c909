// Where the chat window's floating windows (channel search, channel
// management, voice devices) open and what they never leave. The toolkit
// opens a new window at (60, 60), over the brand header and the channel
// list; these open centred over the central panel instead and are kept
// inside the main window below its caption. A popup menu of a button
// stands under its button.
#pragma once

#include <imgui.h>

namespace quorin {

struct FloatingPlace {
    ImVec2 centre;    // a window opens centred here
    ImVec2 min, max;  // and never leaves this rectangle
};

// Centred over the rectangle `over_min`..`over_max`, kept inside the
// `display` below the caption of `caption_height`.
FloatingPlace floating_place(ImVec2 display, float caption_height, ImVec2 over_min, ImVec2 over_max);

// Where a window of `size` at `at` goes to lie inside the place: moved the
// least, its top-left corner winning when it is larger than the place.
ImVec2 keep_inside(ImVec2 at, ImVec2 size, const FloatingPlace& place);

// Before the Begin of the window `name`: it opens centred over the place at
// the size of what it shows then (every time, whatever it showed when it
// closed and wherever the user left it), is never larger than the place
// (its own minimum width still counts, up to the place's width) and is
// moved back inside whenever it lies outside.
void place_floating_window(const char* name, const FloatingPlace& place, float min_width = 0.0f);

// Before BeginPopup(str_id), right after the button that opens it: the
// popup stands under the button, left edges aligned, in every frame, so it
// follows the button when a list scrolls under it (above the button when
// the display has no room below). Nothing while the popup is closed.
void place_popup_under_item(const char* str_id);

}  // namespace quorin
