#include "ui/text_field.h"

#include "design/theme.h"

#include <quorin/text.h>

#include <imgui_internal.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>

namespace quorin {

namespace {

constexpr char32_t kPrivateFirst = 0xE000;
constexpr char32_t kPrivateLast = 0xF8FF;
constexpr char32_t kReplacement = 0xFFFD;

bool is_private(char32_t c) { return c >= kPrivateFirst && c <= kPrivateLast; }

// The next unit of `text` at `pos`: a character the toolkit holds (its code
// point), or one it cannot, a NUL or a byte that is not UTF-8 (nullopt);
// `pos` moves past it.
std::optional<char32_t> next_unit(std::string_view text, std::size_t& pos) {
    const std::size_t start = pos;
    const char32_t c = next_scalar(text, pos);
    const bool invalid = c == kReplacement && pos - start != 3;
    if (c == 0 || invalid) return std::nullopt;
    return c;
}

// Placeholders are picked from the top of the private-use area.
class PlaceholderPool {
public:
    explicit PlaceholderPool(std::string_view text) {
        std::size_t pos = 0;
        while (pos < text.size()) {
            if (std::optional<char32_t> c = next_unit(text, pos); c && is_private(*c)) taken_.push_back(*c);
        }
        std::sort(taken_.begin(), taken_.end());
    }

    std::optional<char32_t> take() {
        while (next_ >= kPrivateFirst) {
            const char32_t c = next_--;
            if (free(c)) return claim(c);
        }
        return std::nullopt;
    }

private:
    bool free(char32_t c) const {
        return !std::binary_search(taken_.begin(), taken_.end(), c) &&
               std::find(claimed_.begin(), claimed_.end(), c) == claimed_.end();
    }
    char32_t claim(char32_t c) {
        claimed_.push_back(c);
        return c;
    }

    std::vector<char32_t> taken_;  // private-use characters of the text itself
    std::vector<char32_t> claimed_;
    char32_t next_ = kPrivateLast;
};

bool needs_holding(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size())
        if (!next_unit(text, pos)) return true;
    return false;
}

// A held field's state lasts while the field is shown, so its placeholders
// keep their meaning for the toolkit's own copy of the text being edited.
struct HeldField {
    std::string source;  // the bound text `held` was made from or written back as
    HeldText held;
    std::string written;  // held.shown as last written back
    int used_frame = 0;
};

using FieldKey = std::pair<const ImGuiContext*, ImGuiID>;

std::map<FieldKey, HeldField>& held_fields() {
    static auto* fields = new std::map<FieldKey, HeldField>;  // never destroyed (see DESIGN.md)
    return *fields;
}

// Drops the fields of this context that were not shown in the last frames.
void forget_hidden_fields() {
    const ImGuiContext* context = ImGui::GetCurrentContext();
    const int frame = ImGui::GetFrameCount();
    const ImGuiID active = ImGui::GetActiveID();
    auto& fields = held_fields();
    for (auto it = fields.begin(); it != fields.end();) {
        const bool stale = it->first.first == context && it->first.second != active && frame - it->second.used_frame > 1;
        it = stale ? fields.erase(it) : std::next(it);
    }
}

// A text longer than its field's limit (only one put in from elsewhere: an
// older program's draft, a faulty server's message) is edited from its
// start: the field holds its first `max_chars` characters and the rest is
// kept aside byte for byte, put back after whatever the field holds. The
// toolkit measures and draws the whole line up to the cursor every frame, so
// a field never holding more than its limit keeps a keystroke cheap. While
// the field is edited the split stays where it was; once it is left, the
// next part of the text moves in behind what the user shortened.
struct FieldRest {
    std::string rest;
    int used_frame = 0;
};

std::map<FieldKey, FieldRest>& field_rests() {
    static auto* rests = new std::map<FieldKey, FieldRest>;  // never destroyed (see DESIGN.md)
    return *rests;
}

// Bytes of the first `count` units of `text` (all of it when shorter).
std::size_t bytes_of_first_units(std::string_view text, std::size_t count) {
    std::size_t pos = 0;
    for (std::size_t units = 0; units < count && pos < text.size(); ++units) (void)next_unit(text, pos);
    return pos;
}

// Where `text` splits into what its field holds and what is kept aside.
std::size_t field_part_end(std::string_view text, const FieldKey& key, std::size_t max_chars) {
    auto& rests = field_rests();
    auto found = rests.find(key);
    const bool editing = ImGui::GetActiveID() == key.second;
    if (found != rests.end() && editing) {
        const std::string& rest = found->second.rest;
        if (text.size() >= rest.size() && text.substr(text.size() - rest.size()) == rest) {
            found->second.used_frame = ImGui::GetFrameCount();
            return text.size() - rest.size();
        }
    }
    // Nothing to keep aside is by far the common case: no byte is longer than
    // a character.
    const std::size_t end = text.size() <= max_chars ? text.size() : bytes_of_first_units(text, max_chars);
    if (end == text.size()) {
        if (found != rests.end()) rests.erase(found);
        return end;
    }
    if (found == rests.end()) {
        if (rests.size() > 16) {
            const int frame = ImGui::GetFrameCount();
            for (auto it = rests.begin(); it != rests.end();)
                it = it->first.first == key.first && frame - it->second.used_frame > 1 ? rests.erase(it) : std::next(it);
        }
        found = rests.emplace(key, FieldRest{}).first;
    }
    if (found->second.rest != text.substr(end)) found->second.rest.assign(text.substr(end));
    found->second.used_frame = ImGui::GetFrameCount();
    return end;
}

struct CallbackState {
    std::string* buffer;
    const HeldText* held;
    const FieldOptions* options;
    ImGuiID id;
    // Characters in the field before this frame's edits, when the field was
    // already being edited (the toolkit counted them).
    std::optional<std::size_t> before;
};

// A placeholder in use would be read back as the character it stands for.
// U+FFFD is a character like any other, typed or pasted.
bool refused(ImWchar c, const HeldText* held) {
    if (!held) return false;
    return std::any_of(held->placeholders.begin(), held->placeholders.end(),
                       [&](const auto& entry) { return entry.first == c; });
}

// Characters of the field being edited, in the toolkit's own copy (a field's
// text is at most a few thousand characters: counting them is cheap).
std::optional<std::size_t> edited_length(ImGuiID id) {
    const ImGuiInputTextState* state = ImGui::GetInputTextState(id);
    if (!state) return std::nullopt;
    return static_cast<std::size_t>(ImTextCountCharsFromUtf8(state->TextA.Data, state->TextA.Data + state->TextLen));
}

// A full field takes no character (typed or pasted) unless it replaces a
// selection, so the text is not touched at all.
bool full(const CallbackState& field) {
    const ImGuiInputTextState* state = ImGui::GetInputTextState(field.id);
    if (!state) return false;
    const char* text = state->TextA.Data;
    const int selected = ImTextCountCharsFromUtf8(text + state->GetSelectionStart(), text + state->GetSelectionEnd());
    const int length = ImTextCountCharsFromUtf8(text, text + state->TextLen);
    return static_cast<std::size_t>(length - selected) >= field.options->max_chars;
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

// What an edit brought past the limit goes, at a character boundary: the
// text just typed or pasted ends at the cursor, so the end of the paste is
// cut and the rest of the field stays.
void cut_to_limit(ImGuiInputTextCallbackData* data, const CallbackState& field) {
    const std::size_t limit = field.options->max_chars;
    std::optional<std::size_t> counted = edited_length(field.id);
    const std::size_t chars =
        counted ? *counted : count_scalars(std::string_view(data->Buf, static_cast<std::size_t>(data->BufTextLen)));
    if (chars <= limit) return;
    // A longer text loaded from the store keeps every character it had.
    const std::size_t before = field.before ? *field.before : count_scalars(*field.buffer);
    const std::size_t keep = std::max(before, limit);
    if (chars <= keep) return;
    const int excess = bytes_of_last_scalars(data->Buf, data->CursorPos, chars - keep);
    data->DeleteChars(data->CursorPos - excess, excess);
}

int field_callback(ImGuiInputTextCallbackData* data) {
    auto* state = static_cast<CallbackState*>(data->UserData);
    if (data->EventFlag == ImGuiInputTextFlags_CallbackResize) {
        state->buffer->resize(static_cast<std::size_t>(data->BufTextLen));
        data->Buf = state->buffer->data();
        return 0;
    }
    if (data->EventFlag == ImGuiInputTextFlags_CallbackCharFilter &&
        (refused(data->EventChar, state->held) || full(*state)))
        return 1;
    if (data->EventFlag == ImGuiInputTextFlags_CallbackEdit && state->options->max_chars != kNoCharLimit)
        cut_to_limit(data, *state);
    const FieldOptions& options = *state->options;
    if (!options.callback || !(options.flags & data->EventFlag)) return 0;
    data->UserData = options.user_data;
    const int result = options.callback(data);
    data->UserData = state;
    return result;
}

// While a held field runs, what it copies goes out with its placeholders
// mapped back, so the clipboard never carries them.
struct ClipboardSwap {
    const char* (*get)(ImGuiContext*);
    void (*set)(ImGuiContext*, const char*);
    void* data;
    const HeldText* held;
};

// The backend's own functions run with their own user data in place.
const char* get_through(ImGuiContext* context) {
    ImGuiPlatformIO& platform = ImGui::GetPlatformIO();
    auto* swap = static_cast<ClipboardSwap*>(platform.Platform_ClipboardUserData);
    platform.Platform_ClipboardUserData = swap->data;
    const char* text = swap->get ? swap->get(context) : nullptr;
    platform.Platform_ClipboardUserData = swap;
    return text;
}

void set_released(ImGuiContext* context, const char* text) {
    ImGuiPlatformIO& platform = ImGui::GetPlatformIO();
    auto* swap = static_cast<ClipboardSwap*>(platform.Platform_ClipboardUserData);
    platform.Platform_ClipboardUserData = swap->data;
    if (swap->set) swap->set(context, release_text(text, *swap->held).c_str());
    platform.Platform_ClipboardUserData = swap;
}

}  // namespace

HeldText hold_text(std::string_view text) {
    HeldText out;
    out.shown.reserve(text.size());
    PlaceholderPool pool(text);
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t start = pos;
        if (next_unit(text, pos)) {
            out.shown.append(text.substr(start, pos - start));
            continue;
        }
        const std::string_view unit = text.substr(start, pos - start);
        auto known = std::find_if(out.placeholders.begin(), out.placeholders.end(),
                                  [&](const auto& entry) { return entry.second == unit; });
        char32_t placeholder = kReplacement;
        if (known != out.placeholders.end()) {
            placeholder = known->first;
        } else if (std::optional<char32_t> fresh = pool.take()) {
            placeholder = *fresh;
            out.placeholders.emplace_back(placeholder, std::string(unit));
        } else {
            out.complete = false;
        }
        append_utf8(out.shown, placeholder);
    }
    return out;
}

std::string release_text(std::string_view shown, const HeldText& held) {
    std::string out;
    out.reserve(shown.size() + held.placeholders.size());
    std::size_t pos = 0;
    while (pos < shown.size()) {
        const std::size_t start = pos;
        const char32_t c = next_scalar(shown, pos);
        auto found = is_private(c) ? std::find_if(held.placeholders.begin(), held.placeholders.end(),
                                                  [&](const auto& entry) { return entry.first == c; })
                                   : held.placeholders.end();
        if (found != held.placeholders.end())
            out += found->second;
        else
            out.append(shown.substr(start, pos - start));
    }
    return out;
}

static bool field_input(const char* id, std::string& text, const FieldOptions& options);

bool text_input(const char* id, std::string& text, const FieldOptions& options) {
    if (options.max_chars == kNoCharLimit) return field_input(id, text, options);
    const FieldKey key{ImGui::GetCurrentContext(), ImGui::GetID(id)};
    const std::size_t end = field_part_end(text, key, options.max_chars);
    if (end == text.size()) return field_input(id, text, options);
    std::string part = text.substr(0, end);
    const bool result = field_input(id, part, options);
    if (std::string_view(text).substr(0, end) != part) text = part + field_rests()[key].rest;
    return result;
}

static bool field_input(const char* id, std::string& text, const FieldOptions& options) {
    const ImGuiID field_id = ImGui::GetID(id);
    // The bound text has every edit as it is made. The toolkit's copy of a
    // field that just lost the focus would write its last text back over a
    // text emptied since (a sent draft, a closed window's query).
    if (ImGuiContext& g = *ImGui::GetCurrentContext(); g.InputTextDeactivatedState.ID == field_id)
        g.InputTextDeactivatedState.ID = 0;
    auto& fields = held_fields();
    if (fields.size() > 16) forget_hidden_fields();
    const FieldKey key{ImGui::GetCurrentContext(), field_id};
    auto found = fields.find(key);
    HeldField* field = nullptr;
    if (found != fields.end() && found->second.source == text) {
        field = &found->second;
    } else if (needs_holding(text)) {
        field = &fields[key];
        field->source = text;
        field->held = hold_text(text);
        field->written = field->held.shown;
    } else if (found != fields.end()) {
        fields.erase(found);
    }
    std::string& buffer = field ? field->held.shown : text;
    CallbackState state{&buffer, field ? &field->held : nullptr, &options, field_id, std::nullopt};
    if (ImGui::GetActiveID() == field_id) state.before = edited_length(field_id);
    ImGuiInputTextFlags flags =
        options.flags | ImGuiInputTextFlags_CallbackResize | ImGuiInputTextFlags_CallbackCharFilter;
    if (options.max_chars != kNoCharLimit) flags |= ImGuiInputTextFlags_CallbackEdit;
    // A text with more distinct characters to hold than there are
    // placeholders is shown but not edited.
    if (field && !field->held.complete) flags |= ImGuiInputTextFlags_ReadOnly;
    ImGuiPlatformIO& io = ImGui::GetPlatformIO();
    ClipboardSwap swap{io.Platform_GetClipboardTextFn, io.Platform_SetClipboardTextFn, io.Platform_ClipboardUserData,
                       field ? &field->held : nullptr};
    if (field) {
        io.Platform_GetClipboardTextFn = get_through;
        io.Platform_SetClipboardTextFn = set_released;
        io.Platform_ClipboardUserData = &swap;
    }
    // The string's buffer always ends in its terminating zero.
    const bool result =
        options.multiline
            ? ImGui::InputTextMultiline(id, buffer.data(), buffer.capacity() + 1, options.size, flags, field_callback,
                                        &state)
            : ImGui::InputTextWithHint(id, options.hint ? options.hint : "", buffer.data(), buffer.capacity() + 1,
                                       flags, field_callback, &state);
    if (field) {
        io.Platform_GetClipboardTextFn = swap.get;
        io.Platform_SetClipboardTextFn = swap.set;
        io.Platform_ClipboardUserData = swap.data;
        field->used_frame = ImGui::GetFrameCount();
        if (field->held.shown != field->written) {
            text = release_text(field->held.shown, field->held);
            field->source = text;
            field->written = field->held.shown;
        }
    }
    return result;
}

bool single_line_field(const char* id, std::string& text, const char* hint, std::size_t max_chars,
                       ImGuiInputTextFlags flags) {
    FieldOptions options;
    options.hint = hint;
    options.max_chars = max_chars;
    options.flags = flags;
    return text_input(id, text, options);
}

bool limited_text_field(const char* id, std::string& text, ImVec2 size, std::size_t max_scalars,
                        ImGuiInputTextFlags flags, ImGuiInputTextCallback filter) {
    FieldOptions options;
    options.multiline = true;
    options.size = size;
    options.max_chars = max_scalars;
    options.flags = flags;
    options.callback = filter;
    return text_input(id, text, options);
}

}  // namespace quorin
