// Text fields bound to std::string, each with an optional limit in characters.
//
// Every character is kept as typed, pasted or received, byte for byte. A
// text holding what the toolkit's fields cannot (a NUL, a byte that is not
// UTF-8; from the server or the store) is edited through private-use
// placeholders that are mapped back on every change, so what the user did
// not touch stays byte for byte.
#pragma once

#include <imgui.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorin {

// A text as the toolkit can edit it: each unit it cannot hold (a NUL, a byte
// that is not UTF-8) stands as one placeholder.
struct HeldText {
    std::string shown;
    std::vector<std::pair<char32_t, std::string>> placeholders;  // placeholder, original bytes
    bool complete = true;  // false when the placeholders ran out (U+FFFD stands for the rest)
};

HeldText hold_text(std::string_view text);
// The original text back from an edited `shown`.
std::string release_text(std::string_view shown, const HeldText& held);

inline constexpr std::size_t kNoCharLimit = static_cast<std::size_t>(-1);

struct FieldOptions {
    const char* hint = nullptr;  // single-line fields only
    bool multiline = false;
    ImVec2 size{};
    // The most characters (not bytes) typing or pasting can bring the text
    // to: a character past it is refused, a paste is cut after its last
    // character that fits. A longer text put in from elsewhere (the store)
    // keeps every character: the field holds its first `max_chars`, the rest
    // stays after them as it was, and moves into the field once the field
    // is left with room in it.
    std::size_t max_chars = kNoCharLimit;
    ImGuiInputTextFlags flags = 0;
    // Gets the events of `flags` with `user_data` as its UserData.
    ImGuiInputTextCallback callback = nullptr;
    void* user_data = nullptr;
};

// Returns what the toolkit's field returns (a change, or Enter with
// ImGuiInputTextFlags_EnterReturnsTrue).
bool text_input(const char* id, std::string& text, const FieldOptions& options);

// The single-line field every form uses; its width is the toolkit's next
// item width. Returns what text_input returns.
bool single_line_field(const char* id, std::string& text, const char* hint, std::size_t max_chars,
                       ImGuiInputTextFlags flags = 0);

// A multi-line field. True when the text changed in this frame.
// `filter` gets the toolkit's character-filter calls when given.
bool limited_text_field(const char* id, std::string& text, ImVec2 size, std::size_t max_scalars,
                        ImGuiInputTextFlags flags = 0, ImGuiInputTextCallback filter = nullptr);

}  // namespace quorin
