#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "audio/playback.h"

namespace quorin {
namespace {

std::vector<std::uint8_t> samples_of(const std::vector<std::int16_t>& values) {
    std::vector<std::uint8_t> bytes;
    for (std::int16_t v : values) {
        auto u = static_cast<std::uint16_t>(v);
        bytes.push_back(static_cast<std::uint8_t>(u & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(u >> 8));
    }
    return bytes;
}

std::vector<std::uint8_t> constant_frame(std::int16_t v) {
    return samples_of(std::vector<std::int16_t>(kVoiceFrameSamples, v));
}

void receive(PlaybackState& p, std::uint64_t speaker, std::uint8_t room,
             const std::vector<std::uint8_t>& samples) {
    receive_voice_frame(p, speaker, room, samples);
}

std::size_t held(PlaybackState& p, std::uint64_t speaker) {
    std::lock_guard lock(p.mutex);
    const SpeakerBuffer* b = p.speakers.find(speaker);
    return b ? b->samples.size() : 0;
}

bool playing(PlaybackState& p, std::uint64_t speaker) {
    std::lock_guard lock(p.mutex);
    const SpeakerBuffer* b = p.speakers.find(speaker);
    return b && b->playing;
}

std::size_t speaker_count(PlaybackState& p) {
    std::lock_guard lock(p.mutex);
    return p.speakers.size();
}

template <class T>
std::vector<T> mix(MixerState& m, std::size_t frames) {
    std::vector<T> out(frames * m.channels);
    mix_playback(m, std::span<T>(out));
    return out;
}

// Speaker 5 heard one frame in, one frame out (`play` takes a frame's
// samples from the device) for `seconds`: the lowest level after an append,
// each second.
template <class Play>
std::vector<std::size_t> lowest_each_second(PlaybackState& p, Play play, std::size_t seconds) {
    std::vector<std::size_t> level;
    for (std::size_t second = 0; second < seconds; ++second) {
        std::size_t lowest = kSpeakerCapacity;
        for (std::size_t i = 0; i < kSpeakerDrainFrames; ++i) {
            receive(p, 5, 1, constant_frame(16384));
            lowest = std::min(lowest, held(p, 5));
            play(kVoiceFrameSamples);
        }
        level.push_back(lowest);
    }
    return level;
}

TEST(PlaybackState, StartsWithNoRoomNoSpeakersAndSoundOn) {
    auto p = make_playback_state();
    EXPECT_FALSE(p->room.has_value());
    EXPECT_EQ(p->speakers.size(), 0u);
    EXPECT_FALSE(p->sound_off);
}

TEST(PlaybackState, AcceptsOnlyWholeFramesForTheCurrentRoomWhileSoundIsOn) {
    struct Case {
        const char* what;
        std::optional<std::uint64_t> room;
        std::uint8_t room_byte;
        bool sound_off;
        std::size_t sample_bytes;
        bool kept;
    };
    const std::vector<Case> cases{
        {"same room", 1, 1, false, 640, true},
        {"other room", 1, 0, false, 640, false},
        {"no room", std::nullopt, 0, false, 640, false},
        {"sound off", 1, 1, true, 640, false},
        {"short samples", 1, 1, false, 639, false},
        {"long samples", 1, 1, false, 641, false},
        {"no samples", 1, 1, false, 0, false},
        // Senders put only the low 8 bits of the room id on the wire.
        {"room 300 as byte 44", 300, 44, false, 640, true},
        {"room 256 as byte 0", 256, 0, false, 640, true},
        {"room 300 with byte 45", 300, 45, false, 640, false},
        {"room 255", 255, 255, false, 640, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto p = make_playback_state();
        set_voice_room(*p, c.room);
        set_sound_off(*p, c.sound_off);
        receive(*p, 42, c.room_byte, std::vector<std::uint8_t>(c.sample_bytes, 0));
        EXPECT_EQ(held(*p, 42), c.kept ? kVoiceFrameSamples : 0u);
        EXPECT_EQ(speaker_count(*p), c.kept ? 1u : 0u);
    }
}

TEST(PlaybackState, NinthSpeakerIsIgnoredUntilOneOfTheEightIsRemoved) {
    auto p = make_playback_state();
    set_voice_room(*p, 0);
    for (std::uint64_t id = 1; id <= 8; ++id) receive(*p, id * 10, 0, constant_frame(0));
    // Emptied buffers keep their places among the eight.
    MixerState m = make_mixer_state(p, 1, 16000);
    receive(*p, 10, 0, constant_frame(0));
    mix<float>(m, 640);
    ASSERT_EQ(held(*p, 10), 0u);

    receive(*p, 99, 0, constant_frame(100));
    EXPECT_EQ(speaker_count(*p), 8u);
    EXPECT_EQ(held(*p, 99), 0u);

    std::vector<std::uint64_t> present{10, 20, 30, 40, 50, 60, 70, 99};  // 80 left
    retain_speakers(*p, present);
    EXPECT_EQ(speaker_count(*p), 7u);
    receive(*p, 99, 0, constant_frame(100));
    EXPECT_EQ(held(*p, 99), kVoiceFrameSamples);

    std::lock_guard lock(p->mutex);
    std::vector<std::uint64_t> order;
    for (std::size_t i = 0; i < p->speakers.size(); ++i) order.push_back(p->speakers.id_at(i));
    EXPECT_EQ(order, (std::vector<std::uint64_t>{10, 20, 30, 40, 50, 60, 70, 99}));
}

TEST(PlaybackState, RetainWithNoIdsRemovesEverySpeaker) {
    auto p = make_playback_state();
    set_voice_room(*p, 1);
    receive(*p, 5, 1, constant_frame(0));
    receive(*p, 6, 1, constant_frame(0));
    retain_speakers(*p, {});
    EXPECT_EQ(speaker_count(*p), 0u);
}

TEST(PlaybackState, RoomChangeAndSoundOffRemoveBufferedVoice) {
    auto p = make_playback_state();
    set_voice_room(*p, 1);
    receive(*p, 5, 1, constant_frame(1000));
    set_voice_room(*p, 1);  // even the same room starts afresh
    EXPECT_EQ(speaker_count(*p), 0u);

    receive(*p, 5, 1, constant_frame(1000));
    set_sound_off(*p, false);  // switching on keeps what is there
    EXPECT_EQ(held(*p, 5), kVoiceFrameSamples);
    set_sound_off(*p, true);
    EXPECT_EQ(speaker_count(*p), 0u);
    receive(*p, 5, 1, constant_frame(1000));
    EXPECT_EQ(speaker_count(*p), 0u);
    set_sound_off(*p, false);  // brings nothing back, accepts at once
    EXPECT_EQ(speaker_count(*p), 0u);
    receive(*p, 5, 1, constant_frame(1000));
    EXPECT_EQ(held(*p, 5), kVoiceFrameSamples);
}

TEST(PlaybackState, PlaysFromFortyMillisecondsAndTrimsAbove1920Samples) {
    auto p = make_playback_state();
    set_voice_room(*p, 1);
    receive(*p, 5, 1, constant_frame(0));
    EXPECT_FALSE(playing(*p, 5));
    receive(*p, 5, 1, constant_frame(0));
    EXPECT_TRUE(playing(*p, 5));
    for (int i = 0; i < 4; ++i) receive(*p, 5, 1, constant_frame(0));
    ASSERT_EQ(held(*p, 5), 1920u);
    receive(*p, 5, 1, constant_frame(0));
    EXPECT_EQ(held(*p, 5), 2240u);  // 1920 is not trimmed

    // Play 319 samples at 16 kHz: 1921 left, then trimmed to 1601 before the append.
    MixerState m = make_mixer_state(p, 1, 16000);
    mix<float>(m, 319);
    ASSERT_EQ(held(*p, 5), 1921u);
    receive(*p, 5, 1, constant_frame(0));
    EXPECT_EQ(held(*p, 5), 1921u);
}

// A steady speaker against devices of different periods, as PipeWire runs
// them: a frame every 20 ms, handed over at the end of the sender's period
// (the same graph clock), arriving just after the mixer took its buffer;
// the speaker begins once the stream has run a few buffers. Once heard, the voice must never break: a buffer started at 40 ms ran
// empty inside the first 42.7 ms output buffer and waited again, for ever.
TEST(PlaybackState, StartWaitsForOneDevicePeriodAndThenNeverBreaks) {
    struct Case {
        std::uint32_t rate;
        std::size_t buffer;  // device frames one output buffer takes
        std::size_t start;   // samples a waiting buffer needs
    };
    for (const Case c : {Case{48000, 2048, 1003}, Case{48000, 1024, 662}, Case{48000, 512, 640},
                         Case{44100, 282, 640}}) {
        SCOPED_TRACE("rate " + std::to_string(c.rate) + ", buffer " + std::to_string(c.buffer));
        auto p = make_playback_state();
        set_voice_room(*p, 1);
        MixerState m = make_mixer_state(p, 1, c.rate);
        const std::size_t frame_every = c.rate / 50;  // device frames per 20 ms
        const std::size_t talk_from = 3 * c.buffer;
        std::size_t sent = 0;
        bool heard = false;
        std::size_t breaks = 0;
        for (std::size_t t = 0; t < c.rate * 10; t += c.buffer) {
            for (float v : mix<float>(m, c.buffer)) {
                if (v != 0.0f) heard = true;
                breaks += heard && v == 0.0f;
            }
            // Frames completed by the end of this period arrive now.
            while (talk_from + (sent + 1) * frame_every <= t + c.buffer) {
                receive(*p, 5, 1, constant_frame(16384));
                ++sent;
            }
        }
        EXPECT_TRUE(heard);
        EXPECT_EQ(breaks, 0u) << "silent output frames after the voice began";
        std::lock_guard lock(p->mutex);
        EXPECT_EQ(p->start_samples, c.start);
    }
}

// A speaker at 50 frames a second against a steady device that once asks
// for a buffer far longer than its period (the server refilling its whole
// buffer after an underrun); the speaker pauses soon after and talks on.
// The start a buffer waits for follows the device's period: taken as the
// longest request ever seen it stayed above what a trimmed buffer can hold,
// and the speaker was never heard again.
TEST(PlaybackState, OneLongRequestOfTheDeviceNeverSilencesASpeaker) {
    struct Case {
        const char* name;
        std::size_t buffer;       // device frames per output buffer at 48 kHz
        std::size_t long_buffer;  // the one long request
        std::size_t start;        // the start the period alone asks for
    };
    const Case cases[] = {
        {"1024 then 6144", 1024, 6144, 662},
        {"1024 then 12288", 1024, 12288, 662},
        {"2048 then 8192", 2048, 8192, 1003},
        {"480 then 4096", 480, 4096, 640},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = make_playback_state();
        set_voice_room(*p, 1);
        MixerState m = make_mixer_state(p, 1, 48000);
        constexpr std::size_t kFrameEvery = 960;  // device frames per 20 ms
        const std::size_t long_at = 48000 * 2;
        const std::size_t pause_from = long_at + 48000 / 5;
        const std::size_t talk_again = pause_from + 48000 * 2 / 5;
        const std::size_t end = 48000 * 12;
        std::size_t next_frame = 3 * c.buffer + 7;
        std::size_t next_buffer = 0;
        bool long_done = false;
        std::optional<std::size_t> heard_again;  // device frame of the first voice after the pause
        std::size_t breaks = 0;                  // silent frames from a second after that on
        while (next_frame < end || next_buffer < end) {
            if (next_frame <= next_buffer) {
                if (next_frame < pause_from || next_frame >= talk_again) receive(*p, 5, 1, constant_frame(16384));
                next_frame += kFrameEvery;
                continue;
            }
            const bool is_long = !long_done && next_buffer >= long_at;
            long_done = long_done || is_long;
            const std::size_t frames = is_long ? c.long_buffer : c.buffer;
            const std::vector<float> out = mix<float>(m, frames);
            for (std::size_t i = 0; i < out.size(); ++i) {
                const std::size_t t = next_buffer + i;
                if (t >= talk_again && !heard_again && out[i] != 0.0f) heard_again = t;
                breaks += heard_again && t >= *heard_again + 48000 && out[i] == 0.0f;
            }
            next_buffer += frames;
        }
        std::lock_guard lock(p->mutex);
        EXPECT_EQ(p->start_samples, c.start) << "the long request still counts";
        if (!heard_again) {
            ADD_FAILURE() << "never heard after the pause";
            continue;
        }
        EXPECT_LT(*heard_again - talk_again, 48000u * 2 / 10) << "heard only " << *heard_again - talk_again
                                                               << " device frames after talking again";
        EXPECT_EQ(breaks, 0u) << "silent output frames after the voice came back";
    }
}

// Arrivals and output buffers in the order they came on PipeWire between
// two clients ('r': a relayed frame, 'p': one output buffer of the device),
// recorded at B's mixer; each begins once the mixer has learnt its period
// ("pp") and the speaker has queued up to its start. At 1024 frames one
// frame comes per buffer and every 16th buffer two: here the pair came late
// with a late buffer, which emptied the queue (two output frames short), and the
// pair arrived a moment after it. A buffer that then waited for a new start
// (662 samples) sat on 640 samples through a whole silent 21.3 ms buffer.
// At 2048 frames the buffer really ran short twice (597 and 554 of 683
// samples): only what was missing may be silent, the end of those buffers.
TEST(PlaybackState, RecordedPipeWireArrivalsPlayWithoutWaitingAgain) {
    struct Case {
        const char* name;
        std::size_t buffer;  // device frames per output buffer, at 48 kHz
        const char* order;
        std::size_t silent;  // output frames with no voice once it began
    };
    const Case cases[] = {
        {"quantum 1024", 1024, "pprrr" "prprprprprprprprprprprprprpprrprprprprp", 2},
        {"quantum 2048", 2048, "pprrrr" "pprrrrprrpprrrrprrprrrprrpr", 643},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = make_playback_state();
        set_voice_room(*p, 1);
        MixerState m = make_mixer_state(p, 1, 48000);
        bool heard = false;
        std::size_t silent = 0;
        for (const char* e = c.order; *e; ++e) {
            if (*e == 'r') {
                receive(*p, 5, 1, constant_frame(16384));
                continue;
            }
            for (float v : mix<float>(m, c.buffer)) {
                heard = heard || v != 0.0f;
                silent += heard && v == 0.0f;
            }
        }
        EXPECT_TRUE(heard);
        EXPECT_EQ(silent, c.silent);
    }
}

// A speaker who stopped (or whose frames were lost) for longer than the
// start threshold waits for a whole start again: a hole that long is no
// hiccup, and the queue is built up anew against the next one.
TEST(PlaybackState, SpeakerSilentLongerThanTheStartWaitsForANewStart) {
    auto p = make_playback_state();
    set_voice_room(*p, 1);
    MixerState m = make_mixer_state(p, 1, 16000);
    // 10 ms output buffers keep the start at 640 samples.
    auto play = [&](std::size_t samples) {
        std::vector<float> out;
        for (std::size_t n = 0; n < samples; n += 160) {
            auto part = mix<float>(m, std::min<std::size_t>(160, samples - n));
            out.insert(out.end(), part.begin(), part.end());
        }
        return out;
    };
    receive(*p, 5, 1, constant_frame(16384));
    receive(*p, 5, 1, constant_frame(16384));
    play(640);
    EXPECT_TRUE(playing(*p, 5)) << "ran empty, no sample missing yet";
    EXPECT_EQ(play(640), std::vector<float>(640, 0.0f));
    EXPECT_TRUE(playing(*p, 5)) << "640 samples short: a hole the start covers";
    receive(*p, 5, 1, constant_frame(16384));
    EXPECT_EQ(play(1).front(), 0.5f) << "a late frame plays at once";
    play(319 + 640);
    EXPECT_TRUE(playing(*p, 5));
    play(1);
    EXPECT_FALSE(playing(*p, 5)) << "641 samples short";
    receive(*p, 5, 1, constant_frame(16384));
    EXPECT_FALSE(playing(*p, 5));
    EXPECT_EQ(play(1).front(), 0.0f);
    receive(*p, 5, 1, constant_frame(16384));
    EXPECT_TRUE(playing(*p, 5));
}

// A speaker heard at exactly 50 frames a second while the device stops
// asking for sound for a moment (a busy machine, a server's hiccup) and
// then goes on at its old pace: the frames that came meanwhile would stay
// queued, and their length added to the delay for the rest of the call.
// The buffer must come back to where it stood before, within one frame,
// and the voice must never break on the way.
TEST(PlaybackState, ABufferRaisedByAStoppedDeviceComesBackToItsStart) {
    struct Period {
        const char* name;
        std::size_t buffer;  // device frames per output buffer at 48 kHz
    };
    const Period periods[] = {{"10 ms", 480}, {"21.3 ms", 1024}, {"42.7 ms", 2048}};
    for (const Period period : periods) {
        for (std::size_t stall_ms : {20u, 80u, 200u}) {
            SCOPED_TRACE(std::string(period.name) + " period, mixer stopped " + std::to_string(stall_ms) + " ms");
            auto p = make_playback_state();
            set_voice_room(*p, 1);
            MixerState m = make_mixer_state(p, 1, 48000);
            // Time in device frames; frames arrive a little after the grid.
            constexpr std::size_t kFrameEvery = 960;
            const std::size_t stall_from = 48000 * 4;
            const std::size_t stall_to = stall_from + stall_ms * 48;
            const std::size_t end = 48000 * 16;
            // The speaker begins once the stream has run a few buffers.
            std::size_t next_frame = 3 * period.buffer + 7;
            std::size_t next_buffer = 0;
            // The lowest level after an append over each second.
            std::vector<std::size_t> lowest(end / 48000, kSpeakerCapacity);
            bool heard = false;
            std::size_t breaks = 0;
            while (next_frame < end || next_buffer < end) {
                if (next_frame <= next_buffer) {
                    receive(*p, 5, 1, constant_frame(16384));
                    lowest[next_frame / 48000] = std::min(lowest[next_frame / 48000], held(*p, 5));
                    next_frame += kFrameEvery;
                    continue;
                }
                if (next_buffer < stall_from || next_buffer >= stall_to) {
                    for (float v : mix<float>(m, period.buffer)) {
                        heard = heard || v != 0.0f;
                        breaks += heard && v == 0.0f;
                    }
                }
                next_buffer += period.buffer;
            }
            EXPECT_TRUE(heard);
            EXPECT_EQ(breaks, 0u) << "silent output frames after the voice began";
            std::string levels;
            for (std::size_t l : lowest) levels += " " + std::to_string(l);
            SCOPED_TRACE("lowest level after an append, each second:" + levels);
            const std::size_t before = lowest[stall_from / 48000 - 1];
            const std::size_t raised = *std::max_element(lowest.begin() + stall_to / 48000, lowest.end());
            if (stall_ms >= 80) {
                EXPECT_GT(raised, before + kVoiceFrameSamples) << "the stop did not raise the buffer";
            }
            EXPECT_LE(lowest.back(), before + kVoiceFrameSamples) << "still raised at the end";
            EXPECT_GE(lowest.back() + kVoiceFrameSamples, before) << "drained below its start";
        }
    }
}

// A minute of a call as a busy machine plays it: frames arrive up to 5 ms
// late, about every fifth one 10 ms late; the device's buffers come up to
// 4 ms late; six times the device stops for 20-200 ms and goes on at its
// old pace, so each stop adds its length to what is queued. In its last
// 20 s the buffer must stand within a frame of where it stood in its first
// seconds, and the voice must never break. Without the drain the stops
// pile up to the 120 ms trim and stay there.
TEST(PlaybackState, AJitteryMinuteEndsWithTheDelayItBeganWith) {
    struct Period {
        const char* name;
        std::size_t buffer;  // device frames per output buffer at 48 kHz
    };
    const Period periods[] = {{"10 ms", 480}, {"21.3 ms", 1024}, {"42.7 ms", 2048}};
    for (const Period period : periods) {
        SCOPED_TRACE(std::string(period.name) + " period");
        auto p = make_playback_state();
        set_voice_room(*p, 1);
        MixerState m = make_mixer_state(p, 1, 48000);
        // A fixed seed and plain modulo draws: the same minute everywhere.
        std::minstd_rand random(54);
        auto draw = [&](std::size_t below) { return static_cast<std::size_t>(random() % below); };
        constexpr std::size_t kRate = 48000;
        constexpr std::size_t kFrameEvery = kRate / 50;
        const std::size_t end = kRate * 60;
        // The stops, in the device's own time, in seconds 5 to 35.
        std::vector<std::pair<std::size_t, std::size_t>> stops;  // (from, length)
        for (std::size_t i = 0; i < 6; ++i) stops.push_back({kRate * (5 + 5 * i) + draw(kRate), 48 * (20 + draw(181))});
        // Time runs in device frames of the sender's clock; the device's
        // own clock falls behind it by each stop's length.
        std::size_t behind = 0;
        std::size_t played = 0;  // device frames taken so far
        std::size_t next_stop = 0;
        std::size_t sent = 0;
        std::size_t next_arrival = 3 * period.buffer + draw(480);
        std::size_t next_buffer = period.buffer + draw(192);
        std::vector<std::size_t> lowest(end / kRate, kSpeakerCapacity);
        bool heard = false;
        std::size_t breaks = 0;
        while (next_arrival < end || next_buffer < end) {
            if (next_arrival <= next_buffer) {
                receive(*p, 5, 1, constant_frame(16384));
                lowest[std::min(next_arrival / kRate, lowest.size() - 1)] =
                    std::min(lowest[std::min(next_arrival / kRate, lowest.size() - 1)], held(*p, 5));
                ++sent;
                const std::size_t due = 3 * period.buffer + sent * kFrameEvery;
                next_arrival = std::max(next_arrival, due + (draw(5) == 0 ? kFrameEvery / 2 : draw(240)));
                continue;
            }
            for (float v : mix<float>(m, period.buffer)) {
                heard = heard || v != 0.0f;
                breaks += heard && v == 0.0f;
            }
            played += period.buffer;
            if (next_stop < stops.size() && played >= stops[next_stop].first) {
                behind += stops[next_stop].second;
                ++next_stop;
            }
            next_buffer = played + period.buffer + behind + draw(192);
        }
        EXPECT_TRUE(heard);
        EXPECT_EQ(breaks, 0u) << "silent output frames after the voice began";
        std::string levels;
        for (std::size_t l : lowest) levels += " " + std::to_string(l);
        SCOPED_TRACE("lowest level after an append, each second:" + levels);
        std::vector<std::size_t> first(lowest.begin() + 2, lowest.begin() + 5);
        // The last stop ends by second 36.
        std::vector<std::size_t> last(lowest.end() - 20, lowest.end());
        std::sort(first.begin(), first.end());
        std::sort(last.begin(), last.end());
        EXPECT_LE(last[last.size() / 2], first[first.size() / 2] + kVoiceFrameSamples)
            << "the stops stayed in the delay";
    }
}

// A call on one sound server: the speaker's capture runs at the listener's
// period, so a 42.7 ms capture hands over two or three frames at once; a
// capture buffer every 2.3 s comes late, after the output buffer it
// usually precedes; once the listener's device stops for 80-200 ms and goes
// on at its old pace. The drain must take the stop back out: where the device takes
// 10 ms at a time, to within half a frame of the start (a whole frame more
// is 20 ms of delay a fresh start does not have); where it takes 21.3 or
// 42.7 ms at once, to within a frame. And the voice must never break: a
// buffer drained below one output buffer plus a frame runs dry in the
// output buffer that a late capture buffer leaves without a new frame.
TEST(PlaybackState, TheDrainKeepsAnOutputBufferInHandAndNoMore) {
    struct Period {
        const char* name;
        std::size_t buffer;         // device frames per buffer at 48 kHz, both ways
        std::size_t settle_within;  // above the start, in samples
    };
    const Period periods[] = {{"10 ms", 480, kVoiceFrameSamples / 2},
                              {"21.3 ms", 1024, kVoiceFrameSamples},
                              {"42.7 ms", 2048, kVoiceFrameSamples}};
    for (const Period period : periods) {
        for (std::size_t stall_ms : {80u, 150u, 200u}) {
            SCOPED_TRACE(std::string(period.name) + " period, device stopped " + std::to_string(stall_ms) + " ms");
            auto p = make_playback_state();
            set_voice_room(*p, 1);
            MixerState m = make_mixer_state(p, 1, 48000);
            // Time in device frames. Output buffer j is due at j * buffer;
            // capture buffer j a quarter of a buffer earlier, or a quarter
            // later when it is late, and it hands over every frame whose 20 ms
            // have been captured by then. The speaker begins once the streams
            // have run a few buffers.
            constexpr std::size_t kRate = 48000;
            constexpr std::size_t kFrameEvery = kRate / 50;
            const std::size_t quarter = period.buffer / 4;
            const std::size_t stall_from = kRate * 5;
            const std::size_t stall_to = stall_from + kRate * stall_ms / 1000;
            const std::size_t end = kRate * 30;
            const std::size_t talk_from = 4 * period.buffer;
            const std::size_t late_every = kRate * 23 / 10 / period.buffer;  // one in 2.3 s
            std::size_t capture = 1;
            std::size_t output = 1;
            std::size_t sent = 0;
            std::vector<std::size_t> lowest(end / kRate, kSpeakerCapacity);
            std::optional<std::size_t> after_stop;
            bool heard = false;
            std::size_t breaks = 0;
            for (;;) {
                const bool late = capture % late_every == late_every - 1;
                const std::size_t capture_at = capture * period.buffer + (late ? quarter : 0) - quarter;
                const std::size_t output_at = output * period.buffer;
                if (std::min(capture_at, output_at) >= end) break;
                if (capture_at < output_at) {
                    for (; talk_from + (sent + 1) * kFrameEvery <= capture_at; ++sent) {
                        receive(*p, 5, 1, constant_frame(16384));
                        lowest[capture_at / kRate] = std::min(lowest[capture_at / kRate], held(*p, 5));
                        if (capture_at >= stall_to && !after_stop) after_stop = held(*p, 5);
                    }
                    ++capture;
                    continue;
                }
                if (output_at < stall_from || output_at >= stall_to) {
                    for (float v : mix<float>(m, period.buffer)) {
                        heard = heard || v != 0.0f;
                        breaks += heard && v == 0.0f;
                    }
                }
                ++output;
            }
            std::string levels;
            for (std::size_t l : lowest) levels += " " + std::to_string(l);
            SCOPED_TRACE("lowest level after an append, each second:" + levels + "; start " +
                         std::to_string(p->start_samples));
            EXPECT_TRUE(heard);
            EXPECT_EQ(breaks, 0u) << "silent output frames after the voice began";
            EXPECT_GT(after_stop.value_or(0), p->start_samples + kVoiceFrameSamples)
                << "the stop did not raise the buffer";
            // A late capture buffer lowers the second it falls in: the median
            // of the last ten seconds is where the buffer stands.
            std::vector<std::size_t> last(lowest.end() - 10, lowest.end());
            std::sort(last.begin(), last.end());
            const std::size_t settled = last[last.size() / 2];
            EXPECT_LE(settled, p->start_samples + period.settle_within) << "the stop stayed in the delay";
        }
    }
}

// One frame in, one frame out. Where the device takes 5 ms at a time, a
// buffer that stands above what the drain keeps (half a frame under the
// start, 480 samples after an append) comes down to at most half a frame
// above it, a whole frame at a time while a whole one is spare and half of
// one for the rest; half a frame above it or less is left alone. Kept whole
// frames only, a buffer lifted by less than a frame would hold up to 20 ms
// of delay for the rest of the call. Where the device takes a whole frame
// at once (it keeps 640), only whole frames go.
TEST(PlaybackState, TheDrainTakesWhatIsSpareInFramesAndHalves) {
    struct Case {
        std::size_t period;    // samples the device takes at a time
        std::size_t standing;  // level after each append
        std::size_t settles;
    };
    const Case cases[] = {{80, 1280, 640}, {80, 1120, 640}, {80, 800, 640}, {80, 720, 560},
                          {80, 640, 640},  {80, 560, 560},  {320, 1280, 960}, {320, 960, 960}};
    for (const Case c : cases) {
        SCOPED_TRACE("device taking " + std::to_string(c.period) + ", standing at " + std::to_string(c.standing));
        auto p = make_playback_state();
        set_voice_room(*p, 1);
        MixerState m = make_mixer_state(p, 1, 16000);
        auto play = [&](std::size_t samples) {
            for (std::size_t n = 0; n < samples; n += c.period) mix<float>(m, c.period);
        };
        const std::size_t frames = c.standing / kVoiceFrameSamples + 2;
        for (std::size_t i = 0; i < frames; ++i) receive(*p, 5, 1, constant_frame(16384));
        play(frames * kVoiceFrameSamples - (c.standing - kVoiceFrameSamples));
        const std::vector<std::size_t> level = lowest_each_second(*p, play, 6);
        std::string levels;
        for (std::size_t l : level) levels += " " + std::to_string(l);
        SCOPED_TRACE("lowest level after an append, each second:" + levels);
        EXPECT_EQ(level[0], c.standing);
        EXPECT_EQ(level[4], c.settles);
        EXPECT_EQ(level[5], c.settles);
    }
}

// The drain takes the quietest whole frame queued, a pause of the speaker,
// rather than the voice around it.
TEST(PlaybackState, DrainDropsTheQuietestQueuedFrame) {
    auto p = make_playback_state();
    set_voice_room(*p, 1);
    MixerState m = make_mixer_state(p, 1, 16000);
    for (int i = 0; i < 3; ++i) receive(*p, 5, 1, constant_frame(1000));
    std::vector<std::int16_t> out;
    // One frame in, one frame out: after its start (its first second still
    // held 640 samples) the buffer stays a frame above it, four frames
    // after each append, until the drain acts at the end of the second
    // second; the second of those four frames is a pause.
    const std::size_t last = 2 * kSpeakerDrainFrames - 3;
    for (std::size_t i = 0; i <= last; ++i) {
        const auto value = static_cast<std::int16_t>(i == last - 2 ? 0 : 2000 + i);
        receive(*p, 5, 1, constant_frame(value));
        if (i == last) break;
        ASSERT_EQ(held(*p, 5), 1280u) << i;
        for (std::int16_t v : mix<std::int16_t>(m, kVoiceFrameSamples)) out.push_back(v);
    }
    EXPECT_EQ(held(*p, 5), 960u) << "one frame dropped";
    for (std::int16_t v : mix<std::int16_t>(m, 960)) out.push_back(v);
    EXPECT_EQ(std::count(out.begin(), out.end(), std::int16_t{0}), 0) << "the pause was played";
    EXPECT_EQ(out.back(), 2000 + last);
    EXPECT_EQ(std::count(out.begin(), out.end(), std::int16_t(2000 + last - 3)), 320);
    EXPECT_EQ(std::count(out.begin(), out.end(), std::int16_t(2000 + last - 1)), 320);
}

// A hole heard as silence (a frame came too late) leaves the buffer one
// frame more above its start against the next one; ten seconds without a
// hole take it back.
TEST(PlaybackState, AHoleKeepsAFrameMoreUntilTenCalmSeconds) {
    auto p = make_playback_state();
    set_voice_room(*p, 1);
    MixerState m = make_mixer_state(p, 1, 16000);
    auto mix_in_10ms = [&](std::size_t samples) {
        for (std::size_t n = 0; n < samples; n += 160) mix<float>(m, 160);
    };
    receive(*p, 5, 1, constant_frame(16384));
    receive(*p, 5, 1, constant_frame(16384));
    mix_in_10ms(640 + 160);
    ASSERT_TRUE(playing(*p, 5)) << "a 10 ms hole";
    for (int i = 0; i < 4; ++i) receive(*p, 5, 1, constant_frame(16384));
    const std::vector<std::size_t> level = lowest_each_second(*p, mix_in_10ms, 16);
    EXPECT_EQ(level[0], 1600u);
    EXPECT_EQ(level[2], 960u) << "drained to the start, half a frame above it and the hole's frame";
    EXPECT_EQ(level[10], 960u);
    EXPECT_EQ(level[15], 640u) << "the hole's frame still kept after ten calm seconds";
}

TEST(PlaybackState, TrimmingDropsTheOldestSamples) {
    auto p = make_playback_state();
    set_voice_room(*p, 1);
    for (std::int16_t i = 0; i < 7; ++i) receive(*p, 5, 1, constant_frame(i));  // 2240
    MixerState m = make_mixer_state(p, 1, 16000);
    mix<std::int16_t>(m, 319);  // oldest sample now the last one of frame 0
    receive(*p, 5, 1, constant_frame(7));
    // 1921 trimmed by 320: frame 0's last sample and 319 of frame 1 are gone.
    auto out = mix<std::int16_t>(m, 2);
    EXPECT_EQ(out, (std::vector<std::int16_t>{1, 2}));
}

TEST(Mixer, SixteenKilohertzInt16PassesRelayedSamplesUnchanged) {
    auto p = make_playback_state();
    set_voice_room(*p, 0);
    std::vector<std::int16_t> values{0, 1, -1, 32767, -32768, 12345, -12345, 256};
    values.resize(640, 7);
    receive(*p, 1, 0, samples_of({values.begin(), values.begin() + 320}));
    receive(*p, 1, 0, samples_of({values.begin() + 320, values.end()}));
    MixerState m = make_mixer_state(p, 1, 16000);
    EXPECT_EQ(mix<std::int16_t>(m, 640), values);
    EXPECT_EQ(mix<std::int16_t>(m, 3), (std::vector<std::int16_t>{0, 0, 0}));  // ran empty
}

TEST(Mixer, InterpolatesLinearlyAtFortyEightKilohertz) {
    auto p = make_playback_state();
    set_voice_room(*p, 0);
    std::vector<std::int16_t> ramp(640);
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<std::int16_t>(i * 48);
    receive(*p, 1, 0, samples_of({ramp.begin(), ramp.begin() + 320}));
    receive(*p, 1, 0, samples_of({ramp.begin() + 320, ramp.end()}));
    MixerState m = make_mixer_state(p, 2, 48000);
    auto out = mix<std::int16_t>(m, 6);
    // Fractions 0, 1/3, 2/3 of the way to the next sample, on both channels.
    EXPECT_EQ(out, (std::vector<std::int16_t>{0, 0, 16, 16, 32, 32, 48, 48, 64, 64, 80, 80}));
    EXPECT_EQ(held(*p, 1), 638u);
}

TEST(Mixer, EightKilohertzConsumesTwoSamplesPerOutputFrame) {
    auto p = make_playback_state();
    set_voice_room(*p, 0);
    std::vector<std::int16_t> ramp(640);
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<std::int16_t>(i);
    receive(*p, 1, 0, samples_of({ramp.begin(), ramp.begin() + 320}));
    receive(*p, 1, 0, samples_of({ramp.begin() + 320, ramp.end()}));
    MixerState m = make_mixer_state(p, 1, 8000);
    EXPECT_EQ(mix<std::int16_t>(m, 4), (std::vector<std::int16_t>{0, 2, 4, 6}));
    EXPECT_EQ(held(*p, 1), 632u);
}

TEST(Mixer, PhaseCarriesAcrossBuffers) {
    auto fill = [](PlaybackState& p) {
        set_voice_room(p, 0);
        std::vector<std::int16_t> v(640);
        for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<std::int16_t>((i * 997) % 20000);
        receive(p, 1, 0, samples_of({v.begin(), v.begin() + 320}));
        receive(p, 1, 0, samples_of({v.begin() + 320, v.end()}));
    };
    auto whole = make_playback_state();
    auto pieces = make_playback_state();
    fill(*whole);
    fill(*pieces);
    MixerState a = make_mixer_state(whole, 1, 44100);
    MixerState b = make_mixer_state(pieces, 1, 44100);
    auto expected = mix<float>(a, 1000);
    std::vector<float> got;
    for (std::size_t n : {1u, 7u, 441u, 551u}) {
        auto part = mix<float>(b, n);
        got.insert(got.end(), part.begin(), part.end());
    }
    EXPECT_EQ(got, expected);
}

TEST(Mixer, SingleRemainingSamplePlaysFlatThenStops) {
    auto p = make_playback_state();
    set_voice_room(*p, 0);
    std::vector<std::int16_t> v(640, 0);
    v[639] = 9000;
    receive(*p, 1, 0, samples_of({v.begin(), v.begin() + 320}));
    receive(*p, 1, 0, samples_of({v.begin() + 320, v.end()}));
    MixerState m = make_mixer_state(p, 1, 48000);
    mix<float>(m, 639 * 3);
    ASSERT_EQ(held(*p, 1), 1u);
    auto out = mix<std::int16_t>(m, 4);
    EXPECT_EQ(out, (std::vector<std::int16_t>{9000, 9000, 9000, 0}));
    EXPECT_TRUE(playing(*p, 1)) << "a short hole is no reason to wait";
    // Small output buffers keep the start at 640 samples; 641 short stops it.
    for (int i = 0; i < 640 * 3 + 1; ++i) mix<float>(m, 1);
    EXPECT_TRUE(playing(*p, 1));
    mix<float>(m, 1);
    EXPECT_FALSE(playing(*p, 1));
}

TEST(Mixer, SumIsClippedAndWrittenInEveryFormat) {
    struct Case {
        std::int16_t each;  // both speakers
        float f32;
        std::int32_t i32;
        std::int16_t i16;
        std::uint16_t u16;
    };
    const std::vector<Case> cases{
        {24576, 1.0f, INT32_MAX, 32767, 65535},         // 0.75 + 0.75
        {-24576, -1.0f, INT32_MIN, -32768, 0},          // -0.75 - 0.75
        {8192, 0.5f, 1 << 30, 16384, 49152},            // 0.25 + 0.25
        {-1, -0x1p-14f, -131072, -2, 32766},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.each);
        auto run = [&](auto tag) {
            using T = decltype(tag);
            auto p = make_playback_state();
            set_voice_room(*p, 3);
            for (std::uint64_t id : {1u, 2u}) {
                receive(*p, id, 3, constant_frame(c.each));
                receive(*p, id, 3, constant_frame(c.each));
            }
            MixerState m = make_mixer_state(p, 2, 48000);
            return mix<T>(m, 3);
        };
        EXPECT_EQ(run(float{}), std::vector<float>(6, c.f32));
        EXPECT_EQ(run(std::int32_t{}), std::vector<std::int32_t>(6, c.i32));
        EXPECT_EQ(run(std::int16_t{}), std::vector<std::int16_t>(6, c.i16));
        EXPECT_EQ(run(std::uint16_t{}), std::vector<std::uint16_t>(6, c.u16));
    }
}

TEST(Mixer, SilenceInEveryFormatAndPartialFrameUntouched) {
    auto p = make_playback_state();
    MixerState m = make_mixer_state(p, 2, 48000);
    std::vector<float> f(5, 9.0f);
    std::vector<std::int32_t> i32(5, 9);
    std::vector<std::int16_t> i16(5, 9);
    std::vector<std::uint16_t> u16(5, 9);
    mix_playback(m, std::span<float>(f));
    mix_playback(m, std::span<std::int32_t>(i32));
    mix_playback(m, std::span<std::int16_t>(i16));
    mix_playback(m, std::span<std::uint16_t>(u16));
    EXPECT_EQ(f, (std::vector<float>{0, 0, 0, 0, 9}));
    EXPECT_EQ(i32, (std::vector<std::int32_t>{0, 0, 0, 0, 9}));
    EXPECT_EQ(i16, (std::vector<std::int16_t>{0, 0, 0, 0, 9}));
    EXPECT_EQ(u16, (std::vector<std::uint16_t>{32768, 32768, 32768, 32768, 9}));
}

TEST(Mixer, WaitingSpeakersAreNeitherHeardNorConsumed) {
    auto p = make_playback_state();
    set_voice_room(*p, 0);
    receive(*p, 1, 0, constant_frame(16384));  // 320: waiting
    receive(*p, 2, 0, constant_frame(4096));
    receive(*p, 2, 0, constant_frame(4096));    // 640: playing
    MixerState m = make_mixer_state(p, 1, 16000);
    EXPECT_EQ(mix<std::int16_t>(m, 2), (std::vector<std::int16_t>{4096, 4096}));
    EXPECT_EQ(held(*p, 1), 320u);
    EXPECT_EQ(held(*p, 2), 638u);
}

TEST(Mixer, ZeroChannelsOrRateAreTreatedAsOne) {
    MixerState m = make_mixer_state(make_playback_state(), 0, 0);
    EXPECT_EQ(m.channels, 1u);
    EXPECT_EQ(m.device_rate, 1u);
}

TEST(VoiceLimits, DefaultsAreTheAgreedValues) {
    EXPECT_EQ(kMaxSpeakers, 8u);
    EXPECT_EQ(kSpeakerTrimAbove, 1920u);
    EXPECT_EQ(kSpeakerTrimSamples, 320u);
    EXPECT_EQ(kSpeakerStartSamples, 640u);
    EXPECT_EQ(kSpeakerCapacity, 2240u);
    EXPECT_EQ(kVoiceFrameBytes, 641u);
    EXPECT_EQ(kRelayedVoiceFrameBytes, 649u);
}

TEST(RelayedVoiceFrame, SplitsOnlyMessagesOfExactly649Bytes) {
    std::vector<std::uint8_t> msg(649, 0);
    for (std::size_t i = 0; i < 8; ++i) msg[i] = static_cast<std::uint8_t>(0x11 * (i + 1));
    msg[8] = 0xAB;
    msg[9] = 0x5A;
    msg[648] = 0xA5;
    auto frame = parse_relayed_voice_frame(msg);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->speaker, 0x8877665544332211ull);
    EXPECT_EQ(frame->room, 0xAB);
    ASSERT_EQ(frame->samples.size(), 640u);
    EXPECT_EQ(frame->samples.front(), 0x5A);
    EXPECT_EQ(frame->samples.back(), 0xA5);
    for (std::size_t n : {0u, 9u, 641u, 648u, 650u}) {
        EXPECT_FALSE(parse_relayed_voice_frame(std::vector<std::uint8_t>(n, 0))) << n;
    }
}

}  // namespace
}  // namespace quorin
