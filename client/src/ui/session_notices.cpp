#include "ui/session_notices.h"
#include "platform/window_properties.h"

#include "client_chat/outbox.h"
#include "net/failure.h"
#include "search/search_state.h"
#include "update/update_flow.h"

#include <quorin/outage.h>

#include <utility>

namespace quorin {

void reset_voice(VoiceState& voice) {
    voice.audio_engine.reset();
    voice.voice_room.reset();
    voice.wanted_voice_room.reset();
    voice.voice_request_pending = false;
    voice.audio_panel.devices_window.reset();
    voice.audio_panel.audio_restart_at.reset();
    voice.audio_panel.last_audio_reconnect.reset();
    voice.audio_panel.mic_off = true;
}

void reset_connection(ClientApp& app) {
    app.room.source_request.reset();
    app.room.editor_line.reset();
    reset_search(app.search);
    app.room.message_action.reset();
    app.link.connected = false;
    app.channels_received = false;
    app.room.older_request.reset();
    reset_voice(app.voice);
    app.voice.effective_muted = true;
    if (app.link.session && app.link.session->playback) set_voice_room(*app.link.session->playback, std::nullopt);
    // Every pending entry goes again, with its own nonce, once reconnected.
    clear_in_flight(app.store);
    app.members.clear();
}

namespace {

void apply_disconnected(ClientApp& app, notices::Disconnected& notice) {
    // The outage notice on the login screen already says it.
    if (notice.kind == FailureKind::Outage && app.sign_in.outage_retry_at) return;
    if (app.link.account_id) reset_connection(app);
    app.link.status_text = std::move(notice.text);
}

void apply_outage(ClientApp& app, const CorePorts& ports, const notices::Outage& outage) {
    bool restart = false;
    std::uint64_t since = 0;
    if (!app.sign_in.outage_retry_at) {
        restart = true;
        if (outage.kind)
            since = outage.started;
        else if (outage.last_received)
            since = *outage.last_received;
        else
            since = ports.unix_now ? ports.unix_now() : unix_now_secs();
    } else if (outage.kind) {
        // Only a marker that says something new starts the countdown again.
        restart = !app.sign_in.outage_kind || *app.sign_in.outage_kind != *outage.kind || app.sign_in.outage_since != outage.started;
        since = outage.started;
    }
    if (restart) {
        app.sign_in.outage_retry_at = ports.now() + kOutageCountdown;
        app.sign_in.outage_since = since;
        app.sign_in.outage_kind = outage.kind;
    }
    app.link.status_text.reset();
    app.link.account_id.reset();
    app.link.connected = false;
    app.sign_in.signed_in_at.reset();
    // The user may go on typing once the chat is back.
    app.window.composer_refocus = app.window.composer_refocus || app.window.composer_focused;
    reset_voice(app.voice);
    clear_in_flight(app.store);

    if (WindowPort* window = ports.window; window && window->has_handle()) {
        if (!window->is_visible() || window->is_minimised()) {
            // A window hidden to the tray must really come back, not just be mapped.
            window->remove_property(kHiddenToTrayProperty);
            window->show(false);
        }
    }
    ports.repaint.request();
}

void apply_restart(ClientApp& app, const CorePorts& ports, const notices::Restart& restart) {
    app.link.session.reset();
    app.sign_in.register_mode = restart.register_;
    app.link.status_text.reset();
    app.sign_in.relogin_pending = true;
    const Clock::time_point now = ports.now();
    if (app.sign_in.outage_retry_at) app.sign_in.outage_retry_at = now;
    if (is_update_idle(app.update.update_screen.phase)) {
        app.update.update_screen.phase = update_phase::Checking{now};
        if (app.update.check_running) {
            app.update.check_again = true;
        } else {
            begin_update_check(app, ports);
        }
    }
    ports.repaint.request();
}

void apply_ended(ClientApp& app, notices::Ended& ended) {
    // After a failed login the server's own error stays on screen.
    if (!app.link.status_is_login_error) app.link.status_text = std::move(ended.text);
    // Nobody signed in: a refused sign-in or registration, which the
    // session ends with; shown as an error like the server's own.
    if (!app.link.account_id) app.link.status_is_login_error = true;
    sign_out(app);
}

}  // namespace

NoticeOutcome apply_session_notice(ClientApp& app, const CorePorts& ports, SessionNotice notice) {
    if (auto* n = std::get_if<notices::Disconnected>(&notice)) {
        apply_disconnected(app, *n);
        return NoticeOutcome::Continue;
    }
    if (auto* n = std::get_if<notices::Outage>(&notice)) {
        apply_outage(app, ports, *n);
        return NoticeOutcome::Continue;
    }
    if (auto* n = std::get_if<notices::Restart>(&notice)) {
        apply_restart(app, ports, *n);
        return NoticeOutcome::Stop;
    }
    apply_ended(app, std::get<notices::Ended>(notice));
    return NoticeOutcome::Stop;
}

}  // namespace quorin
