#include "audio/playback.h"

#include <algorithm>

#include "audio/samples.h"

namespace quorin {

// Ring.

void SampleRing::push_back(float v) {
    if (size_ == kSpeakerCapacity) return;
    data_[wrap(head_ + size_)] = v;
    ++size_;
}

void SampleRing::drop_front(std::size_t n) {
    n = std::min(n, size_);
    head_ = wrap(head_ + n);
    size_ -= n;
}

void SampleRing::erase(std::size_t i, std::size_t n) {
    if (i >= size_) return;
    n = std::min(n, size_ - i);
    for (std::size_t k = i; k > 0; --k) data_[wrap(head_ + k - 1 + n)] = data_[wrap(head_ + k - 1)];
    drop_front(n);
}

// Speakers.

SpeakerBuffer* SpeakerSet::find(std::uint64_t id) {
    for (std::size_t i = 0; i < count_; ++i) {
        if (ids_[order_[i]] == id) return &slots_[order_[i]];
    }
    return nullptr;
}

const SpeakerBuffer* SpeakerSet::find(std::uint64_t id) const {
    return const_cast<SpeakerSet*>(this)->find(id);
}

SpeakerBuffer* SpeakerSet::insert(std::uint64_t id) {
    if (count_ >= kMaxSpeakers) return nullptr;
    // The free slot is one not named among the first count_ of order_.
    std::array<bool, kMaxSpeakers> used{};
    for (std::size_t i = 0; i < count_; ++i) used[order_[i]] = true;
    std::uint8_t slot = 0;
    while (used[slot]) ++slot;

    std::size_t at = 0;
    while (at < count_ && ids_[order_[at]] < id) ++at;
    for (std::size_t i = count_; i > at; --i) order_[i] = order_[i - 1];
    order_[at] = slot;
    ++count_;

    ids_[slot] = id;
    slots_[slot].samples.clear();
    slots_[slot].playing = false;
    slots_[slot].short_by = 0;
    slots_[slot].lowest = kSpeakerCapacity;
    slots_[slot].appends = 0;
    slots_[slot].cushion = 0;
    slots_[slot].calm_windows = 0;
    slots_[slot].hole_in_window = false;
    return &slots_[slot];
}

void SpeakerSet::retain(std::span<const std::uint64_t> ids) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count_; ++i) {
        if (std::find(ids.begin(), ids.end(), ids_[order_[i]]) != ids.end()) {
            order_[kept++] = order_[i];
        }
    }
    count_ = kept;
}

// State operations.

std::shared_ptr<PlaybackState> make_playback_state() { return std::make_shared<PlaybackState>(); }

namespace {

// Drops the `span` samples (counted from the newest sample back, so whole
// frames as they arrived, or their halves) with the least energy: a pause
// of the speaker when there is one, so the drain is not heard.
void drop_quietest(SampleRing& samples, std::size_t span) {
    std::size_t best_from = 0;
    float best = 0.0f;
    bool found = false;
    for (std::size_t end = samples.size(); end >= span; end -= span) {
        const std::size_t from = end - span;
        float energy = 0.0f;
        for (std::size_t i = from; i < end; ++i) energy += samples.at(i) * samples.at(i);
        // Ties go to the older span.
        if (!found || energy <= best) {
            best = energy;
            best_from = from;
            found = true;
        }
    }
    if (found) samples.erase(best_from, span);
}

// After an append: a buffer that stayed over half a frame above what it
// must keep (and its cushion) for a whole second holds delay that no hole
// will take back; it loses what it can spare of it, a frame or, where the
// device takes less than a frame at a time, half of one (a device that
// takes a frame or more at once ran such a buffer dry inside one request).
// `ran_short`: the mixer found it empty since the last append.
void drain(SpeakerBuffer& buffer, std::size_t start_samples, std::size_t device_period, bool ran_short) {
    if (!buffer.playing) {
        buffer.lowest = kSpeakerCapacity;
        buffer.appends = 0;
        return;
    }
    if (ran_short && !buffer.hole_in_window) {
        buffer.hole_in_window = true;
        buffer.cushion = std::min(buffer.cushion + kVoiceFrameSamples, kSpeakerMostCushionFrames * kVoiceFrameSamples);
    }
    buffer.lowest = std::min(buffer.lowest, buffer.samples.size());
    if (++buffer.appends < kSpeakerDrainFrames) return;
    const std::size_t keep = std::max(start_samples - kVoiceFrameSamples / 2, device_period + kVoiceFrameSamples);
    const std::size_t spare = buffer.lowest > keep + buffer.cushion ? buffer.lowest - keep - buffer.cushion : 0;
    if (spare > kVoiceFrameSamples) {
        drop_quietest(buffer.samples, kVoiceFrameSamples);
    } else if (spare > kVoiceFrameSamples / 2 && device_period < kVoiceFrameSamples) {
        drop_quietest(buffer.samples, kVoiceFrameSamples / 2);
    }
    buffer.calm_windows = buffer.hole_in_window ? 0 : buffer.calm_windows + 1;
    if (buffer.calm_windows >= kSpeakerCushionDrainWindows && buffer.cushion > 0) {
        buffer.cushion -= kVoiceFrameSamples;
        buffer.calm_windows = 0;
    }
    buffer.hole_in_window = false;
    buffer.lowest = kSpeakerCapacity;
    buffer.appends = 0;
}

}  // namespace

void receive_voice_frame(PlaybackState& playback, std::uint64_t speaker, std::uint8_t room_byte,
                         std::span<const std::uint8_t> samples) {
    std::lock_guard lock(playback.mutex);
    // Senders put only the low 8 bits of the room id into the frame.
    if (samples.size() != kVoiceSampleBytes || !playback.room ||
        room_byte != (*playback.room & 0xFF) || playback.sound_off) {
        return;
    }
    SpeakerBuffer* buffer = playback.speakers.find(speaker);
    if (!buffer) {
        buffer = playback.speakers.insert(speaker);
        if (!buffer) return;  // a ninth speaker waits for a free place
    }
    // The mixer is in a hole: it wanted samples this buffer did not have.
    const bool ran_short = buffer->short_by > 0;
    if (buffer->samples.size() > kSpeakerTrimAbove) buffer->samples.drop_front(kSpeakerTrimSamples);
    for (std::size_t i = 0; i < kVoiceFrameSamples; ++i) {
        auto x = static_cast<std::int16_t>(static_cast<std::uint16_t>(samples[2 * i]) |
                                           static_cast<std::uint16_t>(samples[2 * i + 1]) << 8);
        buffer->samples.push_back(sample_to_f32(x));
    }
    if (buffer->samples.size() >= playback.start_samples) buffer->playing = true;
    drain(*buffer, playback.start_samples, playback.device_period, ran_short);
}

void set_voice_room(PlaybackState& playback, std::optional<std::uint64_t> room) {
    std::lock_guard lock(playback.mutex);
    playback.room = room;
    playback.speakers.clear();
}

void set_sound_off(PlaybackState& playback, bool off) {
    std::lock_guard lock(playback.mutex);
    playback.sound_off = off;
    if (off) playback.speakers.clear();
}

void retain_speakers(PlaybackState& playback, std::span<const std::uint64_t> ids) {
    std::lock_guard lock(playback.mutex);
    playback.speakers.retain(ids);
}

// Mixer.

MixerState make_mixer_state(std::shared_ptr<PlaybackState> playback, std::size_t channels,
                            std::uint32_t device_rate) {
    MixerState mixer;
    mixer.playback = std::move(playback);
    mixer.channels = std::max<std::size_t>(channels, 1);
    mixer.device_rate = std::max<std::uint32_t>(device_rate, 1);
    return mixer;
}

namespace {

template <class T>
void mix_into(MixerState& mixer, std::span<T> output) {
    const std::size_t channels = std::max<std::size_t>(mixer.channels, 1);
    const std::uint32_t rate = std::max<std::uint32_t>(mixer.device_rate, 1);
    const float rate_f = static_cast<float>(rate);
    const std::size_t frames = output.size() / channels;

    std::lock_guard lock(mixer.playback->mutex);
    // A buffer must outlast the device's period, or it runs empty inside the
    // first output buffer it plays into and waits again.
    const std::size_t taken = (frames * kVoiceRate + rate - 1) / rate;
    if (mixer.first_buffer_done) {
        mixer.period_now = std::max(mixer.period_now, taken);
        mixer.second_taken += taken;
        if (mixer.second_taken >= kVoiceRate) {
            mixer.period_before = mixer.period_now;
            mixer.period_now = 0;
            mixer.second_taken = 0;
        }
        mixer.period = std::max(mixer.period_before, mixer.period_now);
    }
    mixer.first_buffer_done = true;
    // A start above the trim is never reached: the speaker would stay silent.
    mixer.playback->start_samples =
        std::clamp(mixer.period + kVoiceFrameSamples, kSpeakerStartSamples, kSpeakerTrimAbove);
    mixer.playback->device_period = mixer.period;
    SpeakerSet& speakers = mixer.playback->speakers;
    T* out = output.data();
    for (std::size_t f = 0; f < frames; ++f) {
        const float frac = static_cast<float>(mixer.phase) / rate_f;
        float sum = 0.0f;
        bool any = false;
        for (std::size_t i = 0; i < speakers.size(); ++i) {
            const SpeakerBuffer& buffer = speakers.buffer_at(i);
            if (!buffer.playing) continue;
            any = true;
            const std::size_t held = buffer.samples.size();
            const float a = held > 0 ? buffer.samples.at(0) : 0.0f;
            const float b = held > 1 ? buffer.samples.at(1) : a;
            sum = sum + ((b - a) * frac + a);
        }
        const float value = any ? std::clamp(sum, -1.0f, 1.0f) : 0.0f;
        const T sample = output_sample<T>(value);
        for (std::size_t c = 0; c < channels; ++c) *out++ = sample;

        mixer.phase += kVoiceRate;
        while (mixer.phase >= rate) {
            mixer.phase -= rate;
            for (std::size_t i = 0; i < speakers.size(); ++i) {
                SpeakerBuffer& buffer = speakers.buffer_at(i);
                if (!buffer.playing) continue;
                if (!buffer.samples.empty()) {
                    buffer.samples.drop_front(1);
                    buffer.short_by = 0;
                } else if (++buffer.short_by > mixer.playback->start_samples) {
                    // The speaker stopped, or its frames were lost: a
                    // whole start's worth again before it is heard.
                    buffer.playing = false;
                    buffer.short_by = 0;
                }
            }
        }
    }
}

}  // namespace

void mix_playback(MixerState& mixer, std::span<float> output) { mix_into(mixer, output); }
void mix_playback(MixerState& mixer, std::span<std::int32_t> output) { mix_into(mixer, output); }
void mix_playback(MixerState& mixer, std::span<std::int16_t> output) { mix_into(mixer, output); }
void mix_playback(MixerState& mixer, std::span<std::uint16_t> output) { mix_into(mixer, output); }

}  // namespace quorin
