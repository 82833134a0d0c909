// A window of the toolkit used as a fixed pane of the frameless window: the
// caption, the screens under it, the side panels, the update bar. It lies
// where it is put, square and without a border, its padding its own.
#pragma once

#include "design/theme.h"

#include <imgui.h>

#include <optional>

namespace quorin {

// Begins the window `id` over `pos`..`pos + size`, filled with `fill` when
// given (else the theme's window fill), never moved by the user nor saved.
// Returns what ImGui::Begin returns; ImGui::End follows either way. The
// style set here covers the Begin only: the contents see the caller's.
bool begin_fixed_window(const char* id, ImVec2 pos, ImVec2 size, ImVec2 padding, ImGuiWindowFlags flags,
                        std::optional<Rgba> fill = std::nullopt);

}  // namespace quorin
