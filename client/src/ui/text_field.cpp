#include "ui/text_field.h"

#include <quorin/text.h>

namespace quorin {

namespace {

struct FieldData {
    std::string* text;
    std::size_t max_scalars;
    ImGuiInputTextCallback filter;
};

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
        return field->filter ? field->filter(data) : 0;
    }
    if (data->EventFlag == ImGuiInputTextFlags_CallbackResize) {
        field->text->resize(static_cast<std::size_t>(data->BufTextLen));
        data->Buf = field->text->data();
    } else if (data->EventFlag == ImGuiInputTextFlags_CallbackEdit) {
        std::size_t scalars = count_scalars(std::string_view(data->Buf, static_cast<std::size_t>(data->BufTextLen)));
        if (scalars > field->max_scalars) {
            // The text just typed or pasted ends at the cursor: what is too much goes.
            int excess = bytes_of_last_scalars(data->Buf, data->CursorPos, scalars - field->max_scalars);
            data->DeleteChars(data->CursorPos - excess, excess);
        }
    }
    return 0;
}

}  // namespace

bool limited_text_field(const char* id, std::string& text, ImVec2 size, std::size_t max_scalars,
                        ImGuiInputTextFlags flags, ImGuiInputTextCallback filter) {
    FieldData data{&text, max_scalars, filter};
    return ImGui::InputTextMultiline(id, text.data(), text.capacity() + 1, size,
                                     flags | ImGuiInputTextFlags_CallbackResize | ImGuiInputTextFlags_CallbackEdit,
                                     field_callback, &data);
}

}  // namespace quorin
