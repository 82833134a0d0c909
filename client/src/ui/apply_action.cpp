#include "ui/apply_action.h"

#include "net/send_command.h"
#include "ui/client_state.h"
#include "ui/login.h"
#include "ui/saved_login.h"

#include <utility>

namespace quorin {

namespace {

void apply(ClientApp& app, const CorePorts& ports, actions::SubmitLogin&) {
    submit_login(app, ports.spawn_session);
}

void apply(ClientApp& app, const CorePorts&, actions::TogglePanel& toggle) {
    toggle_panel(app.panel_layout, toggle.narrow, toggle.side);
}

void apply(ClientApp& app, const CorePorts&, actions::RequestOlder& older) {
    // Recorded only once queued, so a refused request can be asked again.
    if (send_command(app, commands::Older{older.room, older.before})) app.older_request = older.before;
}

void apply(ClientApp& app, const CorePorts&, actions::ReadMessage& read) {
    if (send_command(app, commands::ReadMessage{read.room, read.id}))
        app.source_request = SourceRequest{read.room, read.id};
}

// Login screen.

void apply(ClientApp& app, const CorePorts&, actions::ClearStatus&) { app.status_text.reset(); }

void apply(ClientApp& app, const CorePorts&, actions::SwitchLoginMode&) {
    app.register_mode = !app.register_mode;
    app.status_text.reset();
}

void apply(ClientApp& app, const CorePorts&, actions::RememberLoginToggled& toggled) {
    app.auto_login_pending = false;
    // Turning it on stores nothing: the next successful sign-in does.
    if (!toggled.on && app.connection_file) (void)forget_remembered_login(*app.connection_file);
}

void apply(ClientApp& app, const CorePorts&, actions::CancelSignIn& cancel) {
    if (cancel.clear_status) app.status_text.reset();
    sign_out(app);
}

}  // namespace

void apply_action(ClientApp& app, const CorePorts& ports, Action action) {
    std::visit([&](auto& a) { apply(app, ports, a); }, action);
}

void apply_actions(ClientApp& app, const CorePorts& ports, Actions actions) {
    for (Action& action : actions) apply_action(app, ports, std::move(action));
}

}  // namespace quorin
