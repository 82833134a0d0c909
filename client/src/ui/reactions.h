// Reactions: the picker of a message's header and the row of reactions
// under its text. Both only ask for a change (`set_reaction`); what the
// row shows changes when the server's `reaction_changed` arrives.
#pragma once

#include "ui/actions.h"

#include <quorin/protocol.h>

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quorin {

struct ReactionKind {
    std::string_view emoji;  // exact UTF-8 of the wire, no variation selector
    std::string_view label;
};

// The six reactions in the order of the picker and of the row.
inline constexpr std::array<ReactionKind, 6> kReactionKinds = {{
    {"\u2764", "Сердце"},
    {"\U0001F44D", "Согласен"},
    {"\U0001F389", "Поздравляю"},
    {"\U0001F604", "Смешно"},
    {"\U0001F440", "Смотрю"},
    {"\u2705", "Готово"},
}};

// The message's reaction for this emoji, compared byte for byte.
const Reaction* find_reaction(std::span<const Reaction> reactions, std::string_view emoji);

// The command a click on reaction `kind` of `line` gives: add it unless it is mine.
commands::SetReaction toggle_reaction(const ChatLine& line, std::span<const Reaction> reactions,
                                      std::size_t kind);

// What a button of the row says: emoji glyph, a space, the count, " · моя".
std::string reaction_button_text(std::size_t kind, const Reaction& reaction);
// "Добавить реакцию «…»" or "Снять реакцию «…»".
std::string reaction_tooltip(std::size_t kind, bool mine);

// "☺+" with its menu of the six reactions. Ids: "☺+##react", popup "react-menu".
std::optional<commands::SetReaction> reaction_picker_button(const ChatLine& line,
                                                            std::span<const Reaction> reactions);
std::optional<commands::SetReaction> reaction_picker_menu(std::span<const Reaction> reactions,
                                                          const ChatLine& line);

// The reactions row under a message; nothing without a reaction of the six.
std::optional<commands::SetReaction> show_popup_with(const ChatLine& line, std::span<const Reaction> reactions,
                                                     bool reacting_allowed);
std::optional<commands::SetReaction> reactions_popup(std::span<const Reaction> reactions,
                                                     bool reacting_allowed, const ChatLine& line);

}  // namespace quorin
