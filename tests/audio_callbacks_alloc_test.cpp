// The audio callbacks run on the device's real-time threads: none of them
// may allocate or free memory. Every heap call in this program is counted.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "audio/capture.h"
#include "audio/playback.h"
#include "audio/test_signals.h"
#include "audio/audio_engine.h"
#include "audio/cubeb_host.h"
#include "pulse_fixture.h"

#include <chrono>
#include <thread>

namespace {
std::atomic<long> g_heap_calls{0};

void* counted_alloc(std::size_t n, std::size_t align) {
    g_heap_calls.fetch_add(1, std::memory_order_relaxed);
    if (n == 0) n = 1;
    void* p = align <= alignof(std::max_align_t) ? std::malloc(n)
                                                 : std::aligned_alloc(align, (n + align - 1) / align * align);
    if (!p) throw std::bad_alloc();
    return p;
}

void counted_free(void* p) noexcept {
    if (p) g_heap_calls.fetch_add(1, std::memory_order_relaxed);
    std::free(p);
}
}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n, 0); }
void* operator new[](std::size_t n) { return counted_alloc(n, 0); }
void* operator new(std::size_t n, std::align_val_t a) { return counted_alloc(n, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return counted_alloc(n, static_cast<std::size_t>(a)); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }
void operator delete(void* p, std::align_val_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { counted_free(p); }

namespace quorin {
namespace {

TEST(AudioCallbacks, NeverTouchTheHeap) {
    {
        const long start = g_heap_calls.load();
        auto probe = std::make_unique<int>(1);
        probe.reset();
        ASSERT_EQ(g_heap_calls.load() - start, 2) << "the counting allocator is not in use";
    }
    // Everything the callbacks use is made beforehand, as the device layer does.
    auto counter = std::make_shared<TransmitCounter>(1);
    auto ends = std::move(open_voice_frame_queue()).value();
    CaptureState capture = make_capture_state(counter, ends.sender, 2, 44100, 3);
    std::vector<float> mic_f32(882 * 2, 0.25f);
    std::vector<std::int16_t> mic_i16(882 * 2, 1234);
    std::vector<std::int32_t> mic_i32(882 * 2, -1 << 20);
    std::vector<std::uint16_t> mic_u16(882 * 2, 40000);

    auto playback = make_playback_state();
    set_voice_room(*playback, 3);
    MixerState mixer = make_mixer_state(playback, 2, 48000);
    std::vector<std::uint8_t> voice(kVoiceSampleBytes, 0x40);
    std::vector<float> out_f32(960);
    std::vector<std::int32_t> out_i32(960);
    std::vector<std::int16_t> out_i16(960);
    std::vector<std::uint16_t> out_u16(960);

    LevelWord level{0};
    ToneState tone = make_tone_state(2, 48000);
    VoiceFrame taken{};

    const long before = g_heap_calls.load();
    for (int round = 0; round < 50; ++round) {
        // Capture, with the queue filling up and being drained, and mute toggles.
        capture_voice_frames(capture, std::span<const float>(mic_f32));
        capture_voice_frames(capture, std::span<const std::int16_t>(mic_i16));
        capture_voice_frames(capture, std::span<const std::int32_t>(mic_i32));
        capture_voice_frames(capture, std::span<const std::uint16_t>(mic_u16));
        if (round % 3 == 0) while (ends.receiver.try_receive(taken) == VoiceReceive::Frame) {}
        if (round % 10 == 9) counter->fetch_add(2);

        // Ten speakers arrive (two refused), buffers trim, the mixer plays.
        for (std::uint64_t speaker = 1; speaker <= 10; ++speaker) {
            receive_voice_frame(*playback, speaker, 3, voice);
        }
        mix_playback(mixer, std::span<float>(out_f32));
        mix_playback(mixer, std::span<std::int32_t>(out_i32));
        mix_playback(mixer, std::span<std::int16_t>(out_i16));
        mix_playback(mixer, std::span<std::uint16_t>(out_u16));
        if (round == 25) {
            const std::uint64_t keep[] = {2, 4};
            retain_speakers(*playback, keep);
            set_sound_off(*playback, true);
            set_sound_off(*playback, false);
        }

        meter_microphone_level(level, std::span<const float>(mic_f32));
        meter_microphone_level(level, std::span<const std::uint16_t>(mic_u16));
        play_test_tone(tone, std::span<float>(out_f32));
        play_test_tone(tone, std::span<std::int16_t>(out_i16));
    }
    const long calls = g_heap_calls.load() - before;
    EXPECT_EQ(calls, 0);
    EXPECT_GT(taken[0], 0) << "frames must actually have been captured";
}

// The same through cubeb's own callbacks on a real sound server: while the
// streams run and this thread sleeps, nothing in the process takes memory
// with new (the sound library's C parts use malloc and are not counted).
TEST(AudioCallbacks, CubebStreamsNeverTouchTheHeap) {
    using namespace std::chrono_literals;
    test::PulseServer server;
    ASSERT_TRUE(server.ok());
    ASSERT_TRUE(server.set_default_source("main.monitor"));
    auto host = make_cubeb_host({.monitor_inputs = true});
    auto ends = std::move(open_voice_frame_queue()).value();
    auto playback = make_playback_state();
    set_voice_room(*playback, 1);
    std::vector<std::uint8_t> voice(kVoiceSampleBytes, 0x40);
    for (int i = 0; i < 6; ++i) receive_voice_frame(*playback, 9, 1, voice);
    auto started = start_audio_engine(*host, ends.sender, playback, 1, AudioSettings{});
    ASSERT_TRUE(started) << started.error().text;
    set_microphone_muted(started->engine, false);
    // Past the slow first second of a fresh sink. 60 frames are 1.2 s of
    // sound; a busy machine starts later and drops some.
    VoiceFrame frame{};
    const auto end = std::chrono::steady_clock::now() + 15s;
    int frames = 0;
    while (frames < 60 && std::chrono::steady_clock::now() < end) {
        if (ends.receiver.try_receive(frame) == VoiceReceive::Frame)
            ++frames;
        else
            std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(frames, 60) << "the capture stream did not run";

    const long before = g_heap_calls.load();
    std::this_thread::sleep_for(500ms);
    const long calls = g_heap_calls.load() - before;
    int later = 0;
    while (ends.receiver.try_receive(frame) == VoiceReceive::Frame) ++later;
    EXPECT_EQ(calls, 0);
    EXPECT_GT(later, 0) << "the callbacks ran meanwhile";
}

}  // namespace
}  // namespace quorin
