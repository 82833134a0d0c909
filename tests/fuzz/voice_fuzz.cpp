// Arbitrary microphone buffers, stream shapes and relayed voice through the
// capture callback, the speaker buffers and the mixer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "audio/capture.h"
#include "audio/playback.h"
#include "audio/test_signals.h"

using namespace quorin;

namespace {

// Reader hands out the fuzz input from the front; once fewer bytes remain than a read asks for, it
// returns what is left padded with zero bytes and never fails.
struct Reader {
    const std::uint8_t* data;
    std::size_t size;
    std::uint32_t u32() {
        std::uint32_t v = 0;
        // A short tail is copied into the first bytes of v and the rest stay zero; an empty reader
        // returns 0 and does not move.
        std::size_t n = size < 4 ? size : 4;
        std::memcpy(&v, data, n);
        data += n;
        size -= n;
        return v;
    }
    // This consumes up to four input bytes, not one, and keeps the low eight bits of the value
    // read.
    std::uint8_t u8() { return static_cast<std::uint8_t>(u32() & 0xFF); }
};

template <class T>
std::vector<T> take(Reader& r, std::size_t count) {
    // The count is clamped to the whole elements left, so a short input yields fewer samples and a
    // partial element's bytes stay for the next read; for example, 10 bytes and 8 floats asked for
    // gives 2 floats and leaves 2 bytes.
    count = std::min(count, r.size / sizeof(T));
    std::vector<T> v(count);
    if (count) std::memcpy(v.data(), r.data, count * sizeof(T));
    r.data += count * sizeof(T);
    r.size -= count * sizeof(T);
    return v;
}

// Aborting makes the fuzzer record the input as a crash.
void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Reader r{data, size};
    const std::uint32_t shape = r.u32();
    // The low bits give 1 to 8 channels.
    const std::size_t channels = 1 + shape % 8;
    static const std::uint32_t kRates[] = {4000, 7999, 8000, 11025, 16000, 22050, 44100, 48000, 96000, 192000};
    // The upper 24 bits modulo 11 pick one of the ten fixed rates, or at 10 an arbitrary rate of
    // 1000 to 400999 from a further u32; for example, shape 0x00000A03 gives 4 channels and an
    // arbitrary rate.
    const std::uint32_t rate = (shape >> 8) % 11 == 10 ? 1000 + r.u32() % 400000 : kRates[(shape >> 8) % 11 % 10];

    auto counter = std::make_shared<TransmitCounter>(1);
    auto ends = std::move(open_voice_frame_queue()).value();
    // The drain case below expects each captured frame's first byte to equal the low byte of this
    // shape >> 16 value.
    CaptureState capture = make_capture_state(counter, ends.sender, channels, rate, shape >> 16);
    auto playback = make_playback_state();
    set_voice_room(*playback, shape >> 24);
    MixerState mixer = make_mixer_state(playback, channels, rate);
    LevelWord level{0};

    while (r.size > 0) {
        const std::uint8_t op = r.u8();
        // The length byte times 8 gives 0 to 2040 elements per capture or mix call.
        const std::size_t n = r.u8() * 8u;
        switch (op % 8) {
            case 0: {
                auto s = take<float>(r, n);
                capture_voice_frames(capture, std::span<const float>(s));
                meter_microphone_level(level, std::span<const float>(s));
                break;
            }
            case 1: {
                auto s = take<std::int32_t>(r, n);
                capture_voice_frames(capture, std::span<const std::int32_t>(s));
                break;
            }
            case 2: {
                auto s = take<std::int16_t>(r, n);
                capture_voice_frames(capture, std::span<const std::int16_t>(s));
                break;
            }
            case 3: {
                auto s = take<std::uint16_t>(r, n);
                capture_voice_frames(capture, std::span<const std::uint16_t>(s));
                break;
            }
            case 4: {
                // Speaker ids are limited to 0..11 so that frames for the same speaker recur.
                const std::uint64_t speaker = r.u8() % 12;
                const std::uint8_t room = r.u8();
                auto bytes = take<std::uint8_t>(r, 640);
                // A short tail is padded to the full 640 bytes with the op byte.
                bytes.resize(640, static_cast<std::uint8_t>(op));
                receive_voice_frame(*playback, speaker, room, bytes);
                break;
            }
            case 5: {
                std::vector<float> out(n);
                mix_playback(mixer, std::span<float>(out));
                // Float output must stay within [-1, 1]; the 16-bit mix that follows is only run,
                // not checked.
                for (float v : out) check(v >= -1.0f && v <= 1.0f);
                std::vector<std::int16_t> out16(n);
                mix_playback(mixer, std::span<std::int16_t>(out16));
                break;
            }
            case 6: {
                const std::uint8_t what = r.u8();
                if (what % 4 == 0) set_voice_room(*playback, r.u8());
                // Bit 2 of the selector is the on/off flag.
                if (what % 4 == 1) set_sound_off(*playback, what & 4);
                if (what % 4 == 2) {
                    const std::uint64_t keep[] = {r.u8() % 12u, r.u8() % 12u};
                    retain_speakers(*playback, keep);
                }
                // The top bit of the selector chooses whether to add 1 or 2.
                if (what % 4 == 3) counter->fetch_add(1 + (what >> 7));
                break;
            }
            default: {
                VoiceFrame f;
                // This drains every queued frame; each 16-bit sample sits in two bytes after the
                // header byte, low byte first.
                while (ends.receiver.try_receive(f) == VoiceReceive::Frame) {
                    check(f[0] == ((shape >> 16) & 0xFF));
                    for (std::size_t i = 0; i < kVoiceFrameSamples; ++i) {
                        check(!(f[1 + 2 * i] == 0x00 && f[2 + 2 * i] == 0x80));  // never -32768
                    }
                }
                break;
            }
        }
        // After every operation, with the playback mutex held, the speaker count and every speaker
        // buffer must stay within their limits.
        std::lock_guard lock(playback->mutex);
        check(playback->speakers.size() <= kMaxSpeakers);
        for (std::size_t i = 0; i < playback->speakers.size(); ++i) {
            check(playback->speakers.buffer_at(i).samples.size() <= kSpeakerCapacity);
        }
    }
    return 0;
}
