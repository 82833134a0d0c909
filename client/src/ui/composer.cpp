#include "ui/composer.h"

#include "client_chat/edit_conflict.h"
#include "design/one_line.h"
#include "design/theme.h"
#include "ui/text_field.h"

#include <quorin/text.h>

#include <imgui_internal.h>

#include <algorithm>

namespace quorin {

namespace {

constexpr float kScrollAreaHeight = 56.0f;
constexpr float kReplyPreviewSize = 13.0f;

bool enter_pressed(bool repeat) {
    return ImGui::IsKeyPressed(ImGuiKey_Enter, repeat) || ImGui::IsKeyPressed(ImGuiKey_KeypadEnter, repeat);
}

bool enter_down() { return ImGui::IsKeyDown(ImGuiKey_Enter) || ImGui::IsKeyDown(ImGuiKey_KeypadEnter); }

// A line break comes only from Shift+Enter (a paste keeps its own breaks).
int composer_filter(ImGuiInputTextCallbackData* data) {
    if (data->EventFlag == ImGuiInputTextFlags_CallbackCharFilter && data->EventChar == '\n') {
        const ImGuiIO& io = ImGui::GetIO();
        if (enter_down() && (!io.KeyShift || io.KeyCtrl || io.KeyAlt || io.KeySuper)) return 1;
    }
    return 0;
}

}  // namespace

std::string composer_hint(const std::vector<TextChannel>& channels, std::uint64_t channel) {
    auto found = std::find_if(channels.begin(), channels.end(), [&](const TextChannel& c) { return c.id == channel; });
    return "Сообщение в #" + (found == channels.end() ? std::string("…") : found->name);
}

ComposerResponse composer(std::uint64_t channel, std::string_view hint, std::string& draft, bool take_focus) {
    ComposerResponse response;
    const float width = ImGui::GetContentRegionAvail().x;
    ImGui::PushID(static_cast<int>(static_cast<std::uint32_t>(channel >> 32)));
    ImGui::PushID(static_cast<int>(static_cast<std::uint32_t>(channel)));
    ImGui::PushStyleColor(ImGuiCol_ChildBg, to_im_vec4(colours::kField));
    ImGui::PushStyleColor(ImGuiCol_Border, to_im_vec4(colours::kInactiveBorder));
    ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, 3.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_ChildBorderSize, 1.0f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::BeginChild("compose-scroll", ImVec2(width, kScrollAreaHeight), true,
                      ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
    // The padding is the child's alone: the tooltip begun inside it keeps
    // the theme's.
    ImGui::PopStyleVar();
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(10, 8));
    ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0.0f);
    ImGui::PushStyleColor(ImGuiCol_FrameBg, ImVec4(0, 0, 0, 0));
    if (take_focus) ImGui::SetKeyboardFocusHere();
    const float rows = std::max(kScrollAreaHeight, ImGui::GetTextLineHeight() * 2 + 16.0f);
    const ImVec2 field_at = ImGui::GetCursorScreenPos();
    // A sent draft is emptied outside the field; the focused field would
    // otherwise keep showing (and later write back) its own copy.
    if (ImGuiInputTextState* state = ImGui::GetInputTextState(ImGui::GetID("##composer"));
        state && draft.empty() && state->TextLen > 0)
        state->ClearText();
    // Ctrl+Enter would end the editing; with this flag it offers a line
    // break instead, which the filter then drops.
    const ImGuiInputTextFlags ctrl = ImGui::GetIO().KeyCtrl ? ImGuiInputTextFlags_CtrlEnterForNewLine : 0;
    response.changed = limited_text_field("##composer", draft, ImVec2(width, rows), kDraftLimit,
                                          ImGuiInputTextFlags_CallbackCharFilter | ctrl, composer_filter);
    const bool active = ImGui::IsItemActive();
    if (ImGui::IsItemHovered()) {
        // Above the field, not at the pointer: there it would hide the
        // second row of what is being written.
        ImGui::SetNextWindowPos(ImVec2(ImGui::GetIO().MousePos.x, field_at.y - 4.0f), ImGuiCond_Always, ImVec2(0, 1));
        ImGui::BeginTooltip();
        ImGui::TextUnformatted(kComposerTooltip);
        ImGui::EndTooltip();
    }
    // The hint stays while the field is empty, focused or not. The channel
    // name in it is the server's: cut to the field.
    if (draft.empty()) {
        const std::string shown = fit_one_line(hint, ImGui::GetFontSize(), std::max(width - 20.0f, 0.0f));
        ImGui::GetWindowDrawList()->AddText(ImVec2(field_at.x + 10, field_at.y + 8), to_im_u32(colours::kSecondaryText),
                                            shown.data(), shown.data() + shown.size());
    }
    const ImGuiIO& io = ImGui::GetIO();
    response.focused = active;
    response.send = active && enter_pressed(false) && !io.KeyShift && !io.KeyCtrl && !io.KeyAlt && !io.KeySuper;
    ImGui::PopStyleColor();
    ImGui::PopStyleVar(2);
    ImGui::EndChild();
    ImGui::PopStyleVar(2);
    ImGui::PopStyleColor(2);
    ImGui::PopID();
    ImGui::PopID();
    return response;
}

Actions reply_bar(const RoomView& room, std::uint64_t channel, std::int64_t target) {
    Actions actions;
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(6, 2));
    if (ButtonTextScope button_text; ImGui::SmallButton("×##unreply")) actions.push_back(actions::SetReplyTarget{channel, std::nullopt});
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", "Убрать ссылку из ответа");
    ImGui::PopStyleVar();
    ImGui::SameLine();
    std::string preview = reply_preview_text(room.loaded_lines, target);
    LabelResponse link = colored_label(preview, kReplyPreviewSize, colours::kAccent);
    if (link.hovered) {
        ImVec2 min = ImGui::GetItemRectMin(), max = ImGui::GetItemRectMax();
        ImGui::GetWindowDrawList()->AddLine(ImVec2(min.x, max.y - 1), ImVec2(max.x, max.y - 1), to_im_u32(colours::kAccent));
        ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    }
    if (link.clicked) actions.push_back(actions::OpenQuote{channel, target});
    return actions;
}

Actions composer_panel(const ClientApp& app, std::uint64_t channel, std::optional<std::int64_t> reply_target,
                       bool take_focus) {
    Actions actions;
    spaced_separator();
    if (reply_target) actions = reply_bar(app.room, channel, *reply_target);
    const std::string hint = composer_hint(app.channel_panel.channels, channel);
    // The field edits a copy: the store takes the text with SaveDraft.
    auto stored = app.store.drafts.find(channel);
    std::string draft = stored == app.store.drafts.end() ? std::string() : stored->second;
    ComposerResponse response = composer(channel, hint, draft, take_focus);
    if (response.focused) actions.push_back(actions::ComposerFocused{});
    const bool send = response.send && !trim_white_space(draft).empty();
    if (response.changed) actions.push_back(actions::SaveDraft{channel, std::move(draft)});
    if (send) actions.push_back(actions::SendDraft{channel});
    return actions;
}

}  // namespace quorin
