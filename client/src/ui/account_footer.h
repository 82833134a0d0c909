// The account footer of the channels panel: logout button, the user's avatar
// and name, the sound and voice buttons, and the voice room the user is in.
#pragma once

#include "ui/actions.h"
#include "ui/client_app.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorin {

// In the channels panel the footer stands at the bottom edge with its first
// item lowest; in the scrolled layout it stacks top-down.
enum class FooterOrder { BottomUp, TopDown };

Actions account_footer(const ClientApp& app, FooterOrder order, const Repainter& repaint);

// Avatar and name in one row.
void account_identity(std::string_view name, std::uint64_t account_id);

// "Гостиная", "За игрой", or the room's number for ids no room has.
std::string voice_room_name(std::uint64_t room);

}  // namespace quorin
