#include "ui/text_field.h"

#include <quorin/text.h>

#include <imgui_internal.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

namespace quorin {

namespace {

struct FieldData {
    std::string* text;
    std::size_t max_scalars;
    ImGuiInputTextCallback filter;
    ImGuiID id;
    // Characters in the field before this frame's edits, when the field was
    // already being edited (the toolkit counted them).
    std::optional<std::size_t> before;
};

// The toolkit keeps the count of characters of the field being edited as it
// edits, so a long text is never counted again per keystroke.
std::optional<std::size_t> edited_length(ImGuiID id) {
    const ImGuiInputTextState* state = ImGui::GetInputTextState(id);
    if (!state) return std::nullopt;
    return static_cast<std::size_t>(state->CurLenW);
}

// Whole characters ending at byte `end` of `text`, counted back `count` times.
int bytes_of_last_scalars(const char* text, int end, std::size_t count) {
    int at = end;
    while (count > 0 && at > 0) {
        --at;
        // Continuation bytes belong to the character before them.
        if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) --count;
    }
    return end - at;
}

int field_callback(ImGuiInputTextCallbackData* data) {
    auto* field = static_cast<FieldData*>(data->UserData);
    if (data->EventFlag == ImGuiInputTextFlags_CallbackCharFilter) {
        // A full field takes no character (typed or pasted) unless it
        // replaces a selection, so the text is not touched at all.
        if (const ImGuiInputTextState* state = ImGui::GetInputTextState(field->id)) {
            const int selected = std::abs(state->Stb.select_end - state->Stb.select_start);
            if (static_cast<std::size_t>(state->CurLenW - selected) >= field->max_scalars) return 1;
        }
        return field->filter ? field->filter(data) : 0;
    }
    if (data->EventFlag == ImGuiInputTextFlags_CallbackResize) {
        field->text->resize(static_cast<std::size_t>(data->BufTextLen));
        data->Buf = field->text->data();
    } else if (data->EventFlag == ImGuiInputTextFlags_CallbackEdit) {
        std::optional<std::size_t> counted = edited_length(field->id);
        const std::size_t scalars =
            counted ? *counted : count_scalars(std::string_view(data->Buf, static_cast<std::size_t>(data->BufTextLen)));
        if (scalars > field->max_scalars) {
            // Only what this edit added goes: a longer text loaded from the
            // store keeps every character it had.
            const std::size_t before = field->before ? *field->before : count_scalars(*field->text);
            const std::size_t keep = std::max(before, field->max_scalars);
            if (scalars > keep) {
                // The text just typed or pasted ends at the cursor.
                int excess = bytes_of_last_scalars(data->Buf, data->CursorPos, scalars - keep);
                data->DeleteChars(data->CursorPos - excess, excess);
            }
        }
    }
    return 0;
}

}  // namespace

bool limited_text_field(const char* id, std::string& text, ImVec2 size, std::size_t max_scalars,
                        ImGuiInputTextFlags flags, ImGuiInputTextCallback filter) {
    const ImGuiID field_id = ImGui::GetID(id);
    FieldData data{&text, max_scalars, filter, field_id, std::nullopt};
    if (ImGui::GetActiveID() == field_id) data.before = edited_length(field_id);
    return ImGui::InputTextMultiline(id, text.data(), text.capacity() + 1, size,
                                     flags | ImGuiInputTextFlags_CallbackResize | ImGuiInputTextFlags_CallbackEdit,
                                     field_callback, &data);
}

}  // namespace quorin
