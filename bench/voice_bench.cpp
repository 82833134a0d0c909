// Cost of the voice callbacks per 10 ms device buffer, reported as the
// share of the buffer's own duration in parts per million ("ppm_of_buffer":
// 10000 = 1 %), and the
// worst callback and lock wait while the mixer, eight speakers and the window
// share PlaybackState.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "audio/capture.h"
#include "audio/playback.h"

namespace quorin {
namespace {

// One device buffer: at 48000 Hz that is 480 frames, the rate/100 used for buffer sizes below.
constexpr double kBufferSeconds = 0.010;

void report_fraction(benchmark::State& state) {
    // CPU seconds per buffer second, times one million.
    state.counters["ppm_of_buffer"] = benchmark::Counter(static_cast<double>(state.iterations()) * kBufferSeconds * 1e-6,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// A sine of amplitude 0.5 advancing 0.05 radians per frame, scaled to T: 0.5 becomes 16383 as
// int16, 49151 as uint16 (offset by 32768 so zero is mid-scale) and 2^30 as int32.
template <class T>
T sample_for(std::size_t i) {
    const float v = 0.5f * std::sin(static_cast<float>(i) * 0.05f);
    if constexpr (std::is_same_v<T, float>) return v;
    else if constexpr (std::is_same_v<T, std::int32_t>) return static_cast<std::int32_t>(v * 0x1p31f);
    else if constexpr (std::is_same_v<T, std::int16_t>) return static_cast<std::int16_t>(v * 32767.0f);
    else return static_cast<std::uint16_t>(static_cast<std::int32_t>(v * 32767.0f) + 32768);
}

// args: rate, channels
template <class T>
void BM_Capture(benchmark::State& state) {
    const auto rate = static_cast<std::uint32_t>(state.range(0));
    const auto channels = static_cast<std::size_t>(state.range(1));
    auto counter = std::make_shared<TransmitCounter>(1);
    auto ends = std::move(open_voice_frame_queue()).value();
    CaptureState capture = make_capture_state(counter, ends.sender, channels, rate, 1);
    std::vector<T> buffer(rate / 100 * channels);
    // Dividing by channels gives every channel of a frame the same sample.
    for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = sample_for<T>(i / channels);
    VoiceFrame frame;
    // The queue is drained inside the timed loop, so taking the frames out is counted along with
    // capture.
    for (auto _ : state) {
        capture_voice_frames(capture, std::span<const T>(buffer));
        // The session takes frames as they come.
        while (ends.receiver.try_receive(frame) == VoiceReceive::Frame) {}
    }
    benchmark::DoNotOptimize(frame);
    report_fraction(state);
}

// args: rate, channels, speakers
template <class T>
void BM_Mix(benchmark::State& state) {
    const auto rate = static_cast<std::uint32_t>(state.range(0));
    const auto channels = static_cast<std::size_t>(state.range(1));
    const auto speakers = static_cast<std::uint64_t>(state.range(2));
    auto playback = make_playback_state();
    // Frames below are received for room 0, the room set here.
    set_voice_room(*playback, 0);
    std::vector<std::uint8_t> voice(kVoiceSampleBytes);
    for (std::size_t i = 0; i < voice.size(); ++i) voice[i] = static_cast<std::uint8_t>(i * 37);
    // Tops each speaker 1..speakers up until it holds over 1600 samples; with 0 speakers nothing
    // is added and the mixer mixes silence.
    auto refill = [&] {
        for (std::uint64_t s = 1; s <= speakers; ++s) {
            while (true) {
                std::lock_guard lock(playback->mutex);
                if (playback->speakers.find(s) && playback->speakers.find(s)->samples.size() > 1600) break;
                // The lock is dropped around receive_voice_frame and taken again before the
                // guard's destructor unlocks it, so the guard always releases a held mutex.
                playback->mutex.unlock();
                receive_voice_frame(*playback, s, 0, voice);
                playback->mutex.lock();
            }
        }
    };
    refill();
    // Made after the first refill, so the first timed callback already has full speaker buffers.
    MixerState mixer = make_mixer_state(playback, channels, rate);
    std::vector<T> out(rate / 100 * channels);
    std::size_t n = 0;
    for (auto _ : state) {
        mix_playback(mixer, std::span<T>(out));
        benchmark::DoNotOptimize(out.data());
        if (++n % 4 == 0) {  // 40 ms played: top the buffers up outside the timing
            state.PauseTiming();
            refill();
            state.ResumeTiming();
        }
    }
    report_fraction(state);
}

void capture_args(benchmark::internal::Benchmark* b) {
    for (int rate : {44100, 48000}) {
        for (int ch : {1, 2}) b->Args({rate, ch});
    }
}

// Twelve argument sets: two rates, mono and stereo, and 0, 1 or 8 speakers.
void mix_args(benchmark::internal::Benchmark* b) {
    for (int rate : {44100, 48000}) {
        for (int ch : {1, 2}) {
            for (int sp : {0, 1, 8}) b->Args({rate, ch, sp});
        }
    }
}

BENCHMARK_TEMPLATE(BM_Capture, float)->Apply(capture_args);
BENCHMARK_TEMPLATE(BM_Capture, std::int16_t)->Apply(capture_args);
BENCHMARK_TEMPLATE(BM_Capture, std::int32_t)->Apply(capture_args);
BENCHMARK_TEMPLATE(BM_Capture, std::uint16_t)->Apply(capture_args);
BENCHMARK_TEMPLATE(BM_Mix, float)->Apply(mix_args);
BENCHMARK_TEMPLATE(BM_Mix, std::int16_t)->Apply(mix_args);
BENCHMARK_TEMPLATE(BM_Mix, std::int32_t)->Apply(mix_args);
BENCHMARK_TEMPLATE(BM_Mix, std::uint16_t)->Apply(mix_args);

// About 2 s of real time: the mixer on a 10 ms clock (48 kHz stereo f32),
// eight speakers appending every 20 ms, the window changing the room and
// pruning speakers every 50 ms.
void BM_Contention(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    using Ns = std::chrono::nanoseconds;
    // Runs once; each run builds fresh playback state shared by all ten threads below.
    for (auto _ : state) {
        auto playback = make_playback_state();
        set_voice_room(*playback, 0);
        std::atomic<bool> stop{false};
        std::atomic<std::int64_t> longest_callback{0}, longest_wait{0};
        // Keeps the largest duration seen: compare_exchange_weak reloads cur on failure, and the
        // loop stops once v is stored or is no longer larger.
        auto note = [](std::atomic<std::int64_t>& slot, Ns d) {
            std::int64_t v = d.count(), cur = slot.load();
            while (v > cur && !slot.compare_exchange_weak(cur, v)) {}
        };

        std::thread mixer_thread([&] {
            MixerState mixer = make_mixer_state(playback, 2, 48000);
            // 960 floats are 480 stereo frames, 10 ms at 48 kHz.
            std::vector<float> out(960);
            auto next = Clock::now();
            while (!stop.load()) {
                // Sleeping to an absolute deadline keeps the 10 ms period from drifting when a
                // callback runs late.
                next += std::chrono::milliseconds(10);
                std::this_thread::sleep_until(next);
                auto t0 = Clock::now();
                mix_playback(mixer, std::span<float>(out));
                note(longest_callback, Clock::now() - t0);
            }
        });
        std::vector<std::thread> speakers;
        for (std::uint64_t s = 1; s <= 8; ++s) {
            // s is captured by value so each thread keeps its own speaker id and fills its voice
            // with it.
            speakers.emplace_back([&, s] {
                std::vector<std::uint8_t> voice(kVoiceSampleBytes, static_cast<std::uint8_t>(s));
                auto next = Clock::now();
                while (!stop.load()) {
                    next += std::chrono::milliseconds(20);
                    std::this_thread::sleep_until(next);
                    auto t0 = Clock::now();
                    receive_voice_frame(*playback, s, 0, voice);
                    // The whole receive call is timed, so longest_wait includes work done under
                    // the lock as well as waiting for it.
                    note(longest_wait, Clock::now() - t0);
                }
            });
        }
        std::thread window([&] {
            // Speaker 8 is not in this list.
            const std::uint64_t present[] = {1, 2, 3, 4, 5, 6, 7};
            std::uint64_t room = 0;
            while (!stop.load()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                auto t0 = Clock::now();
                set_voice_room(*playback, room ^= 256);  // same low byte: voice keeps coming
                retain_speakers(*playback, present);
                note(longest_wait, Clock::now() - t0);
            }
        });
        std::this_thread::sleep_for(std::chrono::seconds(2));
        // Threads see stop only after their current sleep, so the joins can wait up to one period,
        // 50 ms for the window thread.
        stop = true;
        mixer_thread.join();
        window.join();
        for (auto& t : speakers) t.join();
        // Stored as nanoseconds, reported in microseconds.
        state.counters["longest_callback_us"] = static_cast<double>(longest_callback.load()) / 1000.0;
        state.counters["longest_lock_wait_us"] = static_cast<double>(longest_wait.load()) / 1000.0;
    }
}
BENCHMARK(BM_Contention)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorin

BENCHMARK_MAIN();
