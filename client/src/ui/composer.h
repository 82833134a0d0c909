// The composer of an open text channel: the reply bar naming the answered
// message and the text field editing the channel's draft in the local store.
// Sending hands the draft to the outbox; nothing here talks to the network.
#pragma once

#include "ui/actions.h"
#include "ui/client_app.h"

#include <imgui.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorin {

inline constexpr std::size_t kDraftLimit = 2000;
inline constexpr const char* kComposerTooltip = "Enter — отправить. Shift+Enter — новая строка.";

// "Сообщение в #" and the channel's name ("…" when it is not listed).
std::string composer_hint(const std::vector<TextChannel>& channels, std::uint64_t channel);

struct ComposerResponse {
    bool changed = false;  // the text field changed the draft in this frame
    bool send = false;     // Enter alone was pressed (not a repeat) in the focused field
    bool focused = false;  // the field has the keyboard focus
};

// The scroll area, frame and text field. `take_focus` moves the keyboard
// focus into the field (after "Ответить").
ComposerResponse composer(std::uint64_t channel, std::string_view channel_name, std::string& draft,
                          bool take_focus = false);

// The reply bar: "×" gives SetReplyTarget without a target, the link OpenQuote.
Actions reply_bar(const RoomView& room, std::uint64_t channel, std::int64_t target);

// The whole composer area: separator, reply bar when `reply_target` is
// set, the field; ComposerFocused while the field has the focus, then
// SaveDraft and SendDraft in this order.
Actions composer_panel(const ClientApp& app, std::uint64_t channel, std::optional<std::int64_t> reply_target,
                       bool take_focus = false);

}  // namespace quorin
