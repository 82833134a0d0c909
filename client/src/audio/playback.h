// Received voice: one small jitter buffer per speaker (at most 8) in the
// shared PlaybackState, and the playback callback that resamples the voices
// from 16 kHz to the device rate, adds them, clips and writes every channel.
//
// PlaybackState is the one lock shared by the session thread (appends), the
// window thread (room, sound-off, speakers present) and the playback callback
// (mixes one output buffer under it). Nothing here allocates after
// make_playback_state: every speaker has a fixed slot with a fixed ring.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "audio/stream_config.h"
#include "audio/voice_frame.h"

namespace quorin {

inline constexpr std::size_t kMaxSpeakers = 8;
// Before an append a buffer holding more than this loses its oldest frame.
inline constexpr std::size_t kSpeakerTrimAbove = 1920;  // 120 ms
inline constexpr std::size_t kSpeakerTrimSamples = 320;
// A waiting buffer starts playing once it holds this many samples, or one
// output buffer of the device plus one frame when that is more, but never
// more than the trim leaves it.
inline constexpr std::size_t kSpeakerStartSamples = 640;  // 40 ms
// The most a buffer can hold: trimmed to 1920, plus one frame.
inline constexpr std::size_t kSpeakerCapacity = kSpeakerTrimAbove + kVoiceFrameSamples;  // 2240
// A playing buffer whose level after every append of the last 50 frames (one
// second of voice) stayed high enough to lose a frame loses its quietest
// whole frame, or half of one where only that much is spare and the device
// takes less than a frame at a time: a hiccup of the device (frames arriving
// while the mixer takes none) would otherwise add its length to the delay
// for the rest of the call, and hiccups of less than a frame would pile up
// to nearly a frame of extra delay. What it must keep after the drop, just
// after an append, is the larger of half a frame under its start and one
// output buffer of the device plus a frame: where the device takes 10 ms at
// a time the buffer comes back to within half a frame of a fresh start, and
// where it takes 42.7 ms at once it still holds a whole output buffer when
// one comes before the next frame (a lower margin left such a device dry).
inline constexpr std::size_t kSpeakerDrainFrames = 50;
// A buffer that ran short while playing (a hole heard as silence) keeps one
// frame more above its start, up to two, against the next late frame; one
// of them goes after each 10 s without a hole.
inline constexpr std::size_t kSpeakerMostCushionFrames = 2;
inline constexpr std::size_t kSpeakerCushionDrainWindows = 10;

// A fixed-capacity ring of 16 kHz samples, oldest first.
class SampleRing {
public:
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // i-th oldest sample; i < size().
    float at(std::size_t i) const { return data_[wrap(head_ + i)]; }
    // Ignored when full (callers trim first, so it never is).
    void push_back(float v);
    void drop_front(std::size_t n);
    // Removes the n samples from the i-th oldest on; the older ones move up.
    void erase(std::size_t i, std::size_t n);
    void clear() { head_ = size_ = 0; }

private:
    static std::size_t wrap(std::size_t i) { return i >= kSpeakerCapacity ? i - kSpeakerCapacity : i; }
    std::array<float, kSpeakerCapacity> data_{};
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

struct SpeakerBuffer {
    SampleRing samples;    // each in [-1, 1)
    // Set at the start threshold; cleared once the mixer has gone short of
    // samples for longer than that threshold. A shorter hole (a frame that
    // comes late, a bunch the server hands over at once) plays as silence
    // and the voice goes on with the next frame: waiting for a whole start
    // again would turn a 5 ms hiccup into a 40 ms gap.
    bool playing = false;
    std::size_t short_by = 0;  // samples the mixer wanted while it was empty, in a row
    // The lowest level after an append among the last `appends` appends
    // while playing; the drain looks at it every kSpeakerDrainFrames.
    std::size_t lowest = kSpeakerCapacity;
    std::size_t appends = 0;
    std::size_t cushion = 0;        // samples kept above the start by the drain
    std::size_t calm_windows = 0;   // drain windows in a row without a hole
    bool hole_in_window = false;
};

// Up to 8 speaker buffers in fixed slots, visited in ascending speaker id.
class SpeakerSet {
public:
    std::size_t size() const { return count_; }
    // Ascending by id: 0 <= i < size().
    std::uint64_t id_at(std::size_t i) const { return ids_[order_[i]]; }
    SpeakerBuffer& buffer_at(std::size_t i) { return slots_[order_[i]]; }
    const SpeakerBuffer& buffer_at(std::size_t i) const { return slots_[order_[i]]; }

    SpeakerBuffer* find(std::uint64_t id);
    const SpeakerBuffer* find(std::uint64_t id) const;
    // A new empty, waiting buffer for id; nullptr when 8 exist. id must be absent.
    SpeakerBuffer* insert(std::uint64_t id);
    // Keeps only the speakers whose ids are listed.
    void retain(std::span<const std::uint64_t> ids);
    void clear() { count_ = 0; }

private:
    std::array<SpeakerBuffer, kMaxSpeakers> slots_{};
    std::array<std::uint64_t, kMaxSpeakers> ids_{};
    std::array<std::uint8_t, kMaxSpeakers> order_{};  // slot indexes, ascending id
    std::size_t count_ = 0;
};

// Lock `mutex` to read or change the fields.
struct PlaybackState {
    std::mutex mutex;
    std::optional<std::uint64_t> room;  // none: accept nothing
    SpeakerSet speakers;
    bool sound_off = false;
    // What a waiting buffer must hold to start: set by the mixer from the
    // device's period (a server that takes 42.7 ms at once would empty a
    // buffer started at 40 ms within its first output buffer).
    std::size_t start_samples = kSpeakerStartSamples;
    // The most one output buffer of the device took lately (the mixer's
    // `period`), in 16 kHz samples; the drain keeps it in hand.
    std::size_t device_period = 0;
};

// No room, no speakers, sound on.
std::shared_ptr<PlaybackState> make_playback_state();

// Session thread, for every relayed voice frame. Kept only when the sample
// part is 640 bytes, a room is set, the room byte equals the room's low
// 8 bits and sound is on; a ninth speaker is dropped. Trims a buffer above
// kSpeakerTrimAbove first, and drains one that stays above its start.
void receive_voice_frame(PlaybackState& playback, std::uint64_t speaker, std::uint8_t room_byte,
                         std::span<const std::uint8_t> samples);
// Sets the room and removes every speaker.
void set_voice_room(PlaybackState& playback, std::optional<std::uint64_t> room);
// Switching off removes every speaker; switching on keeps them.
void set_sound_off(PlaybackState& playback, bool off);
// Removes every speaker whose id is not listed.
void retain_speakers(PlaybackState& playback, std::span<const std::uint64_t> ids);

// Owned by the playback callback, one per output stream.
struct MixerState {
    std::shared_ptr<PlaybackState> playback;
    std::size_t channels = 1;         // at least 1
    std::uint32_t phase = 0;          // position between the two oldest samples, in 1/device_rate
    std::uint32_t device_rate = 48000;  // at least 1
    // The device's period: the most 16 kHz samples one output buffer took
    // in this second of output and the one before, the stream's first
    // buffer (which fills the server's whole buffer) aside. A longer request
    // now and then (the server refilling after an underrun) counts only
    // while it is recent: the start it raises is a delay for every speaker.
    std::size_t period = 0;
    std::size_t period_before = 0;  // the most of the second before
    std::size_t period_now = 0;     // the most of this second so far
    std::size_t second_taken = 0;   // samples taken in this second so far
    bool first_buffer_done = false;
};

MixerState make_mixer_state(std::shared_ptr<PlaybackState> playback, std::size_t channels,
                            std::uint32_t device_rate);

// The playback callback, one variant per output format: fills every whole
// interleaved frame of `output` (a trailing partial frame is left untouched).
void mix_playback(MixerState& mixer, std::span<float> output);
void mix_playback(MixerState& mixer, std::span<std::int32_t> output);
void mix_playback(MixerState& mixer, std::span<std::int16_t> output);
void mix_playback(MixerState& mixer, std::span<std::uint16_t> output);

}  // namespace quorin
