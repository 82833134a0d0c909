#include "ui/client_state.h"

#include "search/search_state.h"
#include "ui/login.h"
#include "net/send_command.h"

#include <algorithm>
#include <span>
#include <utility>

namespace quorin {

void sign_out(ClientApp& app) {
    app.sign_in.outage_retry_at.reset();
    app.sign_in.session_password.clear();
    app.sign_in.relogin_pending = false;
    app.voice.audio_engine.reset();
    app.voice.audio_panel.devices_window.reset();
    app.voice.audio_panel.audio_restart_at.reset();
    app.voice.audio_panel.last_audio_reconnect.reset();
    app.voice.audio_panel.mic_off = true;
    // Nothing is sent first: the server notices the closed connection.
    app.link.session.reset();
    app.link.account_id.reset();
    app.sign_in.signed_in_at.reset();
    app.window.composer_refocus = false;
    app.logout_dialog_open = false;
    app.voice.voice_room.reset();
    app.voice.voice_request_pending = false;
    app.voice.effective_muted = false;
    app.members.clear();
    app.accounts.clear();
    app.accounts_from_server = false;
    ChannelPanel& panel = app.channel_panel;
    panel.channels.clear();
    panel.is_owner = false;
    // Else it reappears at the next sign-in as owner.
    panel.manager_open = false;
    app.room.loaded_reactions.clear();
    reset_search(app.search);
    app.room.loaded_lines.clear();
    app.game_state = Game{};
    // The old store closes its database here; the window's clock stays.
    SteadyClock clock = std::move(app.store.clock);
    app.store = ChatStore{};
    app.store.clock = std::move(clock);
    app.room.editor_line.reset();
    // Also the request behind the editor: an answer in a later session
    // must not open the editor.
    app.room.source_request.reset();
    app.room.message_action.reset();
    app.link.connected = false;
    app.channels_received = false;
    app.room.older_request.reset();
    app.room.more_history = false;
    app.room.older_button_room = false;
    forget_newer_lines(app.room);
    app.room.scroll_anchor.reset();
    app.room.scroll_target.reset();
    app.room.loaded_room.reset();
    app.voice.wanted_voice_room.reset();
    app.room_selection = RoomSelection::text_channel(0);
    refresh_connection_settings(app);
}

void request_voice_room(SessionLink& link, VoiceState& voice) {
    if (voice.voice_request_pending) return;
    if (voice.wanted_voice_room == voice.voice_room) return;
    voice.audio_engine.reset();
    // Nothing received is played until the server confirms the new room.
    if (link.session && link.session->playback) set_voice_room(*link.session->playback, std::nullopt);
    voice.voice_request_pending = send_command(link, commands::Voice{voice.wanted_voice_room});
}

std::size_t loaded_line_bytes(const ChatLine& line) {
    return sizeof(ChatLine) + line.name.size() + line.body.size();
}

namespace {

std::optional<std::size_t> index_of(const std::vector<ChatLine>& lines, std::int64_t id) {
    auto at = lower_bound_by_id(lines, id);
    if (at == lines.end() || at->id != id) return std::nullopt;
    return static_cast<std::size_t>(at - lines.begin());
}

std::optional<std::size_t> index_of(const std::vector<ChatLine>& lines, const std::optional<ScrollPoint>& row) {
    return row ? index_of(lines, row->message_id) : std::nullopt;
}

// The loaded rows the reader looks at (or is about to, with a scroll
// target), as positions first..last.
struct Sight {
    std::size_t first = 0, last = 0;
};

Sight reader_sight(const RoomView& room) {
    const std::vector<ChatLine>& lines = room.loaded_lines;
    const std::size_t newest = lines.size() - 1;
    const std::optional<std::size_t> top = index_of(lines, room.scroll_anchor);
    // A list not drawn yet opens at its end.
    if (!top) return Sight{newest, newest};
    Sight sight{*top, *top};
    std::optional<std::size_t> bottom;
    if (room.scroll_last_visible) bottom = index_of(lines, *room.scroll_last_visible);
    if (room.scroll_at_end) {
        // The end stays in view: as many of the newest rows as were in sight
        // (lines may have come below them while the list was not drawn).
        const std::size_t rows = bottom && *bottom >= *top ? *bottom - *top : 0;
        sight = Sight{newest - std::min(rows, newest), newest};
    } else if (bottom && *bottom > *top) {
        sight.last = *bottom;
    }
    if (const std::optional<std::size_t> target = index_of(lines, room.scroll_target)) {
        sight.first = std::min(sight.first, *target);
        sight.last = std::max(sight.last, *target);
    }
    return sight;
}

// Where pages of `dropped` (ascending, one after the other) start: every
// kFullPage-th line from the first.
void add_page_starts(std::vector<std::int64_t>& starts, std::span<const ChatLine> dropped) {
    for (std::size_t i = 0; i < dropped.size(); i += kFullPage) starts.push_back(dropped[i].id);
}

// The lines from `dropped` on go above the held ones: the starts of their
// pages come before those known above them. `follow`: the first of them is
// the line right after the held ones.
void drop_above_held(RoomView& room, std::span<const ChatLine> dropped, std::span<const ChatLine> also,
                     bool follow) {
    std::vector<std::int64_t> starts;
    add_page_starts(starts, dropped);
    add_page_starts(starts, also);
    starts.insert(starts.end(), room.newer_starts.begin(), room.newer_starts.end());
    room.newer_starts = std::move(starts);
    room.newer_starts_follow = follow;
}

}  // namespace

void bound_loaded_lines(RoomView& room) {
    std::vector<ChatLine>& lines = room.loaded_lines;
    std::vector<ChatLine>& newer = room.newer_lines;
    // The fetched newer lines follow the loaded ones, as one list.
    auto line_at = [&](std::size_t i) -> const ChatLine& {
        return i < lines.size() ? lines[i] : newer[i - lines.size()];
    };
    std::size_t bytes = 0;
    for (const ChatLine& line : lines) bytes += loaded_line_bytes(line);
    for (const ChatLine& line : newer) bytes += loaded_line_bytes(line);
    const std::size_t count = lines.size() + newer.size();
    if (count <= kLoadedLinesMax && bytes <= kLoadedBytesMax) return;
    if (lines.empty()) {
        stop_filling_newer_lines(room);
        return;
    }
    // Down to kLoadedLinesKept at once, so a busy channel does not move the
    // whole list for every new line.
    const std::size_t keep = count > kLoadedLinesMax ? kLoadedLinesKept : count;
    const Sight sight = reader_sight(room);
    std::size_t front = 0, back = 0;  // lines dropped at either end
    auto over = [&] { return count - front - back > keep || bytes > kLoadedBytesMax; };
    while (over()) {
        const std::size_t above = sight.first - front, below = count - 1 - sight.last - back;
        if (above == 0 && below == 0) break;
        if (above >= below) {
            bytes -= loaded_line_bytes(line_at(front++));
        } else {
            bytes -= loaded_line_bytes(line_at(count - 1 - back++));
        }
    }
    // Only a server sending huge lines fills the memory with the rows in
    // sight alone: then one row stays, the reader's top or the newest.
    const bool follows_end = sight.last == count - 1 && back == 0;
    while (bytes > kLoadedBytesMax && count - front - back > 1) {
        if (follows_end)
            bytes -= loaded_line_bytes(line_at(front++));
        else
            bytes -= loaded_line_bytes(line_at(count - 1 - back++));
    }
    const std::size_t back_of_newer = std::min(back, newer.size());
    const std::size_t back_of_loaded = back - back_of_newer;
    if (back > 0) {
        // The next fill starts just above what stays, not from the
        // channel's newest page again. Only the loaded lines' own tail
        // follows them; fetched lines below them may leave a gap.
        const std::span<const ChatLine> loaded_tail = std::span<const ChatLine>(lines).last(back_of_loaded);
        const std::span<const ChatLine> newer_tail = std::span<const ChatLine>(newer).last(back_of_newer);
        drop_above_held(room, loaded_tail, newer_tail, back_of_loaded > 0 || back_of_newer < newer.size());
    }
    if (back_of_newer > 0) {
        newer.erase(newer.end() - static_cast<std::ptrdiff_t>(back_of_newer), newer.end());
        // Newer lines than these come again with a later fill.
        room.newer_lines_to_end = false;
        if (newer.empty())
            stop_filling_newer_lines(room);
        else
            room.newer_reactions.erase(room.newer_reactions.upper_bound(newer.back().id), room.newer_reactions.end());
    }
    if (back_of_loaded > 0) {
        lines.erase(lines.end() - static_cast<std::ptrdiff_t>(back_of_loaded), lines.end());
        room.loaded_reactions.erase(room.loaded_reactions.upper_bound(lines.back().id), room.loaded_reactions.end());
        room.newer_missing = true;
    }
    if (front > 0) {
        lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(front));
        // Reactions of lines no longer loaded come again with the older page.
        room.loaded_reactions.erase(room.loaded_reactions.begin(),
                                    room.loaded_reactions.lower_bound(lines.front().id));
        room.more_history = true;
        // The top row stays where it was, unless the view follows the
        // channel's end. At the end of what is left while newer lines are
        // missing it stays too: without a target the list would show no row
        // for a frame, and the newer lines joining then would carry the view
        // along to their end.
        if ((!room.scroll_at_end || room.newer_missing) && !room.scroll_target && index_of(lines, room.scroll_anchor))
            room.scroll_target = room.scroll_anchor;
    }
}

void stop_filling_newer_lines(RoomView& room) {
    // Where the pages fetched so far start stays known, though a gap may
    // lie below them.
    if (!room.newer_lines.empty()) drop_above_held(room, room.newer_lines, {}, false);
    room.newest_request = false;
    room.newer_request.reset();
    room.newer_lines = {};
    room.newer_reactions.clear();
    room.newer_lines_to_end = false;
}

void forget_newer_lines(RoomView& room) {
    stop_filling_newer_lines(room);
    room.newer_missing = false;
    room.newer_starts.clear();
    room.newer_starts_follow = false;
}

namespace {

// A line newer than every loaded one while newer lines are missing: it
// joins the fetched ones only while they reach the channel's end.
void add_newer_line(RoomView& room, ChatLine line) {
    std::vector<ChatLine>& newer = room.newer_lines;
    if (newer.empty() || !room.newer_lines_to_end) return;
    auto at = lower_bound_by_id(newer, line.id);
    if (at != newer.end() && at->id == line.id) {
        if (at->revision >= line.revision) return;
        *at = std::move(line);
    } else {
        newer.insert(at, std::move(line));
    }
    bound_loaded_lines(room);
}

}  // namespace

void add_line_to_room(ClientApp& app, ChatLine line) {
    if (!app.room_selection.is_text_channel(line.room) || app.room.loaded_room != line.room) return;
    std::vector<ChatLine>& lines = app.room.loaded_lines;
    // It will come with the older history.
    if (app.room.more_history && !lines.empty() && line.id < lines.front().id) return;
    if (app.room.newer_missing && !lines.empty() && line.id > lines.back().id) return add_newer_line(app.room, std::move(line));
    auto at = lower_bound_by_id(lines, line.id);
    if (at != lines.end() && at->id == line.id) {
        if (at->revision < line.revision) {
            *at = std::move(line);
            // An edit may make a line longer.
            bound_loaded_lines(app.room);
        }
        return;
    }
    const std::size_t before = lines.size();
    lines.insert(at, std::move(line));
    // Only lines the reader has scrolled past go, and only when no older
    // page or scroll target is on its way. A view that follows the end
    // stays there rather than on its top row.
    if (before >= kLinesTrimFrom && !app.room.older_request && !app.room.scroll_target && app.room.scroll_anchor &&
        app.room.scroll_anchor->message_id > lines[kLinesTrimCount].id) {
        if (!app.room.scroll_at_end) app.room.scroll_target = app.room.scroll_anchor;
        lines.erase(lines.begin(), lines.begin() + kLinesTrimCount);
        app.room.more_history = true;
    }
    bound_loaded_lines(app.room);
}

void update_reaction(ReactionsMap& reactions, std::int64_t id, std::string emoji, std::uint64_t count,
                     std::optional<bool> mine) {
    auto [entry, inserted] = reactions.try_emplace(id);
    std::vector<Reaction>& list = entry->second;
    if (count > 0) {
        auto same = std::find_if(list.begin(), list.end(), [&](const Reaction& r) { return r.emoji == emoji; });
        if (same != list.end()) {
            same->count = count;
            if (mine) same->mine = *mine;
        } else {
            list.push_back(Reaction{std::move(emoji), count, mine.value_or(false)});
        }
        return;
    }
    std::erase_if(list, [&](const Reaction& r) { return r.emoji == emoji; });
    if (list.empty()) reactions.erase(entry);
}

void apply_channel_list(ChannelPanel& panel, std::vector<TextChannel> rooms, bool owner) {
    panel.channels = std::move(rooms);
    panel.is_owner = owner;
    if (!owner) panel.manager_open = false;
}

void run_audio_job(ClientApp& app, const AudioPort& audio, AudioJobs::Job job) {
    if (audio.jobs) {
        audio.jobs->post(std::move(job));
        return;
    }
    if (auto step = job()) step(app);
}

namespace {

void apply_mute_state(SessionLink& link, VoiceState& voice) {
    voice.effective_muted = !voice.audio_engine || voice.audio_panel.sound_off || voice.audio_panel.mic_off ||
                            !voice.audio_engine->input_ok;
    if (voice.audio_engine) set_microphone_muted(*voice.audio_engine, voice.effective_muted);
    send_command(link, commands::Mute{voice.effective_muted});
}

void settle_audio_start(SessionLink& link, VoiceState& voice, std::uint64_t ticket, Result<AudioEngineStart>& started) {
    // A later restart, a sign-out or leaving the room made this start stale.
    if (ticket != voice.audio_panel.engine_ticket || !link.session || !voice.voice_room) return;
    auto& failure = voice.audio_panel.audio_failure_text;
    if (!started) {
        voice.audio_panel.mic_off = true;
        link.status_text = started.error().text;
        failure = link.status_text;
    } else {
        // A missing or substituted microphone never transmits until the
        // user switches it on.
        if (!started->engine.input_ok || started->engine.mic_fell_back) voice.audio_panel.mic_off = true;
        if (started->status) {
            link.status_text = std::move(*started->status);
            failure = link.status_text;
        } else if (failure && link.status_text == failure) {
            // The audio works again: what went wrong before is no news.
            link.status_text.reset();
        }
        if (!started->status) failure.reset();
        voice.audio_engine.emplace(std::move(started->engine));
    }
    apply_mute_state(link, voice);
}

}  // namespace

void restart_audio(ClientApp& app, const AudioPort& audio) {
    app.voice.audio_engine.reset();
    app.voice.audio_panel.audio_restart_at.reset();
    const std::uint64_t ticket = ++app.voice.audio_panel.engine_ticket;
    if (app.voice.audio_panel.devices_window && audio.stop_device_tests)
        audio.stop_device_tests(*app.voice.audio_panel.devices_window);
    // Without an engine the microphone is muted whatever else holds.
    app.voice.effective_muted = true;
    if (!app.link.session) return;
    if (app.link.session->playback) {
        set_voice_room(*app.link.session->playback, app.voice.voice_room);
        set_sound_off(*app.link.session->playback, app.voice.audio_panel.sound_off);
    }
    if (!app.voice.voice_room) return;
    if (!audio.start_engine) {
        apply_mute_state(app.link, app.voice);
        return;
    }
    AudioEngineRequest request{app.link.session->voice_frames, app.link.session->playback, *app.voice.voice_room,
                               app.voice.audio_panel.settings};
    // "mute" goes once the engine's fate is known.
    run_audio_job(app, audio, [start = audio.start_engine, request = std::move(request), ticket]() -> AudioJobs::Step {
        auto started = std::make_shared<Result<AudioEngineStart>>(start(request));
        return [started, ticket](ClientApp& app) { settle_audio_start(app.link, app.voice, ticket, *started); };
    });
}

}  // namespace quorin
