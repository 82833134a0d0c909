// The owner's channel management: the button "Управление каналами" under the
// text channels and its window "Управление каналами" (create a channel,
// rename one, open or close a closed channel for single members). The
// window's inputs live in ChannelPanel; its commands leave as ManageChannel
// actions, at most one a frame.
#pragma once

#include "design/floating_window.h"
#include "ui/actions.h"
#include "ui/client_app.h"

#include <quorin/protocol.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace quorin {

// Both name fields take at most this many characters.
inline constexpr std::size_t kChannelNameLimit = 48;

// The button and, while open, the window (opening over `place`); the
// command a click produced.
Actions channel_manager_window(ChannelPanel& panel, std::uint64_t selected_channel,
                                              const std::vector<Account>& accounts, const FloatingPlace& place);

// Makes `id` the managed channel: its current name into the rename field
// ("…" when no channel has that id) and no member chosen.
void select_channel_to_manage(ChannelPanel& panel, std::uint64_t id);

// The window's contents.
Actions channel_dialog(ChannelPanel& panel, const std::vector<Account>& accounts);

// The rename field and its button.
Actions channel_rename_row(ChannelPanel& panel, std::uint64_t managed);

// "Открыть доступ" and "Закрыть доступ" for the chosen member.
Actions access_toggle(std::optional<std::uint64_t> member, std::uint64_t managed);

// The channel of that id in the list, or null.
const TextChannel* find_channel(const std::vector<TextChannel>& channels, std::uint64_t id);

}  // namespace quorin
