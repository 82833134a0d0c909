/*
 * Draws the chat's message context menu and its two modal dialogs: one to edit or delete a
 * message, one to view a quoted message. message_menu turns a menu pick into a reply id or a
 * MessageAction, and follow_message_dialog keeps the editable copy in step with that action.
 * show_fixed_id_area opens the modal and message_dialogs fills it, with message_editor deciding
 * whether the save or delete button may be pressed. Results leave as actions; only the edit field
 * is changed in place.
 */
#include "ui/message_dialogs.h"

#include "design/paint_text.h"
#include "design/theme.h"
#include "ui/modal.h"
#include "ui/text_field.h"

#include <quorin/text.h>

#include <imgui.h>

#include <algorithm>
#include <string>
#include <string_view>

namespace quorin {

namespace {

constexpr float kHeadingSize = 20.0f;

void begin_modal_backdrop() {
    // Black at alpha 100 dims what lies behind; each caller pops this colour after the popup,
    // whether or not it opened.
    ImGui::PushStyleColor(ImGuiCol_ModalWindowDimBg, to_im_vec4(rgb(0x000000).with_alpha(100)));
}

}  // namespace

MenuChoice message_menu(const ChatLine& line, std::optional<std::uint64_t> account_id, bool connected) {
    MenuChoice choice;
    if (ImGui::MenuItem("Ответить")) choice.reply = line.id;
    // Edit and delete are offered only for the user's own messages and only while connected; a
    // delete carries no edit text, and that is what tells the two dialogs apart later.
    if (account_id && *account_id == line.user && connected) {
        if (ImGui::MenuItem("Редактировать")) choice.dialog = MessageAction{line, std::nullopt, line.body, false};
        if (ImGui::MenuItem("Удалить")) choice.dialog = MessageAction{line, std::nullopt, std::nullopt, false};
    }
    return choice;
}

void follow_message_dialog(const std::optional<MessageAction>& dialog, std::optional<MessageEditField>& field) {
    // No dialog, or a delete dialog, leaves no edit field.
    if (!dialog || !dialog->edit_text) {
        field.reset();
        return;
    }
    const ChatLine& base = dialog->base;
    // The same room, message and revision keep the field, so the text typed so far survives later
    // frames; a new revision starts it over from the action's text.
    if (field && field->room == base.room && field->message == base.id && field->revision == base.revision) return;
    field = MessageEditField{base.room, base.id, base.revision, *dialog->edit_text};
}

bool dialog_input_valid(const ChatLine& base, const std::string* edit_text) {
    // A deletion needs no text and always passes here.
    if (!edit_text) return true;
    // The trimmed text against the body as it is: a body holding "\r\n" is
    // unchanged until the user changes it.
    std::string_view trimmed = trim_white_space(*edit_text);
    // A body "hi" and a typed " hi " trim to the same text, so the button stays off.
    return !trimmed.empty() && trimmed != base.body;
}

Actions message_editor(const MessageAction& dialog, const std::string* edit_text, bool sending_allowed) {
    Actions out;
    ButtonTextScope button_text;
    if (ImGui::Button("Закрыть")) out.push_back(actions::CloseMessageDialog{});
    ImGui::SameLine();
    const bool enabled =
        dialog_input_valid(dialog.base, edit_text) && sending_allowed && !dialog.newer && !dialog.awaiting;
    // The part after ### is the id, so the button keeps one identity while its label changes.
    const char* label = dialog.awaiting ? "Отправляется…###primary"
                        : edit_text     ? "Сохранить###primary"
                                        : "Удалить###primary";
    ImGui::BeginDisabled(!enabled);
    if (ImGui::Button(label)) {
        const ChatLine& line = dialog.base;
        // The saved text is trimmed with its line endings normalised, and it goes out with the
        // room, id and revision it was based on.
        if (edit_text)
            out.push_back(actions::SendMessageDialog{commands::EditMessage{
                line.room, line.id, line.revision, normalize_line_endings(trim_white_space(*edit_text))}});
        else
            out.push_back(actions::SendMessageDialog{commands::DeleteMessage{line.room, line.id, line.revision}});
    }
    ImGui::EndDisabled();
    return out;
}

Actions message_dialogs(const MessageAction& dialog, std::optional<MessageEditField>& field, bool sending_allowed) {
    Actions out;
    title_label(field ? "Редактировать сообщение" : "Удалить сообщение?", kHeadingSize);
    if (!field) {
        colored_label("Участники канала увидят отметку об удалении.", kBodyTextSize, colours::kMainText);
    } else {
        // Four text lines plus the top and bottom padding.
        const float rows = ImGui::GetTextLineHeight() * 4 + ImGui::GetStyle().FramePadding.y * 2;
        limited_text_field("##edit", field->text, ImVec2(370, rows), kEditTextLimit);
    }
    if (dialog.newer) {
        colored_label("Текст уже изменён в другой сессии.", kBodyTextSize, colours::kMainText);
        if (ButtonTextScope button_text; ImGui::Button("Загрузить актуальную версию")) {
            const ChatLine& newer = *dialog.newer;
            // Taking the newer version also refills the edit field with that version's text and
            // revision, so follow_message_dialog keeps the field from then on.
            if (field) *field = MessageEditField{newer.room, newer.id, newer.revision, newer.body};
            out.push_back(actions::TakeNewerVersion{});
        }
    }
    append(out, message_editor(dialog, field ? &field->text : nullptr, sending_allowed));
    return out;
}

Actions show_fixed_id_area(const MessageAction& dialog, std::optional<MessageEditField>& field,
                           bool sending_allowed) {
    Actions out;
    if (!open_modal_when_free("message-dialog")) return out;
    ImGuiIO& io = ImGui::GetIO();
    ImGui::SetNextWindowPos(ImVec2(io.DisplaySize.x / 2, io.DisplaySize.y / 2), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    begin_modal_backdrop();
    if (ImGui::BeginPopupModal("message-dialog", nullptr,
                               ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoTitleBar |
                                   ImGuiWindowFlags_NoSavedSettings)) {
        out = message_dialogs(dialog, field, sending_allowed);
        // A Close click found among the actions closes the popup in the same frame.
        const bool closed = std::any_of(out.begin(), out.end(), [](const Action& a) {
            return std::holds_alternative<actions::CloseMessageDialog>(a);
        });
        if (closed) ImGui::CloseCurrentPopup();
        ImGui::EndPopup();
    }
    ImGui::PopStyleColor();
    return out;
}

bool reply_jump(const ChatLine& quoted) {
    title_label("Исходное сообщение", kHeadingSize);
    std::string author = quoted.name + " · №" + std::to_string(quoted.id);
    colored_label(author, kBodyTextSize, colours::kMainText);
    // The text scrolls inside at most 280 points.
    const float wrap = 420.0f;
    std::string_view shown =
        quoted.deleted ? std::string_view("Сообщение удалено") : quoted.body;
    // The wrapped text's height plus window padding, capped at 280; longer text scrolls inside the
    // child.
    const float height = std::min(ImGui::CalcTextSize(shown.data(), shown.data() + shown.size(), false, wrap).y +
                                      ImGui::GetStyle().WindowPadding.y * 2,
                                  280.0f);
    ImGui::BeginChild("quoted-scroll", ImVec2(wrap + 16, height));
    if (quoted.deleted) {
        colored_label("Сообщение удалено", kBodyTextSize, colours::kSecondaryText);
    } else {
        ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + wrap);
        ImGui::TextUnformatted(shown.data(), shown.data() + shown.size());
        ImGui::PopTextWrapPos();
    }
    ImGui::EndChild();
    ButtonTextScope button_text;
    return ImGui::Button("Вернуться к ответу");
}

bool show_quoted_view(const ChatLine& quoted) {
    bool back = false;
    if (!open_modal_when_free("quoted-message")) return back;
    ImGuiIO& io = ImGui::GetIO();
    ImGui::SetNextWindowPos(ImVec2(io.DisplaySize.x / 2, io.DisplaySize.y / 2), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    begin_modal_backdrop();
    if (ImGui::BeginPopupModal("quoted-message", nullptr,
                               ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoTitleBar |
                                   ImGuiWindowFlags_NoSavedSettings)) {
        back = reply_jump(quoted);
        // The popup closes in the frame of the click, and the caller is told through the return
        // value.
        if (back) ImGui::CloseCurrentPopup();
        ImGui::EndPopup();
    }
    ImGui::PopStyleColor();
    return back;
}

}  // namespace quorin
