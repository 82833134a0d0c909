#include "ui/apply_events.h"

#include "client_chat/edit_conflict.h"
#include "client_chat/outbox.h"
#include "search/search_state.h"
#include "net/send_command.h"
#include "ui/client_state.h"
#include "ui/session_notices.h"
#include "ui/voice_audio.h"
#include "ui/welcome.h"

#include <quorin/outage.h>
#include <quorin/text.h>

#include <algorithm>
#include <utility>

namespace quorin {

CorePorts default_core_ports(WindowPort* window) {
    CorePorts ports;
    ports.window = window;
    ports.unix_now = [] { return unix_now_secs(); };
    ports.spawn_session = default_session_spawner();
    ports.audio = default_audio_port();
    return ports;
}

namespace {

bool listed(const std::vector<TextChannel>& channels, std::uint64_t id) {
    return std::any_of(channels.begin(), channels.end(), [&](const TextChannel& c) { return c.id == id; });
}

// The loaded line with this id, by binary search over the ascending ids.
ChatLine* find_loaded(std::vector<ChatLine>& lines, std::int64_t id) {
    auto at = lower_bound_by_id(lines, id);
    return at != lines.end() && at->id == id ? &*at : nullptr;
}

void reset_text_view(ClientApp& app) {
    app.room.editor_line.reset();
    app.room.source_request.reset();
    app.room.loaded_reactions.clear();
    reset_search(app.search);
    app.room.loaded_lines.clear();
    app.room.loaded_room.reset();
    app.room.older_request.reset();
    app.room.more_history = false;
    app.room.older_button_room = false;
    forget_newer_lines(app.room);
}

void apply(ClientApp& app, events::Channels& event) {
    const bool again = app.channels_received;
    apply_channel_list(app.channel_panel, std::move(event.rooms), event.owner);
    app.channels_received = true;
    const std::vector<TextChannel>& channels = app.channel_panel.channels;
    if (!again) {
        // The remembered room is used once; an unlisted one is forgotten.
        std::optional<std::uint64_t> remembered = std::exchange(app.store.navigation, std::nullopt);
        if (remembered && listed(channels, *remembered))
            app.room_selection = RoomSelection::text_channel(*remembered);
    }
    if (app.room_selection.kind != RoomKind::TextChannel) return;
    const std::uint64_t selected = app.room_selection.value;
    if (listed(channels, selected)) {
        if (!again && selected != 0) send_command(app.link, commands::Open{selected});
        return;
    }
    reset_text_view(app);
    if (channels.empty()) {
        app.room_selection = RoomSelection::game_room();
        return;
    }
    const std::uint64_t first = channels.front().id;
    app.room_selection = RoomSelection::text_channel(first);
    send_command(app.link, commands::Open{first});
}

void apply(ClientApp& app, events::Notice& event) { app.link.status_text = std::move(event.message); }

void apply(ClientApp& app, events::Posted& event) {
    if (Status acknowledged = acknowledge_post(app.store, event.room, event.nonce); !acknowledged)
        app.link.status_text = acknowledged.error().text;
    add_line_to_room(app, std::move(event.line));
}

void apply(ClientApp& app, events::PostFailed& event) {
    app.link.status_text = event.message;
    if (Status marked = mark_post_failed(app.store, event.room, event.nonce, std::move(event.message)); !marked)
        app.link.status_text = marked.error().text;
}

// A page out of order is put in id order (a repeated id keeps its first
// copy): every lookup of the loaded lines is a binary search by id.
void put_in_id_order(std::vector<ChatLine>& lines) {
    std::stable_sort(lines.begin(), lines.end(), [](const ChatLine& a, const ChatLine& b) { return a.id < b.id; });
    lines.erase(std::unique(lines.begin(), lines.end(), [](const ChatLine& a, const ChatLine& b) { return a.id == b.id; }),
                lines.end());
}

// A page below the loaded lines: the channel's newest (no `before`), one
// before the lines fetched so far, or the first of a fill from a known
// start; in id order; `first` when it is the channel's first page. Once the
// pages meet the last loaded line they join the loaded lines, else the page
// before them is asked for.
void take_newer_page(SessionLink& link, RoomView& room, std::vector<ChatLine> page, ReactionsMap& reactions,
                     std::optional<std::int64_t> before, bool first) {
    std::vector<ChatLine>& loaded = room.loaded_lines;
    if (loaded.empty() || !room.loaded_room) return forget_newer_lines(room);
    const std::int64_t last = loaded.back().id;
    // The page starts right after the last loaded line, as a start known
    // from an earlier fill says, though its id is higher.
    bool follows = false;
    if (room.newer_lines.empty()) {
        std::vector<std::int64_t>& starts = room.newer_starts;
        const bool known = room.newer_starts_follow && !starts.empty();
        const bool starts_at_first = known && !page.empty() && page.front().id == starts.front();
        if (!before) {
            // The channel's newest: nothing above it is missing.
            follows = starts_at_first;
            starts.clear();
        } else if (known && starts.size() >= 2 && starts[1] == *before) {
            follows = starts_at_first;
            starts.erase(starts.begin());
            // Lines gone from the server: what follows is no longer known.
            room.newer_starts_follow = !page.empty();
        } else if (!room.newer_starts_follow && !starts.empty() && starts.front() == *before) {
            // The page ends right before the first start.
            room.newer_starts_follow = true;
        } else {
            starts.clear();
        }
    }
    // An empty page has nothing before it either.
    const bool meets = first || page.empty() || page.front().id <= last || follows;
    if (!before) room.newer_lines_to_end = true;
    for (auto& [id, line_reactions] : reactions)
        if (id > last) room.newer_reactions[id] = std::move(line_reactions);
    page.insert(page.end(), std::make_move_iterator(room.newer_lines.begin()),
                std::make_move_iterator(room.newer_lines.end()));
    room.newer_lines = std::move(page);
    std::vector<ChatLine>& newer = room.newer_lines;
    if (!meets) {
        const std::int64_t next = newer.front().id;
        if (!send_command(link, commands::Older{*room.loaded_room, next})) return stop_filling_newer_lines(room);
        room.newer_request = next;
        bound_loaded_lines(room);
        return;
    }
    auto joining = std::upper_bound(newer.begin(), newer.end(), last,
                                    [](std::int64_t id, const ChatLine& line) { return id < line.id; });
    // Loaded lines the pages hold again take their later revisions.
    for (auto again = newer.begin(); again != joining; ++again) {
        ChatLine* held = find_loaded(loaded, again->id);
        if (held && held->revision < again->revision) *held = std::move(*again);
    }
    loaded.insert(loaded.end(), std::make_move_iterator(joining), std::make_move_iterator(newer.end()));
    newer.clear();
    room.loaded_reactions.merge(room.newer_reactions);
    room.newer_missing = !room.newer_lines_to_end;
    stop_filling_newer_lines(room);
    // The view keeps its top row instead of following the new end; without
    // one it goes on from the last line it had.
    const bool anchored = room.scroll_anchor && find_loaded(loaded, room.scroll_anchor->message_id);
    room.scroll_target = anchored ? *room.scroll_anchor : ScrollPoint{last, 0};
    bound_loaded_lines(room);
}

void apply(ClientApp& app, events::Older& event) {
    if (!app.room_selection.is_text_channel(event.room)) return;
    if (app.room.newer_request == event.before && app.room.loaded_room == event.room) {
        app.room.newer_request.reset();
        const bool first = event.lines.size() < kFullPage;
        std::erase_if(event.lines,
                      [&](const ChatLine& line) { return line.room != event.room || line.id >= event.before; });
        put_in_id_order(event.lines);
        return take_newer_page(app.link, app.room, std::move(event.lines), event.reactions, event.before, first);
    }
    if (app.room.older_request != event.before) return;
    app.room.more_history = event.lines.size() >= kFullPage;
    app.room.older_request.reset();
    std::erase_if(event.lines,
                  [&](const ChatLine& line) { return line.room != event.room || line.id >= event.before; });
    // Nothing goes in front to keep the rows where they were when the
    // button goes: its room stays instead.
    if (event.lines.empty()) {
        app.room.older_button_room = true;
        return;
    }
    put_in_id_order(event.lines);
    for (auto& [id, reactions] : event.reactions) app.room.loaded_reactions[id] = std::move(reactions);
    event.lines.insert(event.lines.end(), std::make_move_iterator(app.room.loaded_lines.begin()),
                       std::make_move_iterator(app.room.loaded_lines.end()));
    app.room.loaded_lines = std::move(event.lines);
    // The message list keeps the row that was on top where it was.
    app.room.scroll_target = app.room.scroll_anchor;
    // Paging back far enough drops lines at the newest end.
    bound_loaded_lines(app.room);
}

void apply(ClientApp& app, events::ReactionChanged& event) {
    if (!app.channels_received || !app.room_selection.is_text_channel(event.room) ||
        app.room.loaded_room != event.room || app.room.loaded_lines.empty())
        return;
    const ChatLine* line = find_loaded(app.room.loaded_lines, event.id);
    if (!line) {
        // A line fetched below the loaded ones keeps its reactions current too.
        const ChatLine* newer = find_loaded(app.room.newer_lines, event.id);
        if (newer && !newer->deleted)
            update_reaction(app.room.newer_reactions, event.id, std::move(event.emoji), event.count, event.mine);
        return;
    }
    if (line->deleted) return;
    update_reaction(app.room.loaded_reactions, event.id, std::move(event.emoji), event.count, event.mine);
}

void apply(ClientApp& app, events::SearchResults& event) {
    if (!app.channels_received || !app.room_selection.is_text_channel(event.room) ||
        !listed(app.channel_panel.channels, event.room))
        return;
    SearchState& search = app.search;
    if (!search.open || search.channel != event.room) return;
    const auto* searching = std::get_if<search_phase::Searching>(&search.phase);
    if (!searching || searching->request != event.request) return;
    search.phase = search_phase::Results{std::move(event.lines)};
}

void apply(ClientApp& app, events::MessageChanged& event) {
    ChatLine& line = event.line;
    if (app.room.editor_line && app.room.editor_line->id == line.id && app.room.editor_line->room == line.room &&
        app.room.editor_line->revision < line.revision)
        app.room.editor_line = line;
    if (line.deleted) {
        app.room.loaded_reactions.erase(line.id);
        app.room.newer_reactions.erase(line.id);
    }
    SearchState& search = app.search;
    if (search.open && search.channel == line.room &&
        !std::holds_alternative<search_phase::Hint>(search.phase))
        search.phase = search_phase::HistoryChanged{};
    if (app.room.message_action && check_edit_conflict(*app.room.message_action, line)) app.room.message_action.reset();
    if (app.room_selection.is_text_channel(line.room) && !app.room.loaded_lines.empty()) {
        ChatLine* loaded = find_loaded(app.room.loaded_lines, line.id);
        // Deleted lines stay in the list, marked.
        if (!loaded) loaded = find_loaded(app.room.newer_lines, line.id);
        if (loaded && loaded->revision < line.revision) {
            *loaded = std::move(line);
            bound_loaded_lines(app.room);  // an edit may make a line longer
        }
    }
}

void apply(ClientApp& app, events::MessageSource& event) {
    const ChatLine& line = event.line;
    if (app.room.source_request != SourceRequest{line.room, line.id} || !app.channels_received ||
        !listed(app.channel_panel.channels, line.room) || !app.room_selection.is_text_channel(line.room))
        return;
    app.room.editor_line = std::move(event.line);
    app.room.source_request.reset();
}

void apply(ClientApp& app, const CorePorts& ports, events::VoiceState& event) {
    app.voice.voice_room = event.room;
    app.voice.voice_request_pending = false;
    if (app.voice.voice_room == app.voice.wanted_voice_room)
        restart_audio(app, ports.audio);
    else
        request_voice_room(app.link, app.voice);
}

void apply(ClientApp& app, const CorePorts& ports, events::Error& event) {
    app.room.source_request.reset();
    if (app.room.message_action) app.room.message_action->awaiting = false;
    app.room.older_request.reset();
    // It may answer a page below the loaded lines: the reader reaching the
    // last one starts again.
    if (app.room.newest_request || app.room.newer_request) stop_filling_newer_lines(app.room);
    app.link.status_is_login_error = !app.link.account_id;
    app.link.status_text = std::move(event.message);
    if (app.voice.voice_request_pending) {
        app.voice.voice_request_pending = false;
        app.voice.wanted_voice_room = app.voice.voice_room;
        restart_audio(app, ports.audio);
    }
}

// Sorted by the fully lower-cased name as UTF-8 bytes; equal keys keep
// their arrival order.
template <class T>
std::vector<T> sorted_by_name(std::vector<T> items) {
    std::vector<std::pair<std::string, std::size_t>> keys;
    keys.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) keys.emplace_back(lower_full(items[i].name), i);
    std::stable_sort(keys.begin(), keys.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<T> sorted;
    sorted.reserve(items.size());
    for (const auto& key : keys) sorted.push_back(std::move(items[key.second]));
    return sorted;
}

void apply(ClientApp& app, events::Presence& event) {
    if (app.link.session && app.link.session->playback) {
        std::vector<std::uint64_t> in_room;
        if (app.voice.voice_room) {
            for (const Member& member : event.members)
                if (member.voice == app.voice.voice_room) in_room.push_back(member.id);
        }
        retain_speakers(*app.link.session->playback, in_room);
    }
    std::vector<Member> members = sorted_by_name(std::move(event.members));
    if (!event.accounts) {
        if (!app.accounts_from_server) {
            app.accounts.clear();
            app.accounts.reserve(members.size());
            for (const Member& member : members) app.accounts.push_back(Account{member.id, member.name});
        }
    } else {
        app.accounts = sorted_by_name(std::move(*event.accounts));
        app.accounts_from_server = true;
    }
    app.members = std::move(members);
}

void apply(ClientApp& app, events::History& event) {
    if (!app.room_selection.is_text_channel(event.room)) return;
    if (!app.store.connection || !save_navigation(app.store, event.room)) app.link.status_text = kStoreWriteFailedText;
    const bool first = event.lines.size() < kFullPage;
    put_in_id_order(event.lines);
    // The reader reached the end of what was left after newer lines were
    // dropped: the newest page is the first of those that fill the gap.
    if (std::exchange(app.room.newest_request, false) && app.room.newer_missing && app.room.loaded_room == event.room &&
        !app.room.loaded_lines.empty()) {
        std::erase_if(event.lines, [&](const ChatLine& line) { return line.room != event.room; });
        return take_newer_page(app.link, app.room, std::move(event.lines), event.reactions, std::nullopt, first);
    }
    app.room.more_history = !first;
    app.room.older_button_room = false;
    app.room.older_request.reset();
    app.room.loaded_lines = std::move(event.lines);
    app.room.loaded_reactions = std::move(event.reactions);
    app.room.loaded_room = event.room;
    forget_newer_lines(app.room);
    bound_loaded_lines(app.room);
}

void apply(ClientApp& app, events::Line& event) { add_line_to_room(app, std::move(event.line)); }

void apply(ClientApp& app, events::Game& event) { app.game_state = event.game; }

// False: the item dropped the session; nothing more is taken.
bool apply_item(ClientApp& app, const CorePorts& ports, EventQueueItem& item) {
    if (auto* notice = std::get_if<SessionNotice>(&item))
        return apply_session_notice(app, ports, std::move(*notice)) == NoticeOutcome::Continue;
    Event& event = std::get<Event>(item);
    if (auto* welcome = std::get_if<events::Welcome>(&event))
        return apply_welcome(app, ports, std::move(*welcome)) == WelcomeOutcome::Applied;
    std::visit(
        [&](auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, events::Welcome>) {
            } else if constexpr (std::is_same_v<E, events::VoiceState> || std::is_same_v<E, events::Error>) {
                apply(app, ports, e);
            } else {
                apply(app, e);
            }
        },
        event);
    return true;
}

// At most one outbox entry per frame, once signed in and the channel list is in.
void hand_over_outbox_entry(ClientApp& app) {
    if (!app.link.connected || !app.channels_received) return;
    Status handed = hand_over_outbox(app.store, [&](Command&& command) {
        return app.link.session && app.link.session->commands.try_send(std::move(command)) == QueueSend::Queued;
    });
    if (!handed) app.link.status_text = handed.error().text;
}

}  // namespace

void apply_events(ClientApp& app, const CorePorts& ports) {
    while (app.link.session) {
        EventQueueItem item;
        if (app.link.session->events.try_receive(item) != QueueReceive::Item) break;
        if (!apply_item(app, ports, item)) break;
    }
    hand_over_outbox_entry(app);
}

void run_core_frame(ClientApp& app, const CorePorts& ports) {
    run_automatic_login(app, ports);
    apply_events(app, ports);
}

}  // namespace quorin
