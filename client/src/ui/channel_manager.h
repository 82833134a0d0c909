// The owner's channel management: the button "Управление каналами" under the
// text channels and its window "Управление каналами" (create a channel,
// rename one, open or close a closed channel for single members). Whether
// the window is open lives in ChannelPanel, its fields in ChannelFields (the
// widgets' own); its commands leave as ManageChannel actions, at most one a
// frame, and its opening and closing as actions too.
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

// The button and, while open, the window (opening over `place`): the
// command a click produced, OpenChannelManager for the button and
// CloseChannelManager for the window's close button. The window shows in
// the frame of the click already.
Actions channel_manager_window(const ChannelPanel& panel, ChannelFields& fields, std::uint64_t selected_channel,
                               const std::vector<Account>& accounts, const FloatingPlace& place);

// The fields follow the channel list: emptied when ownership ends (else
// they reappear when it returns), the filter emptied while there are fewer
// channels than the filter field needs.
void follow_channel_list(const ChannelPanel& panel, ChannelFields& fields);

// Makes `id` the managed channel: its current name into the rename field
// ("…" when no channel has that id) and no member chosen.
void select_channel_to_manage(ChannelFields& fields, const std::vector<TextChannel>& channels, std::uint64_t id);

// The window's contents.
Actions channel_dialog(const std::vector<TextChannel>& channels, ChannelFields& fields,
                       const std::vector<Account>& accounts);

// The rename field and its button.
Actions channel_rename_row(const std::vector<TextChannel>& channels, ChannelFields& fields, std::uint64_t managed);

// "Открыть доступ" and "Закрыть доступ" for the chosen member.
Actions access_toggle(std::optional<std::uint64_t> member, std::uint64_t managed);

// The channel of that id in the list, or null.
const TextChannel* find_channel(const std::vector<TextChannel>& channels, std::uint64_t id);

}  // namespace quorin
