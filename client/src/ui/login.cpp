#include "ui/login.h"

#include "platform/repaint.h"
#include "net/session.h"
#include "ui/apply_events.h"
#include "update/update_flow.h"

#include <quorin/text.h>

#include <string_view>
#include <utility>

namespace quorin {

SessionSpawner default_session_spawner() {
    return [](std::string url, std::string pin, Command auth, RepaintRequest repaint, SessionStart start) {
        SessionOptions options;
        options.start = start;
        return spawn_session(std::move(url), std::move(pin), std::move(auth), std::move(repaint),
                             std::move(options));
    };
}

void submit_login(ClientApp& app, const CorePorts& ports, SessionStart start) {
    app.sign_in.auto_login_pending = false;
    // One session at a time: a second submit while one runs changes nothing.
    if (app.link.session) return;
    const std::string_view name = trim_white_space(app.sign_in.login_name);
    if (name.empty() || app.sign_in.password.empty()) {
        app.link.status_text = kEnterNameAndPasswordText;
        return;
    }
    if (app.sign_in.register_mode && count_scalars(name) < kMinRegisterNameLength) {
        app.link.status_text = kNameTooShortText;
        return;
    }
    auto server = validate_server_address(app.sign_in.server.url, app.sign_in.server.pin);
    if (!server) {
        app.link.status_text = server.error().text;
        return;
    }
    app.link.status_text.reset();
    app.link.status_is_login_error = false;
    commands::Auth auth;
    auth.protocol = kProtocolVersion;
    auth.client_version = std::string(kClientVersion);
    auth.register_ = app.sign_in.register_mode;
    // What was typed stays in the field; only the sent name is trimmed.
    auth.name = std::string(name);
    auth.password = app.sign_in.password;
    app.link.session.emplace(
        ports.spawn_session(server->url, server->pin, Command(std::move(auth)), repaint_request(ports.repaint), start));
}

void refresh_connection_settings(ClientApp& app) {
    ServerSettings effective = effective_server_settings(app.sign_in.env_server, app.update.release);
    if (effective.url == app.sign_in.server.url && effective.pin == app.sign_in.server.pin) return;
    app.link.session.reset();
    app.sign_in.server = std::move(effective);
    app.sign_in.password.clear();
    app.sign_in.session_password.clear();
    app.sign_in.remember_login = false;
    app.sign_in.auto_login_pending = false;
    app.sign_in.relogin_pending = false;
    app.link.status_text = kSettingsChangedText;
}

void run_automatic_login(ClientApp& app, const CorePorts& ports) {
    if (!is_update_idle(app.update.update_screen.phase)) return;
    if (app.sign_in.relogin_pending) {
        app.sign_in.relogin_pending = false;
        if (app.sign_in.password.empty()) app.sign_in.password = app.sign_in.session_password;
        // Restart keeps the outage notice up until the sign-in is welcomed;
        // a password handed over by an update has none.
        submit_login(app, ports, app.sign_in.outage_retry_at ? SessionStart::AfterOutage : SessionStart::SignIn);
    }
    if (!app.sign_in.auto_login_pending) return;
    app.sign_in.auto_login_pending = false;
    if (!app.connection_file) return;  // no settings folder: nothing to read
    auto password = read_remembered_login(*app.connection_file, display_server_address(app.sign_in.server),
                                          app.sign_in.login_name, ports.login_files);
    if (!password) {
        // The file stays: it may become readable again (another key, a later fix).
        app.sign_in.remember_login = false;
        return;
    }
    app.sign_in.password = std::move(*password);
    submit_login(app, ports);
}

}  // namespace quorin
