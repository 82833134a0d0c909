// A multi-line text field bound to a std::string, holding at most a given
// number of characters: typed or pasted text beyond it is dropped.
#pragma once

#include <imgui.h>

#include <cstddef>
#include <string>

namespace quorin {

// True when the text changed in this frame.
// `filter` gets the toolkit's character-filter calls when given.
bool limited_text_field(const char* id, std::string& text, ImVec2 size, std::size_t max_scalars,
                        ImGuiInputTextFlags flags = 0, ImGuiInputTextCallback filter = nullptr);

}  // namespace quorin
