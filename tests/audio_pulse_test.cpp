// The voice engine on cubeb against a private sound server (PulseAudio, and
// PipeWire's PulseAudio service at its default and at a forced period): null
// sinks are the speakers, their monitors the microphones.
#include <gtest/gtest.h>

#include "audio/audio_engine.h"
#include "audio/cubeb_host.h"
#include "audio/device_choice.h"
#include "eventually.h"
#include "pulse_fixture.h"
#include "session_double.h"
#include "ui/audio_jobs.h"
#include "ui/voice_audio.h"
#include "xvfb_display.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <thread>

namespace quorin {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

const std::string kMain = "Основные динамики";
const std::string kBench = "Стенд микрофона";
const std::string kBenchMonitor = "Monitor of " + kBench;

bool contains(const DeviceNames& list, const std::string& name) {
    auto* names = std::get_if<std::vector<std::string>>(&list);
    return names && std::find(names->begin(), names->end(), name) != names->end();
}

// Asks `done` until it holds; false when `limit` passed first.
bool within(Steady::duration limit, const std::function<bool()>& done) {
    const auto end = Steady::now() + limit;
    while (!done()) {
        if (Steady::now() >= end) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Whether a 1 kHz tone flows out of `source` at its rate: a fresh sink
// starts slowly (PulseAudio's null sink gave a quarter of the samples over
// its first second), so a one-second recording must hold at least half its
// samples, and the tone well above silence (the servers mix down at
// different levels).
bool tone_flows(test::PulseServer& server, const std::string& source) {
    std::vector<double> samples;
    for (std::int16_t v : server.record(source, 16000, 1.0)) samples.push_back(v / 32768.0);
    return samples.size() >= 8000 && test::tone_amplitude(samples, 1000, 16000) > 0.2;
}

// Samples of received voice frames, in order.
std::vector<double> voice_samples(const std::vector<VoiceFrame>& frames) {
    std::vector<double> out;
    for (const VoiceFrame& f : frames)
        for (std::size_t i = 1; i + 1 < f.size(); i += 2)
            out.push_back(static_cast<std::int16_t>(f[i] | (f[i + 1] << 8)) / 32767.0);
    return out;
}

class PulseAudio : public ::testing::TestWithParam<test::SoundServer> {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.ok()) << test::sound_server_name(GetParam()) << " did not start";
        bench_module = server.add_sink("bench", kBench);
        ASSERT_TRUE(bench_module);
        ASSERT_TRUE(server.set_default_sink("main"));
        ASSERT_TRUE(server.set_default_source("bench.monitor"));
        host = make_cubeb_host({.monitor_inputs = true});
    }

    // Frames the engine queues within `limit`, stopping after `wanted`.
    std::vector<VoiceFrame> collect(VoiceFrameReceiver& receiver, std::size_t wanted, Steady::duration limit) {
        std::vector<VoiceFrame> frames;
        const auto end = Steady::now() + limit;
        VoiceFrame frame{};
        while (frames.size() < wanted && Steady::now() < end) {
            if (receiver.try_receive(frame) == VoiceReceive::Frame)
                frames.push_back(frame);
            else
                std::this_thread::sleep_for(2ms);
        }
        return frames;
    }

    test::PulseServer server{GetParam()};
    std::optional<std::uint32_t> bench_module;
    std::unique_ptr<AudioHost> host;
};

TEST_P(PulseAudio, DeviceListsFollowTheServer) {
    DeviceLists lists = list_audio_devices(*host);
    EXPECT_TRUE(contains(lists.outputs, kMain));
    EXPECT_TRUE(contains(lists.outputs, kBench));
    EXPECT_TRUE(contains(lists.inputs, kBenchMonitor));
    EXPECT_FALSE(contains(lists.outputs, "Вторая карта"));

    auto second = server.add_sink("second", "Вторая карта");
    ASSERT_TRUE(second);
    // PipeWire makes a new sink's monitor a moment after the sink itself.
    (void)test::eventually([&] {
        lists = list_audio_devices(*host);
        return contains(lists.inputs, "Monitor of Вторая карта");
    }, 10s);
    EXPECT_TRUE(contains(lists.outputs, "Вторая карта"));
    EXPECT_TRUE(contains(lists.inputs, "Monitor of Вторая карта"));
    EXPECT_EQ(select_device(*host, Direction::Output, "Вторая карта")->key, "second");

    ASSERT_TRUE(server.remove_module(*second));
    // PipeWire also takes the sink away a moment after the module went.
    EXPECT_TRUE(test::eventually([&] {
        lists = list_audio_devices(*host);
        return !contains(lists.outputs, "Вторая карта");
    }, 10s)) << "the removed sink is still listed";
    const auto removed = select_device(*host, Direction::Output, "Вторая карта");
    ASSERT_FALSE(removed) << "a removed sink is still chosen";
    EXPECT_EQ(removed.error().text, "устройство «Вторая карта» недоступно");
    EXPECT_EQ(select_device(*host, Direction::Output, std::nullopt)->name, kMain);
}

TEST_P(PulseAudio, CapturesAToneIntoVoiceFramesAndMeasuresStartUp) {
    auto tone = test::sine_samples(1000, 0.5, 48000, 48000 * 20);
    pid_t player = server.play_into("bench", tone, 48000);
    ASSERT_GT(player, 0);
    // The engine joins once the tone flows out of the monitor.
    ASSERT_TRUE(within(30s, [&] { return tone_flows(server, "bench.monitor"); })) << "the tone never flowed";

    auto queue = std::move(open_voice_frame_queue()).value();
    auto playback = make_playback_state();
    // Joining a room: the engine starts, the microphone is switched on.
    const auto joined = Steady::now();
    auto started = start_audio_engine(*host, queue.sender, playback, 258, AudioSettings{kBenchMonitor, kMain});
    ASSERT_TRUE(started) << started.error().text;
    EXPECT_EQ(started->status, std::nullopt);
    ASSERT_TRUE(started->engine.capture);
    EXPECT_EQ(started->engine.capture->device_name, kBenchMonitor);
    set_microphone_muted(started->engine, false);
    auto first = collect(queue.receiver, 1, 15s);
    const auto startup = Steady::now() - joined;
    ASSERT_EQ(first.size(), 1u) << "no voice frame within 15 s";
    std::printf("audio start-up (join to first queued frame): %.1f ms\n",
                std::chrono::duration<double, std::milli>(startup).count());
    RecordProperty("audio_startup_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(startup).count()));

    // One second of voice at the real rate, then the tone in it; a loaded
    // machine drops some frames, so the wait allows far more than a second.
    auto frames = collect(queue.receiver, 50, 10s);
    test::stop_process(player, 1000ms);
    ASSERT_EQ(frames.size(), 50u);
    for (const VoiceFrame& f : frames) EXPECT_EQ(f[0], 2) << "room 258 sends 2";
    // Frame by frame (20 whole periods each), so a frame dropped on a loaded
    // machine does not break the phase; the median frame must carry the tone.
    std::vector<double> at_tone, off_tone;
    for (const VoiceFrame& f : frames) {
        auto samples = voice_samples({f});
        at_tone.push_back(test::tone_amplitude(samples, 1000, 16000));
        off_tone.push_back(test::tone_amplitude(samples, 3000, 16000));
    }
    std::sort(at_tone.begin(), at_tone.end());
    std::sort(off_tone.begin(), off_tone.end());
    EXPECT_NEAR(at_tone[at_tone.size() / 2], 0.5, 0.08);
    EXPECT_LT(off_tone[off_tone.size() / 2], 0.05);

    // Muted: nothing more is queued.
    set_microphone_muted(started->engine, true);
    collect(queue.receiver, 10, 100ms);
    EXPECT_TRUE(collect(queue.receiver, 1, 300ms).empty());
}

TEST_P(PulseAudio, PlaysRelayedVoiceOnTheChosenSpeakers) {
    auto queue = std::move(open_voice_frame_queue()).value();
    auto playback = make_playback_state();
    set_voice_room(*playback, 5);
    auto started = start_audio_engine(*host, queue.sender, playback, 5, AudioSettings{std::nullopt, kBench});
    ASSERT_TRUE(started) << started.error().text;
    ASSERT_TRUE(started->engine.playback);
    EXPECT_EQ(started->engine.playback->device_name, kBench);

    // A speaker sends a 1 kHz tone at half scale, one frame every 20 ms.
    std::atomic<bool> stop{false};
    // It speaks until the recording is done: a frame holds whole periods,
    // so the tone goes on unbroken from frame to frame.
    std::thread speaker([&] {
        auto tone = test::sine_samples(1000, 0.5, 16000, 320);
        auto next = Steady::now();
        while (!stop) {
            std::vector<std::uint8_t> bytes(640);
            for (std::size_t i = 0; i < 320; ++i) {
                auto v = static_cast<std::uint16_t>(tone[i]);
                bytes[2 * i] = v & 0xFF;
                bytes[2 * i + 1] = v >> 8;
            }
            receive_voice_frame(*playback, 7, 5, bytes);
            next += 20ms;
            std::this_thread::sleep_until(next);
        }
    });
    // The recording starts once the speaker's voice flows out of the speakers.
    const bool flowing = within(30s, [&] { return tone_flows(server, "bench.monitor"); });
    // parec's own start comes out of the recording: 1.5 s over the second
    // looked at leaves room for a slow start.
    std::vector<std::int16_t> recorded;
    if (flowing) recorded = server.record("bench.monitor", 16000, 2.5);
    stop = true;
    speaker.join();
    ASSERT_TRUE(flowing) << "the voice never flowed";
    ASSERT_GT(recorded.size(), 16000u);
    // The steady second at the end, in 20 ms pieces; the median piece must
    // carry the tone (a loaded machine may lose a buffer here and there).
    std::vector<double> pieces;
    for (std::size_t start = recorded.size() - 16000; start + 320 <= recorded.size(); start += 320) {
        std::vector<double> piece;
        for (std::size_t i = start; i < start + 320; ++i) piece.push_back(recorded[i] / 32768.0);
        pieces.push_back(test::tone_amplitude(piece, 1000, 16000));
    }
    std::sort(pieces.begin(), pieces.end());
    EXPECT_NEAR(pieces[pieces.size() / 2], 0.5, 0.1);
}

// Runs the upkeep like frames would until `done` or `limit`.
bool upkeep_until(ClientApp& app, const AudioPort& audio, const std::function<bool()>& done,
                  Steady::duration limit) {
    const auto end = Steady::now() + limit;
    while (Steady::now() < end) {
        audio_upkeep(app, audio, Clock::now(), Repainter());
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// The window's engine on the real server, driven as the frames drive it.
class PulseWindow : public PulseAudio {
protected:
    void SetUp() override {
        PulseAudio::SetUp();
        app.link.session.emplace(test::make_session_double(far));
        app.link.connected = true;
        app.voice.voice_room = 1;
        audio = audio_port_for(*host);
    }
    bool frames_until(const std::function<bool()>& done, Steady::duration limit) {
        return upkeep_until(app, audio, done, limit);
    }
    bool status_starts(const std::string& prefix) const {
        return app.link.status_text && app.link.status_text->rfind(prefix, 0) == 0;
    }
    // The call goes on as it was: the same streams, the microphone on,
    // nothing said and nothing sent. Waits far longer than a loss takes to
    // be noticed (a check every 250 ms).
    void expect_call_kept(const AudioStream* capture, const AudioStream* playback) {
        EXPECT_FALSE(frames_until([&] { return !app.voice.audio_engine || app.link.status_text; }, 3s))
            << app.link.status_text.value_or("the engine was dropped");
        ASSERT_TRUE(app.voice.audio_engine);
        EXPECT_EQ(app.voice.audio_engine->capture->stream.get(), capture);
        EXPECT_EQ(app.voice.audio_engine->playback->stream.get(), playback);
        EXPECT_FALSE(app.voice.audio_panel.mic_off);
        EXPECT_EQ(far.take_commands(), std::vector<Command>{});
    }

    test::SessionFarEnds far;
    ClientApp app;
    AudioPort audio;
};

TEST_P(PulseWindow, UnpluggedSpeakersRestartOnTheSystemDevice) {
    auto spare = server.add_sink("spare", "Гарнитура");
    ASSERT_TRUE(spare);
    app.voice.audio_panel.settings.output = "Гарнитура";
    restart_audio(app, audio);
    ASSERT_TRUE(app.voice.audio_engine);
    ASSERT_TRUE(app.voice.audio_engine->playback);
    EXPECT_EQ(app.voice.audio_engine->playback->device_name, "Гарнитура");
    ASSERT_TRUE(server.wait_running({"spare"})) << "nothing played on the headset";
    far.take_commands();

    ASSERT_TRUE(server.remove_module(*spare));
    ASSERT_TRUE(frames_until([&] { return !app.voice.audio_engine; }, 10s)) << "the loss was not noticed";
    EXPECT_TRUE(status_starts("Аудиоустройство отключилось: ")) << app.link.status_text.value_or("");
    EXPECT_TRUE(app.voice.audio_panel.mic_off);
    EXPECT_EQ(far.take_commands(), std::vector<Command>{commands::Mute{true}});

    // The restart waits kAudioRestartDelay, then opens the streams again.
    ASSERT_TRUE(frames_until([&] { return app.voice.audio_engine.has_value(); }, 10s)) << "no restart";
    ASSERT_TRUE(app.voice.audio_engine->playback);
    EXPECT_EQ(app.voice.audio_engine->playback->device_name, kMain);
    EXPECT_EQ(app.link.status_text, "Динамики: выбрано запасное устройство «" + kMain + "».");
}

// What a mixer does (pavucontrol, `pactl move-sink-input`): the user moves
// the streams to other devices that are all still there. That is no lost
// device: the engine stays, the microphone stays on, nothing is reopened.
TEST_P(PulseWindow, StreamsMovedInTheMixerStayWhereTheUserPutThem) {
    app.voice.audio_panel.settings = AudioSettings{kBenchMonitor, kBench};
    app.voice.audio_panel.mic_off = false;
    restart_audio(app, audio);
    ASSERT_TRUE(app.voice.audio_engine);
    ASSERT_TRUE(app.voice.audio_engine->capture);
    ASSERT_TRUE(app.voice.audio_engine->playback);
    EXPECT_EQ(app.voice.audio_engine->playback->device_name, kBench);
    const AudioStream* capture = app.voice.audio_engine->capture->stream.get();
    const AudioStream* playback = app.voice.audio_engine->playback->stream.get();
    // The checks run while nothing has moved yet.
    frames_until([] { return false; }, 600ms);
    far.take_commands();
    app.link.status_text.reset();

    ASSERT_TRUE(server.move_playback_streams("main"));
    ASSERT_TRUE(server.move_recording_streams("main.monitor"));
    expect_call_kept(capture, playback);
    if (HasFatalFailure()) return;

    // The streams now belong to the devices they were moved to: the
    // device they left can go.
    ASSERT_TRUE(server.remove_module(*bench_module));
    EXPECT_FALSE(frames_until([&] { return !app.voice.audio_engine || app.link.status_text; }, 3s))
        << app.link.status_text.value_or("the engine was dropped");
}

// A fast replug or a card's profile switch: the device goes and a new one
// comes under the same name before the next check, while the server has
// moved the stream to its fallback device. That is a lost device (the new
// one has another index), not the user's move: the loss is told and the
// restart opens the saved device again.
TEST_P(PulseWindow, DeviceMadeAgainUnderItsNameIsALostDevice) {
    struct Case {
        Direction direction;
        const char* server_name;
        const char* description;
    };
    for (const Case& c : {Case{Direction::Output, "spare", "Гарнитура"},
                          Case{Direction::Input, "headset_mic", "Микрофон гарнитуры"}}) {
        const bool input = c.direction == Direction::Input;
        SCOPED_TRACE(c.description);
        auto add = [&] {
            return input ? server.add_source(c.server_name, c.description) : server.add_sink(c.server_name, c.description);
        };
        auto side_name = [&]() -> std::optional<std::string> {
            if (!app.voice.audio_engine) return std::nullopt;
            if (input) return app.voice.audio_engine->capture ? std::optional(app.voice.audio_engine->capture->device_name) : std::nullopt;
            return app.voice.audio_engine->playback ? std::optional(app.voice.audio_engine->playback->device_name) : std::nullopt;
        };
        auto device = add();
        ASSERT_TRUE(device);
        // Opened by its name, which a loaded server may list a moment after
        // making the device; until then the start takes a stand-in.
        auto listed = [&] {
            const DeviceLists lists = list_audio_devices(*host);
            return contains(input ? lists.inputs : lists.outputs, c.description);
        };
        ASSERT_TRUE(test::eventually(listed, 20s));
        app.voice.audio_panel.settings = input ? AudioSettings{c.description, kMain} : AudioSettings{kBenchMonitor, c.description};
        app.voice.audio_panel.mic_off = false;
        app.voice.audio_panel.last_audio_reconnect.reset();
        restart_audio(app, audio);
        ASSERT_EQ(side_name(), c.description);
        // The checks run while the device is still the one opened.
        frames_until([] { return false; }, 600ms);
        far.take_commands();
        app.link.status_text.reset();

        // Gone and back with no frame (so no check) in between.
        ASSERT_TRUE(server.remove_module(*device));
        device = add();
        ASSERT_TRUE(device);
        ASSERT_TRUE(frames_until([&] { return !app.voice.audio_engine; }, 10s)) << "taken for the user's move";
        EXPECT_EQ(app.link.status_text, "Аудиоустройство отключилось: " + std::string(kDeviceMovedText) +
                                       ". Подбираем доступные устройства. Микрофон выключен.");
        EXPECT_TRUE(app.voice.audio_panel.mic_off);
        EXPECT_EQ(far.take_commands(), std::vector<Command>{commands::Mute{true}});
        ASSERT_TRUE(frames_until([&] { return app.voice.audio_engine.has_value(); }, 10s)) << "no restart";
        EXPECT_EQ(side_name(), c.description);
        EXPECT_EQ(app.link.status_text, "Аудиоустройства переподключены. Микрофон выключен.");

        app.voice.audio_engine.reset();
        ASSERT_TRUE(server.remove_module(*device));
    }
}

// The user picks other default devices in the desktop's sound settings
// mid-call. The call is on the default devices, so that is no lost device:
// the engine, its streams and the microphone stay, and nothing is said.
TEST_P(PulseWindow, SystemDefaultsChangedMidCallKeepTheCall) {
    app.voice.audio_panel.mic_off = false;
    restart_audio(app, audio);
    ASSERT_TRUE(app.voice.audio_engine);
    ASSERT_TRUE(app.voice.audio_engine->capture);
    ASSERT_TRUE(app.voice.audio_engine->playback);
    const AudioStream* capture = app.voice.audio_engine->capture->stream.get();
    const AudioStream* playback = app.voice.audio_engine->playback->stream.get();
    ASSERT_TRUE(server.wait_running({"main", "bench.monitor"})) << "the call's streams did not run";
    far.take_commands();
    app.link.status_text.reset();

    struct Change {
        bool speakers;
        const char* device;
    };
    for (const Change& change : {Change{true, "bench"}, Change{false, "main.monitor"}, Change{true, "main"},
                                 Change{false, "bench.monitor"}}) {
        SCOPED_TRACE(change.device);
        ASSERT_TRUE(change.speakers ? server.set_default_sink(change.device)
                                    : server.set_default_source(change.device));
    }
    expect_call_kept(capture, playback);
}

TEST_P(PulseWindow, SoundServerKilledMidCallEndsAudioWithoutHanging) {
    app.voice.audio_panel.mic_off = false;
    restart_audio(app, audio);
    ASSERT_TRUE(app.voice.audio_engine);
    EXPECT_TRUE(app.voice.audio_engine->input_ok);
    // Mid-call: both streams run when the server dies.
    ASSERT_TRUE(server.wait_running({"main", "bench.monitor"})) << "the call's streams did not run";
    server.kill_now();
    const auto killed = Steady::now();
    ASSERT_TRUE(frames_until([&] { return !app.voice.audio_engine; }, 10s)) << "the loss was not noticed";
    EXPECT_TRUE(status_starts("Аудиоустройство отключилось: ")) << app.link.status_text.value_or("");
    // The restart finds no server and says so.
    ASSERT_TRUE(frames_until([&] { return !app.voice.audio_panel.audio_restart_at; }, 10s));
    EXPECT_FALSE(app.voice.audio_engine);
    EXPECT_EQ(app.link.status_text, kBothDevicesMissingText);
    EXPECT_TRUE(app.voice.audio_panel.mic_off);
    // kAudioRestartDelay and well under a second of work, even sanitized on
    // a busy machine. A call waiting for a reply from the dead server would
    // sit in one upkeep until libpulse's 30 s reply timeout ends it.
    const auto settled = Steady::now() - killed;
    RecordProperty("killed_to_settled_ms",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(settled).count()));
    EXPECT_LT(settled, 15s);
}

const auto kServers = ::testing::Values(test::SoundServer::PulseAudio, test::SoundServer::PipeWire,
                                        test::SoundServer::PipeWireQuantum1024);
const auto kServerName = [](const auto& info) { return std::string(test::sound_server_name(info.param)); };
INSTANTIATE_TEST_SUITE_P(Servers, PulseAudio, kServers, kServerName);
INSTANTIATE_TEST_SUITE_P(Servers, PulseWindow, kServers, kServerName);

// A desktop with speakers and no microphone. PulseAudio then makes the
// speakers' loopback ("Monitor of Колонки") the default source; taking it
// for a microphone would send the room's voices back into the room.
class PulseNoMicrophone : public ::testing::TestWithParam<test::SoundServer> {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.ok()) << test::sound_server_name(GetParam()) << " did not start";
        host = make_cubeb_host();
        app.link.session.emplace(test::make_session_double(far));
        app.link.connected = true;
        app.voice.voice_room = 1;
        app.voice.audio_panel.mic_off = false;
        audio = audio_port_for(*host);
    }

    // The room audible on the speakers, no microphone, and the switch refusing.
    void expect_speakers_only() {
        ASSERT_TRUE(app.voice.audio_engine);
        EXPECT_FALSE(app.voice.audio_engine->input_ok);
        EXPECT_FALSE(app.voice.audio_engine->capture) << app.voice.audio_engine->capture->device_name;
        ASSERT_TRUE(app.voice.audio_engine->playback);
        EXPECT_EQ(app.voice.audio_engine->playback->device_name, "Колонки");
        EXPECT_EQ(app.link.status_text, kMicrophoneMissingText);
        EXPECT_TRUE(app.voice.audio_panel.mic_off);
        far.take_commands();
        toggle_microphone(app.link, app.voice);
        EXPECT_TRUE(app.voice.audio_panel.mic_off);
        EXPECT_EQ(app.link.status_text, kNoMicrophoneText);
        EXPECT_TRUE(far.take_commands().empty());
    }

    test::PulseServer server{GetParam(), "speakers", "Колонки"};
    std::unique_ptr<AudioHost> host;
    test::SessionFarEnds far;
    ClientApp app;
    AudioPort audio;
};

TEST_P(PulseNoMicrophone, TheSpeakersLoopbackIsNoMicrophone) {
    DeviceLists lists = list_audio_devices(*host);
    EXPECT_TRUE(contains(lists.outputs, "Колонки"));
    ASSERT_TRUE(std::holds_alternative<std::vector<std::string>>(lists.inputs));
    EXPECT_EQ(std::get<std::vector<std::string>>(lists.inputs), std::vector<std::string>{});
    EXPECT_EQ(host->default_device(Direction::Input), std::nullopt);
    EXPECT_FALSE(select_device(*host, Direction::Input, "Monitor of Колонки"));

    restart_audio(app, audio);
    expect_speakers_only();
}

TEST_P(PulseNoMicrophone, RemovedMicrophoneLeavesNoneInsteadOfTheLoopback) {
    auto headset = server.add_source("headset_mic", "Микрофон гарнитуры");
    ASSERT_TRUE(headset);
    app.voice.audio_panel.settings.input = "Микрофон гарнитуры";
    restart_audio(app, audio);
    ASSERT_TRUE(app.voice.audio_engine);
    ASSERT_TRUE(app.voice.audio_engine->capture);
    EXPECT_EQ(app.voice.audio_engine->capture->device_name, "Микрофон гарнитуры");
    EXPECT_TRUE(app.voice.audio_engine->input_ok);
    EXPECT_FALSE(app.voice.audio_panel.mic_off);
    ASSERT_TRUE(server.wait_running({"headset_mic", "speakers"})) << "the streams did not run";

    ASSERT_TRUE(server.remove_module(*headset));
    ASSERT_TRUE(upkeep_until(app, audio, [&] { return !app.voice.audio_engine; }, 10s)) << "the loss was not noticed";
    EXPECT_TRUE(app.link.status_text && app.link.status_text->rfind("Аудиоустройство отключилось: ", 0) == 0)
        << app.link.status_text.value_or("");
    ASSERT_TRUE(upkeep_until(app, audio, [&] { return !app.voice.audio_panel.audio_restart_at; }, 10s)) << "no restart";
    expect_speakers_only();
}

// Runs `call`; none when it has not returned within `limit` (the server is
// then let go on, so that the call ends before the test does).
template <class Call>
auto returns_within(test::PulseServer& server, Steady::duration limit, Call call) -> std::optional<decltype(call())> {
    auto result = std::async(std::launch::async, call);
    if (result.wait_for(limit) == std::future_status::ready) return result.get();
    server.resume();
    result.wait();
    return std::nullopt;
}

// A sound server that stops answering (SIGSTOP) while the user is in a
// room: rejoining and opening the devices window give up with the usual
// failure texts instead of waiting on it, and once it answers again the
// next attempt works. libpulse alone would wait 30 s per call.
using PulseStalled = ::testing::TestWithParam<test::SoundServer>;

TEST_P(PulseStalled, CallsGiveUpAndWorkAgainAfterwards) {
    test::PulseServer server(GetParam());
    ASSERT_TRUE(server.ok()) << test::sound_server_name(GetParam()) << " did not start";
    auto host = make_cubeb_host({.monitor_inputs = true, .call_limit = 500ms});
    test::SessionFarEnds far;
    ClientApp app;
    app.link.session.emplace(test::make_session_double(far));
    app.link.connected = true;
    app.voice.voice_room = 1;
    const AudioPort audio = audio_port_for(*host);
    restart_audio(app, audio);
    ASSERT_TRUE(app.voice.audio_engine);
    ASSERT_TRUE(app.voice.audio_engine->playback);

    ASSERT_TRUE(server.pause());
    // Far more than the limit of 0.5 s for each call, far less than libpulse's own 30 s.
    auto rejoined = returns_within(server, 20s, [&] {
        restart_audio(app, audio);
        return true;
    });
    ASSERT_TRUE(rejoined) << "rejoining waited for the stopped server";
    EXPECT_FALSE(app.voice.audio_engine);
    EXPECT_EQ(app.link.status_text, kBothDevicesMissingText);
    EXPECT_TRUE(app.voice.audio_panel.mic_off);
    auto lists = returns_within(server, 20s, [&] { return list_audio_devices(*host); });
    ASSERT_TRUE(lists) << "the device lists waited for the stopped server";
    ASSERT_TRUE(std::holds_alternative<Error>(lists->outputs));
    EXPECT_EQ(std::get<Error>(lists->outputs).text, "звуковая система не отвечает");

    ASSERT_TRUE(server.resume());
    // The call that was still waiting ends first; until then calls keep failing at once.
    EXPECT_TRUE(test::eventually([&] { return contains(list_audio_devices(*host).outputs, kMain); }, 20s, 50ms));
    restart_audio(app, audio);
    ASSERT_TRUE(app.voice.audio_engine);
    ASSERT_TRUE(app.voice.audio_engine->playback);
    EXPECT_EQ(app.voice.audio_engine->playback->device_name, kMain);
    EXPECT_EQ(app.link.status_text, std::nullopt) << "the failure stays after the audio works again";
}

// The same stall seen from the window: switching the microphone, opening
// the devices window and rejoining the room all return at once (each would
// otherwise wait out the call limit), the frames go on while the audio
// thread gives up, and the usual failure texts arrive in later frames.
TEST_P(PulseStalled, TheWindowThreadNeverWaitsForIt) {
    test::PulseServer server(GetParam());
    ASSERT_TRUE(server.ok()) << test::sound_server_name(GetParam()) << " did not start";
    // Long enough that a window thread waiting it out stands ten times above
    // the bound below, which itself leaves the calls a wide margin.
    constexpr auto kLimit = 20s;
    auto host = make_cubeb_host({.monitor_inputs = true, .call_limit = kLimit});
    std::atomic<int> wakes{0};
    AudioPort audio = audio_port_for(*host);
    audio.jobs = std::make_shared<AudioJobs>([&] { ++wakes; });
    test::SessionFarEnds far;
    ClientApp app;
    app.link.session.emplace(test::make_session_double(far));
    app.link.connected = true;
    app.voice.voice_room = 1;
    Steady::duration longest{};
    auto timed = [&](auto call) {
        const auto start = Steady::now();
        call();
        longest = std::max(longest, Steady::now() - start);
    };
    // One frame's audio work: the steps of finished jobs and the upkeep.
    auto frame = [&] {
        audio.jobs->apply_finished(app);
        audio_upkeep(app, audio, Clock::now(), Repainter());
    };
    auto frames_until = [&](auto done) {
        const auto end = Steady::now() + 60s;
        while (!done() && Steady::now() < end) {
            timed(frame);
            std::this_thread::sleep_for(16ms);
        }
        return done();
    };
    restart_audio(app, audio);
    ASSERT_TRUE(frames_until([&] { return app.voice.audio_engine.has_value(); }));
    ASSERT_TRUE(app.voice.audio_engine->input_ok);
    // The window is woken after a step is queued, so a frame can take the
    // step a moment before the wake.
    EXPECT_TRUE(test::eventually([&] { return wakes.load() > 0; }, 10s, 2ms));

    ASSERT_TRUE(server.pause());
    // A tenth of the call limit: waiting on the server costs the whole limit,
    // the calls and frames themselves take microseconds (milliseconds on a
    // loaded, sanitized machine).
    longest = {};
    timed([&] { toggle_microphone(app.link, app.voice); });
    timed([&] { open_devices_window_soon(app, audio); });
    timed([&] { restart_audio(app, audio); });
    const bool settled = frames_until([&] {
        const auto& window = app.voice.audio_panel.devices_window;
        return !audio.jobs->busy() && window && std::holds_alternative<Error>(window->lists.outputs);
    });
    if (!settled) server.resume();
    EXPECT_LT(longest, kLimit / 10);
    ASSERT_TRUE(settled) << "the audio thread never gave up on the stopped server";
    EXPECT_EQ(std::get<Error>(app.voice.audio_panel.devices_window->lists.outputs).text, "звуковая система не отвечает");
    EXPECT_FALSE(app.voice.audio_engine);
    EXPECT_EQ(app.link.status_text, kBothDevicesMissingText);
    EXPECT_TRUE(app.voice.audio_panel.mic_off);

    ASSERT_TRUE(server.resume());
    // The call still stuck in the server ends first; until then starts fail.
    // A server that has just come back may list its devices late (PipeWire),
    // and a start without them says so itself, or takes a stand-in for a
    // default the server has not named again yet and says that: the failure
    // must go once both devices start as chosen.
    auto started = [&] {
        const auto& engine = app.voice.audio_engine;
        return engine && engine->playback && engine->capture && !engine->playback->fell_back &&
               !engine->capture->fell_back;
    };
    const auto end = Steady::now() + 60s;
    while (!started() && Steady::now() < end) {
        restart_audio(app, audio);
        frames_until([&] { return !audio.jobs->busy(); });
    }
    ASSERT_TRUE(started());
    EXPECT_EQ(app.voice.audio_engine->playback->device_name, kMain);
    EXPECT_EQ(app.link.status_text, std::nullopt) << "the failure stays after the audio works again";
}

// A sound server stopped for longer than libpulse's own 30 s reply
// time-out. The library then hands every request it gave up on to its
// callback with no reply; none of those may end the process, whatever the
// call that met the stopped server first. Every call returns a failure in
// time, and the server that comes back (or dies) is dealt with as usual.
// Each order is a suite of its own ("Long": started first, in parallel).
enum class StallCall { Listing, Joining, Microphone };
enum class StallEnd { Resumed, Killed };

void stall_past_reply_timeout(const std::vector<StallCall>& order, StallEnd end,
                              test::SoundServer kind = test::SoundServer::PulseAudio) {
    // Joining first: the user enters the room while the server is stopped,
    // with the devices listed once before; otherwise the call is under way.
    const bool in_room = order.front() != StallCall::Joining;
    test::PulseServer server(kind);
    ASSERT_TRUE(server.ok()) << test::sound_server_name(kind) << " did not start";
    ASSERT_TRUE(server.add_sink("bench", kBench));
    auto host = make_cubeb_host({.monitor_inputs = true, .call_limit = 500ms});
    const AudioPort audio = audio_port_for(*host);
    test::SessionFarEnds far;
    ClientApp app;
    app.link.session.emplace(test::make_session_double(far));
    app.link.connected = true;
    app.voice.voice_room = 1;
    // Named devices: opening and checking them looks them up on the server.
    app.voice.audio_panel.settings = AudioSettings{"Monitor of " + kMain, kBench};
    app.voice.audio_panel.mic_off = false;
    if (in_room) {
        restart_audio(app, audio);
        ASSERT_TRUE(app.voice.audio_engine);
        ASSERT_TRUE(app.voice.audio_engine->capture);
        ASSERT_TRUE(app.voice.audio_engine->playback);
        ASSERT_TRUE(server.wait_running({"main.monitor", "bench"})) << "the streams did not run";
        // A mixer's move just before the stop: the next check looks the device up.
        ASSERT_TRUE(server.move_playback_streams("main"));
    } else {
        ASSERT_TRUE(contains(list_audio_devices(*host).outputs, kBench));
    }

    ASSERT_TRUE(server.pause());
    const auto stopped = Steady::now();
    Steady::duration longest{};
    auto timed = [&](const std::function<void()>& call) {
        const auto start = Steady::now();
        call();
        longest = std::max(longest, Steady::now() - start);
    };
    std::optional<DeviceLists> lists;
    for (StallCall call : order) {
        switch (call) {
            case StallCall::Listing: timed([&] { lists = list_audio_devices(*host); }); break;
            case StallCall::Joining: timed([&] { restart_audio(app, audio); }); break;
            case StallCall::Microphone: timed([&] { toggle_microphone(app.link, app.voice); }); break;
        }
        timed([&] { audio_upkeep(app, audio, Clock::now(), Repainter()); });
    }
    // The frames go on past the library's time-out; a crash ends the test here.
    while (Steady::now() - stopped < 36s) {
        timed([&] { audio_upkeep(app, audio, Clock::now(), Repainter()); });
        std::this_thread::sleep_for(50ms);
    }
    timed([&] { lists = list_audio_devices(*host); });
    // The slowest a call may be is its limit of 0.5 s: the bound is forty
    // times that. A call that waited on the stopped server would instead
    // take libpulse's 30 s reply time-out or the whole 36 s stall.
    EXPECT_LT(longest, 20s);
    ASSERT_TRUE(lists);
    ASSERT_TRUE(std::holds_alternative<Error>(lists->outputs));
    EXPECT_EQ(std::get<Error>(lists->outputs).text, "звуковая система не отвечает");
    EXPECT_FALSE(app.voice.audio_engine);
    EXPECT_TRUE(app.voice.audio_panel.mic_off);

    if (end == StallEnd::Killed) {
        server.kill_now();
        auto rejoined = returns_within(server, 20s, [&] {
            restart_audio(app, audio);
            return true;
        });
        ASSERT_TRUE(rejoined);
        EXPECT_FALSE(app.voice.audio_engine);
        EXPECT_EQ(app.link.status_text, kBothDevicesMissingText);
        EXPECT_TRUE(std::holds_alternative<Error>(list_audio_devices(*host).outputs));
        return;
    }
    ASSERT_TRUE(server.resume());
    const auto end_at = Steady::now() + 60s;
    while (!(app.voice.audio_engine && app.voice.audio_engine->playback && app.voice.audio_engine->capture) && Steady::now() < end_at) {
        restart_audio(app, audio);
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(app.voice.audio_engine && app.voice.audio_engine->playback && app.voice.audio_engine->capture);
    EXPECT_EQ(app.voice.audio_engine->playback->device_name, kBench);
    EXPECT_TRUE(contains(list_audio_devices(*host).outputs, kBench));
    // Still on its device a while later.
    EXPECT_FALSE(upkeep_until(app, audio, [&] { return !app.voice.audio_engine; }, 1s));
}

TEST(LongStallListingFirst, ProcessSurvivesTheLibraryTimeOut) {
    stall_past_reply_timeout({StallCall::Listing, StallCall::Joining, StallCall::Microphone}, StallEnd::Resumed);
}

TEST(LongStallJoiningFirst, ProcessSurvivesTheLibraryTimeOut) {
    stall_past_reply_timeout({StallCall::Joining, StallCall::Microphone, StallCall::Listing}, StallEnd::Killed);
}

TEST(LongStallMicrophoneFirst, ProcessSurvivesTheLibraryTimeOut) {
    stall_past_reply_timeout({StallCall::Microphone, StallCall::Listing, StallCall::Joining}, StallEnd::Resumed);
}

// PipeWire's PulseAudio service stopped instead, the graph going on.
TEST(LongStallListingFirstOnPipeWire, ProcessSurvivesTheLibraryTimeOut) {
    stall_past_reply_timeout({StallCall::Listing, StallCall::Joining, StallCall::Microphone}, StallEnd::Resumed,
                             test::SoundServer::PipeWire);
}

const auto kStallServers = ::testing::Values(test::SoundServer::PulseAudio, test::SoundServer::PipeWire);
INSTANTIATE_TEST_SUITE_P(Servers, PulseNoMicrophone, kStallServers, kServerName);
INSTANTIATE_TEST_SUITE_P(Servers, PulseStalled, kStallServers, kServerName);

TEST(PulseAbsent, ClientRunsWithoutAudioAndSaysWhy) {
    test::TempDir dir;
    const std::string address = "unix:" + (dir.path() / "none.sock").string();
    ::setenv("PULSE_SERVER", address.c_str(), 1);
    auto host = make_cubeb_host();
    DeviceLists lists = list_audio_devices(*host);
    EXPECT_TRUE(std::holds_alternative<Error>(lists.inputs));
    EXPECT_TRUE(std::holds_alternative<Error>(lists.outputs));

    test::SessionFarEnds far;
    ClientApp app;
    app.link.session.emplace(test::make_session_double(far));
    app.link.connected = true;
    app.voice.voice_room = 0;
    app.voice.audio_panel.mic_off = false;
    restart_audio(app, audio_port_for(*host));
    EXPECT_FALSE(app.voice.audio_engine);
    EXPECT_EQ(app.link.status_text, kBothDevicesMissingText);
    EXPECT_TRUE(app.voice.audio_panel.mic_off);
    EXPECT_EQ(far.take_commands(), std::vector<Command>{commands::Mute{true}});
    ::unsetenv("PULSE_SERVER");
}

}  // namespace
}  // namespace quorin
