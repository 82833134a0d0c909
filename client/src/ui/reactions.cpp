/*
 * Draws a message's reactions with Dear ImGui: a "☺+" button whose popup lists every kind in
 * kReactionKinds, and a wrapping row of buttons for the kinds the message already has. Neither
 * path changes any state; each returns an optional commands::SetReaction built by toggle_reaction
 * for the caller to send. Reactions are matched to kinds by exact emoji bytes through
 * find_reaction, so a reaction whose emoji is not among the kinds is never drawn. Both drawing
 * functions must run inside an ImGui window in the current frame.
 */
#include "ui/reactions.h"

#include "design/floating_window.h"
#include "design/theme.h"

#include <imgui.h>

#include <string>

namespace quorin {

namespace {

// Pushed as both the horizontal and vertical ItemSpacing of the row, so wrapped lines sit as far
// apart as neighbouring buttons.
constexpr float kRowSpacing = 6.0f;

// The emoji as drawn: its own text, drawn by the colour emoji face.
std::string shown_emoji(std::size_t kind) { return std::string(kReactionKinds[kind].emoji); }

// A kind the message lacks counts as not mine, so clicking it asks to add it.
bool is_mine(std::span<const Reaction> reactions, std::size_t kind) {
    const Reaction* reaction = find_reaction(reactions, kReactionKinds[kind].emoji);
    return reaction && reaction->mine;
}

}  // namespace

// Linear scan that returns the first equal emoji, so with duplicates the earlier entry wins. The
// pointer refers into the caller's span and is only valid while that storage lives.
const Reaction* find_reaction(std::span<const Reaction> reactions, std::string_view emoji) {
    for (const Reaction& reaction : reactions)
        if (reaction.emoji == emoji) return &reaction;
    return nullptr;
}

// The last field is the wanted state: for a kind that is already mine it is false, which asks the
// server to remove it.
commands::SetReaction toggle_reaction(const ChatLine& line, std::span<const Reaction> reactions,
                                      std::size_t kind) {
    return commands::SetReaction{line.room, line.id, std::string(kReactionKinds[kind].emoji),
                                 !is_mine(reactions, kind)};
}

// For example, a count of 3 that is mine gives the glyph, " 3", then the fixed suffix.
std::string reaction_button_text(std::size_t kind, const Reaction& reaction) {
    std::string text = shown_emoji(kind);
    text += ' ';
    text += std::to_string(reaction.count);
    if (reaction.mine) text += " · моя";
    return text;
}

std::string reaction_tooltip(std::size_t kind, bool mine) {
    std::string text = mine ? "Снять" : "Добавить";
    text += " реакцию «";
    text += kReactionKinds[kind].label;
    text += "»";
    return text;
}

// The popup is placed under the button on every frame, and its menu runs only while ImGui reports
// the popup as open.
std::optional<commands::SetReaction> reaction_picker_button(const ChatLine& line,
                                                            std::span<const Reaction> reactions) {
    std::optional<commands::SetReaction> command;
    // The scope lives only for this if statement, so the button text style applies to this button
    // alone.
    if (ButtonTextScope button_text; ImGui::Button("☺+##react")) ImGui::OpenPopup("react-menu");
    // IsItemHovered refers to the last item, which is the button just drawn.
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", "Выбрать реакцию");
    place_popup_under_item("react-menu");  // beside its message while the list scrolls
    if (ImGui::BeginPopup("react-menu")) {
        command = reaction_picker_menu(reactions, line);
        ImGui::EndPopup();
    }
    return command;
}

// Each kind is one Selectable, highlighted when the reaction is mine. A click builds the toggle
// and closes the popup.
std::optional<commands::SetReaction> reaction_picker_menu(std::span<const Reaction> reactions,
                                                          const ChatLine& line) {
    std::optional<commands::SetReaction> command;
    for (std::size_t kind = 0; kind < kReactionKinds.size(); ++kind) {
        std::string text = shown_emoji(kind);
        text += "  ";
        text += kReactionKinds[kind].label;
        // Every row ends in the same "##pick" id, so the kind pushed here keeps the ids apart. It
        // must stay paired with the PopID below.
        ImGui::PushID(static_cast<int>(kind));
        // A fixed id: the label is ours, but ids stay numeric anyway.
        text += "##pick";
        // A button of the theme: its text size, padding and height.
        ButtonTextScope button_text;
        ImGui::PushStyleVar(ImGuiStyleVar_SelectableTextAlign, ImVec2(0.5f, 0.5f));
        // The width is the text up to "##" plus padding on both sides, and the height is a
        // frame's. This sizes each entry like a themed button, because the ButtonTextScope above
        // lasts until the end of the iteration.
        const ImVec2 size(ImGui::CalcTextSize(text.c_str(), nullptr, true).x + 2 * ImGui::GetStyle().FramePadding.x,
                          ImGui::GetFrameHeight());
        const bool clicked = ImGui::Selectable(text.c_str(), is_mine(reactions, kind), 0, size);
        ImGui::PopStyleVar();
        if (clicked) {
            command = toggle_reaction(line, reactions, kind);
            ImGui::CloseCurrentPopup();
        }
        ImGui::PopID();
    }
    return command;
}

// Draws nothing and returns nothing when none of the kinds is present, for example when the
// message has only a reaction with another emoji.
std::optional<commands::SetReaction> show_popup_with(const ChatLine& line, std::span<const Reaction> reactions,
                                                     bool reacting_allowed) {
    bool any = false;
    for (const ReactionKind& kind : kReactionKinds) any = any || find_reaction(reactions, kind.emoji);
    if (!any) return std::nullopt;
    return reactions_popup(reactions, reacting_allowed, line);
}

// Buttons follow the order of kReactionKinds, not the order of the span.
std::optional<commands::SetReaction> reactions_popup(std::span<const Reaction> reactions,
                                                     bool reacting_allowed, const ChatLine& line) {
    std::optional<commands::SetReaction> command;
    const ImGuiStyle& style = ImGui::GetStyle();
    // The right edge is taken once, from where the row starts, and every wrap test compares
    // against it.
    const float right = ImGui::GetCursorScreenPos().x + ImGui::GetContentRegionAvail().x;
    bool first = true;
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(kRowSpacing, kRowSpacing));
    for (std::size_t kind = 0; kind < kReactionKinds.size(); ++kind) {
        const Reaction* reaction = find_reaction(reactions, kReactionKinds[kind].emoji);
        if (!reaction) continue;
        std::string text = reaction_button_text(kind, *reaction);
        ImGui::PushID(static_cast<int>(kind));
        // Wraps to a new line when the button would pass the right edge,
        // measured at the size its text is drawn.
        float width = style.FramePadding.x * 2;
        {
            ButtonTextScope measured;
            // The text is measured before "##reaction" is appended, so no hidden suffix is
            // counted.
            width += ImGui::CalcTextSize(text.data(), text.data() + text.size()).x;
        }
        // The first button never wraps. For a later one, given a right edge of 400, a cursor at
        // 350 after SameLine and a width of 80, 430 > 400 moves it to a new line.
        if (!first) {
            ImGui::SameLine();
            if (ImGui::GetCursorScreenPos().x + width > right) ImGui::NewLine();
        }
        first = false;
        if (reaction->mine) ImGui::PushStyleColor(ImGuiCol_Button, to_im_vec4(colours::kSelection));
        // Buttons stay visible when reacting is not allowed. The tooltip below passes
        // AllowWhenDisabled so it still appears.
        ImGui::BeginDisabled(!reacting_allowed);
        text += "##reaction";
        if (ButtonTextScope button_text; ImGui::Button(text.c_str())) command = toggle_reaction(line, reactions, kind);
        ImGui::EndDisabled();
        if (reaction->mine) ImGui::PopStyleColor();
        if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
            std::string tip = reaction_tooltip(kind, reaction->mine);
            ImGui::BeginTooltip();
            ImGui::TextUnformatted(tip.c_str());
            ImGui::EndTooltip();
        }
        ImGui::PopID();
    }
    // Pops the ItemSpacing pushed before the loop.
    ImGui::PopStyleVar();
    return command;
}

}  // namespace quorin
