/*
 * Turns the user's actions into state changes and server commands. `apply_action` uses
 * `std::visit` to pick the `apply` overload for the action's alternative. Each overload edits
 * `ClientApp` state, sends a command through `send_command` on `app.link`, or calls the window or
 * audio port. Many record a pending request only when `send_command` reports it queued, and
 * `apply_events` later matches the server's reply against that record. Overloads whose change must
 * show at once call `ports.repaint.request()`.
 */
#include "ui/apply_action.h"

#include "client_chat/outbox.h"
#include "net/send_command.h"
#include "tray/window_hooks.h"
#include "ui/client_state.h"
#include "ui/login.h"
#include "ui/login_screen.h"
#include "ui/logout_dialog.h"
#include "ui/saved_login.h"
#include "ui/search_window.h"
#include "ui/select_room.h"
#include "ui/voice_audio.h"

#include <algorithm>

#include <utility>

namespace quorin {

namespace {

void apply(ClientApp& app, const CorePorts& ports, actions::SubmitLogin&) {
    submit_login(app, ports);
}

// Caption: nothing to do before the window is known.

void apply(ClientApp&, const CorePorts& ports, actions::MinimiseWindow&) {
    if (ports.window) ports.window->minimise();
}

void apply(ClientApp&, const CorePorts& ports, actions::ToggleMaximised&) {
    // Reads the current state and asks for the opposite, so the same button or double-click
    // maximises a normal window and restores a maximised one.
    if (ports.window) ports.window->set_maximised(!ports.window->is_maximised());
}

void apply(ClientApp&, const CorePorts& ports, actions::StartWindowDrag&) {
    if (ports.window) ports.window->begin_drag(HitZone::Move);
}

void apply(ClientApp& app, const CorePorts& ports, actions::CaptionClose&) {
    // Needs both the port's window and the tray's window handle; `caption_close_clicked` then
    // decides between hiding and quitting.
    if (ports.window && app.tray.window) caption_close_clicked(app.tray, *ports.window);
}

void apply(ClientApp& app, const CorePorts&, actions::TogglePanel& toggle) {
    toggle_panel(app.panel_layout, toggle.narrow, toggle.side);
}

void apply(ClientApp& app, const CorePorts&, actions::CloseDrawer&) { app.panel_layout.drawer = Drawer::None; }

void apply(ClientApp& app, const CorePorts&, actions::RequestOlder& older) {
    // Recorded only once queued, so a refused request can be asked again.
    if (send_command(app.link, commands::Older{older.room, older.before})) app.room.older_request = older.before;
}

void apply(ClientApp& app, const CorePorts&, actions::RequestNewest& newest) {
    // Allowed only for the selected text channel, only while newer lines are missing, and only
    // when neither a newest nor a newer request is outstanding, so at most one fill runs at a
    // time.
    if (!app.room_selection.is_text_channel(newest.room) || !app.room.newer_missing || app.room.newest_request ||
        app.room.newer_request)
        return;
    const std::vector<std::int64_t>& starts = app.room.newer_starts;
    // Known pages come one at a time from just above the held lines.
    if (!starts.empty() && (!app.room.newer_starts_follow || starts.size() >= 2)) {
        // With `newer_starts_follow` the page beginning at `starts[0]` lies right above the held
        // lines and is fetched by asking for the lines before `starts[1]`. Otherwise the lines
        // before `starts[0]` are asked for. A single start that follows gives no upper bound, so
        // that case falls through to reopening the channel.
        const std::int64_t before = app.room.newer_starts_follow ? starts[1] : starts[0];
        // `newer_request` holds the `before` value so the `Older` reply can be told apart from an
        // ordinary history page.
        if (send_command(app.link, commands::Older{newest.room, before})) app.room.newer_request = before;
        return;
    }
    // The history that answers is the first page of the lines to fill in.
    if (send_command(app.link, commands::Open{newest.room})) app.room.newest_request = true;
}

void apply(ClientApp& app, const CorePorts&, actions::ReadMessage& read) {
    // The `MessageSource` reply is taken only when it matches this room and id.
    if (send_command(app.link, commands::ReadMessage{read.room, read.id}))
        app.room.source_request = SourceRequest{read.room, read.id};
}

// Login screen.

void apply(ClientApp& app, const CorePorts&, actions::ClearStatus&) { app.link.status_text.reset(); }

void apply(ClientApp& app, const CorePorts& ports, actions::RetryUpdateCheck&) {
    // Does nothing unless a retry is offered. The phase gets its start time before the check
    // begins, and the repaint shows the checking state at once.
    if (!retry_update_check_offered(app.link, app.update)) return;
    app.update.update_screen.phase = update_phase::Checking{ports.now()};
    begin_update_check(app, ports);
    ports.repaint.request();
}

// Update screen and update bar.

void apply(ClientApp& app, const CorePorts& ports, actions::CloseUpdateScreen&) {
    // Going back to `Idle` is what closes the update screen.
    app.update.update_screen.phase = update_phase::Idle{};
    ports.repaint.request();
}

void apply(ClientApp& app, const CorePorts& ports, actions::StartUpdateDownload&) {
    start_update_download(app, ports, ports.now());
}

void apply(ClientApp& app, const CorePorts&, actions::SwitchLoginMode&) {
    app.sign_in.register_mode = !app.sign_in.register_mode;
    // A status left over from the other mode would not fit the new form, so it is dropped.
    app.link.status_text.reset();
}

void apply(ClientApp& app, const CorePorts&, actions::EditLoginName& edit) { app.sign_in.login_name = std::move(edit.text); }

void apply(ClientApp& app, const CorePorts&, actions::EditPassword& edit) { app.sign_in.password = std::move(edit.text); }

void apply(ClientApp& app, const CorePorts&, actions::RememberLoginToggled& toggled) {
    app.sign_in.remember_login = toggled.on;
    // Any change by hand cancels a pending automatic sign-in. Turning it off also deletes the
    // stored login, and the result of that deletion is ignored.
    app.sign_in.auto_login_pending = false;
    // Turning it on stores nothing: the next successful sign-in does.
    if (!toggled.on && app.connection_file) (void)forget_remembered_login(*app.connection_file);
}

void apply(ClientApp& app, const CorePorts&, actions::CancelSignIn& cancel) {
    // The status is cleared before `sign_out`, so whatever `sign_out` itself sets is kept.
    if (cancel.clear_status) app.link.status_text.reset();
    sign_out(app);
}

// Channel search window.

void apply(ClientApp& app, const CorePorts&, actions::OpenSearch& open) { open_search(app.search, open.channel); }

void apply(ClientApp& app, const CorePorts&, actions::EditSearchQuery&) { app.search.phase = search_phase::Hint{}; }

void apply(ClientApp& app, const CorePorts& ports, actions::StartSearch& start) {
    // `start_search` gives the numbered, trimmed command. If it cannot be queued, the search is
    // marked failed, since no results would ever answer it.
    if (!send_command(app.link, start_search(app.search, start.room, start.query, ports.now())))
        fail_refused_search(app.search);
}

void apply(ClientApp& app, const CorePorts&, actions::CloseSearch&) { reset_search(app.search); }

void apply(ClientApp& app, const CorePorts& ports, actions::OpenSearchResult& open) {
    // Only the open channel's loaded lines can be scrolled to.
    if (!app.room_selection.is_text_channel(open.room)) return;
    // The binary search relies on `loaded_lines` being in ascending id order, which
    // `put_in_id_order` keeps.
    auto it = std::lower_bound(app.room.loaded_lines.begin(), app.room.loaded_lines.end(), open.id,
                               [](const ChatLine& line, std::int64_t id) { return line.id < id; });
    // A result that is not among the loaded lines is ignored; no history is fetched for it.
    if (it == app.room.loaded_lines.end() || it->id != open.id) return;
    app.room.scroll_target = ScrollPoint{open.id, 0};
    // The list scrolls to it when it is drawn next.
    ports.repaint.request();
}

// Four-in-a-row table: the board changes only with the server's next "game".

void apply(ClientApp& app, const CorePorts&, actions::TakeSeat&) { send_command(app.link, commands::Sit{}); }

void apply(ClientApp& app, const CorePorts&, actions::LeaveSeat&) { send_command(app.link, commands::Stand{}); }

void apply(ClientApp& app, const CorePorts&, actions::DropDisc& drop) {
    send_command(app.link, commands::Drop{drop.column});
}

void apply(ClientApp& app, const CorePorts&, actions::AskRematch&) { send_command(app.link, commands::Rematch{}); }
// Text channel: message list, composer and message dialogs.

void apply(ClientApp& app, const CorePorts& ports, actions::SetReplyTarget& reply) {
    // A refusal shows its text in the status and skips the repaint; a success repaints so the
    // reply bar appears.
    if (Status set = set_reply_target(app.store, reply.room, reply.target); !set) {
        app.link.status_text = set.error().text;
        return;
    }
    ports.repaint.request();
}

void apply(ClientApp& app, const CorePorts& ports, actions::OpenQuote& quote) {
    // A loaded quote is shown at once, and any outstanding source request is dropped so a late
    // reply cannot replace it. An unloaded one goes through the `ReadMessage` path.
    auto found = lower_bound_by_id(app.room.loaded_lines, quote.id);
    if (found != app.room.loaded_lines.end() && found->id == quote.id) {
        app.room.editor_line = *found;
        app.room.source_request.reset();
        return;
    }
    actions::ReadMessage read{quote.room, quote.id};
    apply(app, ports, read);
}

void apply(ClientApp& app, const CorePorts&, actions::SendReaction& reaction) {
    send_command(app.link, std::move(reaction.command));
}

void apply(ClientApp& app, const CorePorts&, actions::RetryPost& retry) {
    if (Status marked = mark_post_failed(app.store, retry.room, retry.nonce, std::nullopt); !marked)
        app.link.status_text = marked.error().text;
}

void apply(ClientApp& app, const CorePorts&, actions::CancelPost& cancel) {
    if (Status removed = acknowledge_post(app.store, cancel.room, cancel.nonce); !removed)
        app.link.status_text = removed.error().text;
}

void apply(ClientApp& app, const CorePorts&, actions::SaveDraft& save) {
    // The text is kept in memory first, so a failed save loses nothing on screen, only the stored
    // copy.
    app.store.drafts[save.room] = std::move(save.text);
    if (Status saved = save_draft(app.store, save.room); !saved) app.link.status_text = saved.error().text;
}

void apply(ClientApp& app, const CorePorts& ports, actions::SendDraft& send) {
    // The repaint is requested whether or not sending succeeded, so either the cleared composer or
    // the error shows.
    if (Status sent = send_draft(app.store, send.room); !sent) app.link.status_text = sent.error().text;
    ports.repaint.request();
}

// Kept for the composer's focus after a lost connection; the frame clears it before drawing.
void apply(ClientApp& app, const CorePorts&, actions::ComposerFocused&) { app.window.composer_focused = true; }

void apply(ClientApp& app, const CorePorts&, actions::KeepReadingPosition& position) {
    // A frame that moved to a target may have shown no row yet (lines went
    // above it): the view is at the target now.
    app.room.scroll_anchor = position.anchor ? position.anchor : position.reached_target;
    // For example, a frame with no anchor but a reached target of message 40 stores 40 as the
    // anchor.
    app.room.scroll_last_visible = position.last_visible;
    // Outside the scroll area `at_end` is unknown and the previous value is kept.
    if (position.at_end) app.room.scroll_at_end = *position.at_end;
    // A target set after this frame was drawn is still to be reached.
    if (position.reached_target && app.room.scroll_target == position.reached_target) app.room.scroll_target.reset();
}

void apply(ClientApp& app, const CorePorts&, actions::OpenMessageDialog& open) {
    app.room.message_action = std::move(open.dialog);
}

void apply(ClientApp& app, const CorePorts&, actions::TakeNewerVersion&) {
    std::optional<MessageAction>& dialog = app.room.message_action;
    // Without an open dialog or a newer version there is nothing to take.
    if (!dialog || !dialog->newer) return;
    dialog->base = std::move(*dialog->newer);
    dialog->newer.reset();
    // Only an edit dialog has `edit_text`; its field restarts from the newer body, dropping what
    // the user typed.
    if (dialog->edit_text) dialog->edit_text = dialog->base.body;
}

void apply(ClientApp& app, const CorePorts&, actions::SendMessageDialog& send) {
    // The text sent is what tells the user's own edit when it comes back.
    std::optional<std::string> sent;
    // The body is copied out before the command is moved into the send queue.
    if (const auto* edit = std::get_if<commands::EditMessage>(&send.command)) sent = edit->body;
    // The dialog waits for the server only if the command was queued and the dialog is still open.
    if (!send_command(app.link, std::move(send.command)) || !app.room.message_action) return;
    app.room.message_action->awaiting = true;
    // The field now holds exactly the sent text, which is how the returning change is recognised
    // as the user's own edit.
    if (sent && app.room.message_action->edit_text) app.room.message_action->edit_text = std::move(sent);
}

void apply(ClientApp& app, const CorePorts&, actions::CloseMessageDialog&) { app.room.message_action.reset(); }

void apply(ClientApp& app, const CorePorts&, actions::CloseQuotedView&) { app.room.editor_line.reset(); }

// Channels and members panels, account footer, logout confirmation.

void apply(ClientApp& app, const CorePorts&, actions::SelectRoom& select) {
    select_room(app, select.kind, select.value);
}

void apply(ClientApp& app, const CorePorts&, actions::ManageChannel& manage) {
    send_command(app.link, std::move(manage.command));
}

void apply(ClientApp& app, const CorePorts&, actions::OpenChannelManager&) {
    // Only an owner has the window; the channel list closes it when that ends.
    if (app.channel_panel.is_owner) app.channel_panel.manager_open = true;
}

void apply(ClientApp& app, const CorePorts&, actions::CloseChannelManager&) { app.channel_panel.manager_open = false; }

void apply(ClientApp& app, const CorePorts&, actions::AskLogout&) { app.logout_dialog_open = true; }

void apply(ClientApp& app, const CorePorts& ports, actions::AnswerLogout& answer) {
    // Only "Нет" closes the dialog here; `confirm_logout` handles the confirmed case.
    if (answer.confirmed)
        confirm_logout(app, ports);
    else
        app.logout_dialog_open = false;
}

// Voice devices window.

void apply(ClientApp& app, const CorePorts&, actions::ChooseDevice& choice) {
    // A choice arriving after the devices window closed is dropped.
    if (auto& window = app.voice.audio_panel.devices_window) choose_device(*window, choice.direction, std::move(choice.name));
}

void apply(ClientApp& app, const CorePorts& ports, actions::RefreshDevices&) {
    refresh_devices_soon(app, ports.audio);
}

void apply(ClientApp& app, const CorePorts& ports, actions::StartMicrophoneTest&) {
    begin_device_test_soon(app, ports, Direction::Input);
}

void apply(ClientApp& app, const CorePorts& ports, actions::StartSpeakerTest&) {
    begin_device_test_soon(app, ports, Direction::Output);
}

void apply(ClientApp& app, const CorePorts& ports, actions::SaveDevices&) { save_devices(app, ports.audio); }

void apply(ClientApp& app, const CorePorts&, actions::CloseDevicesWindow&) {
    app.voice.audio_panel.devices_window.reset();
}

// Voice room panel and voice controls.

void apply(ClientApp& app, const CorePorts&, actions::JoinVoiceRoom& join) {
    // Only the wish is stored; `request_voice_room` reconciles it with the current room, and a
    // `VoiceState` event that differs from the wish asks again.
    app.voice.wanted_voice_room = join.room;
    request_voice_room(app.link, app.voice);
}

void apply(ClientApp& app, const CorePorts&, actions::LeaveVoiceRoom&) {
    // An empty wish means leaving; the same reconciliation sends it.
    app.voice.wanted_voice_room.reset();
    request_voice_room(app.link, app.voice);
}

void apply(ClientApp& app, const CorePorts&, actions::ToggleMicrophone&) { toggle_microphone(app.link, app.voice); }

void apply(ClientApp& app, const CorePorts&, actions::ToggleSound&) { toggle_sound(app.link, app.voice); }

void apply(ClientApp& app, const CorePorts& ports, actions::OpenDevicesWindow&) {
    open_devices_window_soon(app, ports.audio);
}

}  // namespace

void apply_action(ClientApp& app, const CorePorts& ports, Action action) {
    // The action is taken by value, so the overloads may move strings and commands out of it.
    // Every alternative of `Action` needs an `apply` overload here, or the visit does not compile.
    std::visit([&](auto& a) { apply(app, ports, a); }, action);
}

void apply_actions(ClientApp& app, const CorePorts& ports, Actions actions) {
    // Actions are applied in the order the drawing call returned them, so a later one sees the
    // state changed by an earlier one in the same frame.
    for (Action& action : actions) apply_action(app, ports, std::move(action));
}

}  // namespace quorin
