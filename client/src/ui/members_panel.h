// The right side of the chat window: every account of the server, marked
// online or offline; and the pages of the narrow-window drawer.
#pragma once

#include "ui/actions.h"
#include "ui/client_app.h"

namespace quorin {

inline constexpr float kMemberRowHeight = 30.0f;

// The contents of the right side panel.
void members_panel(const ClientApp& app);

// The accounts in a scroll area that lays out only the visible rows.
void member_list(const ClientApp& app);

// One row: avatar, presence dot, name.
void member_row(const Account& account, bool online);

// The drawer's page: the member list, or the channels panel contents.
Actions drawer_contents(Drawer choice, const ClientApp& app, ChatWidgets& widgets, Clock::time_point now,
                        const Repainter& repaint);

}  // namespace quorin
