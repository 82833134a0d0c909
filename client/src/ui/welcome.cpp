/*
 * Completes a sign-in when the server's welcome event arrives. A protocol version other than
 * kProtocolVersion signs the user out with a status text. Otherwise apply_welcome clears the
 * previous connection's room, search and scroll state and records the account id and login name.
 * Only when the id or name differs does it call open_account_files, which replaces the store,
 * writes or forgets the remembered login, opens the account's chat store and saves the connection
 * profile.
 */
#include "ui/welcome.h"

#include "search/search_state.h"
#include "ui/apply_events.h"
#include "ui/client_state.h"
#include "ui/saved_login.h"
#include "ui/server_address.h"
#include "platform/files.h"

#include <utility>

namespace quorin {

namespace {

// Once per sign-in to another account or name. Each failure replaces the
// text of an earlier one, so the last failing step is what the user sees.
void open_account_files(ClientApp& app, const CorePorts& ports, std::uint64_t id) {
    // No store of another account stays open, whatever fails below.
    app.store = ChatStore{};
    // The fresh store gets the clock before any early return, so it has one even when no folder is
    // found.
    app.store.clock = ports.now;
    if (!app.connection_file) {
        app.link.status_text = kNoStoreFolderText;
        return;
    }
    const std::filesystem::path& path = *app.connection_file;
    // remember_login picks which file call runs. A failure of either sets the status text, and
    // later failures replace that text.
    Status remembered = app.sign_in.remember_login
                            ? write_remembered_login(path, display_server_address(app.sign_in.server), app.sign_in.login_name,
                                                     app.sign_in.password, ports.login_files)
                            : forget_remembered_login(path);
    if (!remembered) app.link.status_text = kRememberedLoginNotSavedText;

    // A connection file with no parent folder keeps the empty store from above; the connection
    // profile is still saved below.
    if (path.has_parent_path()) {
        const std::filesystem::path folder = path.parent_path();
        // A failure shows up in the next call.
        (void)create_private_dirs(folder);
        auto store = open_chat_store(folder, app.sign_in.server.url, id, app.sign_in.login_name, ports.now);
        if (store)
            app.store = std::move(*store);
        else
            app.link.status_text = store.error().text;
    }
    if (!save_connection(path, app.sign_in.server, app.sign_in.login_name)) app.link.status_text = kConnectionNotSavedText;
}

}  // namespace

WelcomeOutcome apply_welcome(ClientApp& app, const CorePorts& ports, events::Welcome welcome) {
    if (welcome.protocol != kProtocolVersion) {
        sign_out(app);
        app.link.status_text = std::string(kProtocolMismatchText);
        return WelcomeOutcome::SignedOut;
    }
    app.sign_in.outage_retry_at.reset();
    // Both the id and the name must match. For example, the same id under a new login name counts
    // as another account and reopens the files.
    const bool same = app.link.account_id == welcome.id && app.sign_in.login_name == welcome.name;
    const Clock::time_point now = ports.now();
    if (same) app.update.next_check_at = now;
    app.room.loaded_reactions.clear();
    reset_search(app.search);
    app.link.connected = true;
    app.channels_received = false;
    app.room.loaded_room.reset();
    app.room.loaded_lines.clear();
    app.room.more_history = false;
    app.room.older_button_room = false;
    forget_newer_lines(app.room);
    app.room.scroll_anchor.reset();
    app.room.scroll_target.reset();
    if (!same) app.sign_in.signed_in_at = now;
    app.link.account_id = welcome.id;
    app.sign_in.login_name = std::move(welcome.name);
    app.sign_in.register_mode = false;
    app.sign_in.first_start = false;
    // The text is cleared before open_account_files runs, so the failures that call records stay
    // visible.
    app.link.status_text.reset();
    if (!same) open_account_files(app, ports, welcome.id);
    // The typed password becomes the session password. It is cleared after the move so the field
    // is surely empty. An empty field leaves an earlier session password in place.
    if (!app.sign_in.password.empty()) {
        app.sign_in.session_password = std::move(app.sign_in.password);
        app.sign_in.password.clear();
    }
    return WelcomeOutcome::Applied;
}

}  // namespace quorin
