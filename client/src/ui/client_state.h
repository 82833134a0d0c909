// State operations on the application object that several callers share:
// signing out, asking for a voice room, keeping the loaded lines of the
// shown channel, reaction counts, the channel list, and restarting audio.
// Window thread only; none of them fails.
#pragma once

#include "ui/audio_jobs.h"
#include "ui/client_app.h"

#include <quorin/protocol.h>
#include <quorin/result.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorin {

// Returns the object to the signed-out state and ends the session; last it
// takes over changed server settings.
void sign_out(ClientApp& app);

// Asks the server to move us into `wanted_voice_room` (none: leave voice),
// unless a request is pending or the wish is already met.
void request_voice_room(SessionLink& link, VoiceState& voice);

// Bounding of the loaded lines: above kLinesTrimFrom lines, the
// kLinesTrimCount oldest go once the reader has scrolled past them; the
// view keeps its top row, or its end while it follows the end.
inline constexpr std::size_t kLinesTrimFrom = 600;
inline constexpr std::size_t kLinesTrimCount = 100;

// A hard bound on the loaded lines whatever the reader does: above
// kLoadedLinesMax lines (down to kLoadedLinesKept at once) or
// kLoadedBytesMax bytes of text, lines go with their reactions, never the
// rows in sight: first from the end farther from them, older ones before
// newer ones. Dropped older lines come again with the older-history
// button, dropped newer ones page by page (newer_missing): where the pages
// of the dropped ones start is kept (newer_starts), so each fill asks for
// the page right above the loaded lines; lines never fetched come down
// from the channel's newest page. The lines of such pages still waiting
// below the loaded ones count too, as the farthest below the reader. Only
// rows in sight that alone pass the bytes go too, down to the reader's top
// row (the newest line while the view follows the end).
inline constexpr std::size_t kLoadedLinesMax = 3000;
inline constexpr std::size_t kLoadedLinesKept = kLoadedLinesMax - kLinesTrimCount;
inline constexpr std::size_t kLoadedBytesMax = std::size_t{8} << 20;
// What one loaded line counts against kLoadedBytesMax.
std::size_t loaded_line_bytes(const ChatLine& line);
void bound_loaded_lines(RoomView& room);

// The server gives history in pages of this many lines; a shorter page
// is the channel's first.
inline constexpr std::size_t kFullPage = 100;

// Stops bringing back the dropped newer lines: the pages fetched so far
// (where they start stays known) and the requests go; newer_missing stays,
// so the reader reaching the last loaded line starts again.
void stop_filling_newer_lines(RoomView& room);
// Also forgets that newer lines are missing and where their pages start:
// a new channel view.
void forget_newer_lines(RoomView& room);

// Puts a new line of the shown text channel into the loaded lines, in id
// order; a known id is replaced only by a higher revision. A line newer than
// the loaded ones while newer_missing joins the fetched newer lines when
// they reach the channel's end, else comes later with them. Then the hard
// bound above applies.
void add_line_to_room(ClientApp& app, ChatLine line);

// One emoji's new count on one message; `mine` absent keeps the old flag.
void update_reaction(ReactionsMap& reactions, std::int64_t id, std::string emoji, std::uint64_t count,
                     std::optional<bool> mine);

// Installs the channel list; a non-owner loses the management window (its
// fields follow in follow_channel_list, ui/channel_manager.h).
inline constexpr std::size_t kChannelFilterFrom = 6;
void apply_channel_list(ChannelPanel& panel, std::vector<TextChannel> rooms, bool owner);

// What an engine start needs of the client state, copied so that the
// start can run away from the window thread.
struct AudioEngineRequest {
    VoiceFrameSender voice_frames;
    std::shared_ptr<PlaybackState> playback;
    std::uint64_t room = 0;
    AudioSettings settings;
};

// The audio work's side of restart_audio.
struct AudioPort {
    // The devices window's device lists and test streams; none: no audio.
    AudioHost* host = nullptr;
    // Stops the microphone and speaker tests of the open devices window.
    std::function<void(DevicesWindow&)> stop_device_tests;
    // Opens microphone and speakers for the room with the session's voice
    // queue and playback; the error is the user's text.
    std::function<Result<AudioEngineStart>(const AudioEngineRequest&)> start_engine;
    // Where work that may wait for the sound server runs; none: in place.
    std::shared_ptr<AudioJobs> jobs;
};

// Runs `job` on the port's audio thread and its step on the window thread
// later, or both at once without one.
void run_audio_job(ClientApp& app, const AudioPort& audio, AudioJobs::Job job);

// Ends the running engine and, with a session, points playback at
// `voice_room`; in a voice room starts a new engine (on the audio thread),
// then applies the microphone state to it and sends "mute" with
// `effective_muted`. A start overtaken by a later restart is dropped.
void restart_audio(ClientApp& app, const AudioPort& audio);

}  // namespace quorin
