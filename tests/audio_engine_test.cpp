// The voice engine on a scripted audio host: device choice by exact name,
// fallback and its notes, mute, device loss and the automatic restart.
#include <gtest/gtest.h>

#include "audio/audio_engine.h"
#include "audio/device_choice.h"
#include "fake_audio_host.h"
#include "manual_clock.h"
#include "session_double.h"
#include "ui/voice_audio.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quorin {
namespace {

using test::FakeAudioHost;
constexpr auto In = Direction::Input;
constexpr auto Out = Direction::Output;

// Flattens the variant into its name list, or a one-entry list holding "<error>". An error then
// fails any comparison with expected names instead of throwing.
std::vector<std::string> names(const DeviceNames& list) {
    auto* n = std::get_if<std::vector<std::string>>(&list);
    return n ? *n : std::vector<std::string>{"<error>"};
}

// A fresh fake host with one open voice queue and a shared playback state. start can be called
// again on the same host and starts a new engine each time, as the mute test does.
struct Engine {
    FakeAudioHost host;
    VoiceFrameQueueEnds queue = std::move(open_voice_frame_queue()).value();
    std::shared_ptr<PlaybackState> playback = make_playback_state();

    // The default room 300 is what the mute test later finds in the first byte of a sent frame.
    Result<AudioEngineStart> start(AudioSettings settings = {}, std::uint64_t room = 300) {
        return start_audio_engine(host, queue.sender, playback, room, settings);
    }
};

// The duplicate name appears once and the unnamed device is left out. The list is sorted by byte
// value, so the Latin name comes before the Cyrillic one. A failure to list inputs becomes an
// Error carrying the host's text and does not touch the outputs.
TEST(DeviceChoice, ListsSortedUniqueReadableNamesPerDirection) {
    FakeAudioHost host;
    host.add(Out, "Колонки");
    host.add(Out, "Headset");
    host.add(Out, "Колонки");
    host.add(Out, std::nullopt);
    host.add(In, "Mic");
    host.fail_listing(In, "сервер молчит");
    DeviceLists lists = list_audio_devices(host);
    ASSERT_TRUE(std::holds_alternative<Error>(lists.inputs));
    EXPECT_EQ(std::get<Error>(lists.inputs).text, "сервер молчит");
    EXPECT_EQ(names(lists.outputs), (std::vector<std::string>{"Headset", "Колонки"}));
}

// The device keys here are the add order written as text, as the cases show: "Mic" is "0" and the
// 1 MiB name, added fifth, is "4". Matching is exact, so case or a trailing space fails, and two
// devices with one name are refused rather than guessed.
TEST(DeviceChoice, SelectionByExactName) {
    FakeAudioHost host;
    host.add(In, "Mic");
    host.add(In, "Twin");
    host.add(In, "Twin");
    host.add(In, std::nullopt);
    const std::string big(1 << 20, 'x');
    host.add(In, big);
    struct Case {
        std::optional<std::string> saved;
        std::optional<std::string> key;  // the chosen device, or none
        std::string error;
    } cases[] = {
        {"Mic", "0", ""},
        {"mic", {}, "устройство «mic» недоступно"},
        {"Mic ", {}, "устройство «Mic » недоступно"},
        {"Twin", {}, "несколько устройств с именем «Twin»"},
        {big, "4", ""},
        {std::nullopt, {}, "системное устройство недоступно"},
    };
    for (const auto& c : cases) {
        auto chosen = select_device(host, In, c.saved);
        if (c.key) {
            ASSERT_TRUE(chosen) << chosen.error().text;
            EXPECT_EQ(chosen->key, *c.key);
        } else {
            ASSERT_FALSE(chosen);
            EXPECT_EQ(chosen.error().text, c.error);
        }
    }
    // With a default set, no saved name picks it. A listing failure wins even over a name that
    // would match.
    host.set_default(In, "1");
    EXPECT_EQ(select_device(host, In, std::nullopt)->key, "1");
    host.fail_listing(In, "список недоступен");
    EXPECT_EQ(select_device(host, In, "Mic").error().text, "список недоступен");
}

// With no default and no saved name, the outputs are tried in add order. "A" fails to open and "B"
// fails to start, so "C" is used and marked as a fallback. There are no inputs, so the status is
// the missing-microphone text followed by the speakers' note.
TEST(DeviceChoice, WithoutDefaultTheEngineTriesEveryDeviceInOrder) {
    Engine e;
    auto& first = e.host.add(Out, "A");
    first.open_error = "занято";
    auto& second = e.host.add(Out, "B");
    second.start_error = "не стартует";
    e.host.add(Out, "C");
    auto started = e.start();
    ASSERT_TRUE(started) << started.error().text;
    EXPECT_EQ(e.host.attempts, (std::vector<std::string>{"0", "1", "2"}));
    ASSERT_TRUE(started->engine.playback);
    EXPECT_EQ(started->engine.playback->device_name, "C");
    EXPECT_TRUE(started->engine.playback->fell_back);
    EXPECT_EQ(e.host.streams(Out).size(), 1u) << "the stream that failed to start was dropped";
    EXPECT_FALSE(started->engine.input_ok);
    EXPECT_EQ(started->status, std::string(kMicrophoneMissingText) + " Динамики: выбрано запасное устройство «C».");
}

TEST(AudioEngineStart, NotesForWhatItSettledFor) {
    {  // Saved microphone gone, another present: fallback note, stays muted.
        Engine e;
        e.host.add(In, "Built-in");
        e.host.add(Out, "Speakers");
        e.host.set_default(In, "0");
        e.host.set_default(Out, "1");
        // The settings are {input, output}. "USB Mic" is absent, so the default input is used. The
        // fallback leaves the transmit counter at 0 and the capture stream paused.
        auto started = e.start({"USB Mic", std::nullopt});
        ASSERT_TRUE(started);
        EXPECT_EQ(started->status,
                  "Микрофон: выбрано запасное устройство «Built-in». Для передачи голоса включи микрофон вручную.");
        EXPECT_TRUE(started->engine.input_ok);
        EXPECT_TRUE(started->engine.mic_fell_back);
        EXPECT_EQ(*started->engine.transmit, 0u);
        EXPECT_FALSE(e.host.streams(In)[0]->playing()) << "the microphone starts paused";
        EXPECT_TRUE(e.host.streams(Out)[0]->playing()) << "the speakers play at once";
    }
    {  // Both fall back (a namesake pair for the speakers): three notes.
        Engine e;
        e.host.add(In, "Built-in");
        e.host.add(Out, "Twin");
        e.host.add(Out, "Twin");
        e.host.add(Out, std::nullopt);
        e.host.set_default(In, "0");
        e.host.set_default(Out, "3");
        // "Twin" names two devices, so the speakers fall back to default "3", which has no name
        // and is shown under the system-device label. The notes come in this order: microphone,
        // speakers, then the hint to turn the microphone on.
        auto started = e.start({"Gone", "Twin"});
        ASSERT_TRUE(started);
        EXPECT_EQ(started->status,
                  "Микрофон: выбрано запасное устройство «Built-in». Динамики: выбрано запасное устройство "
                  "«Системное устройство». Для передачи голоса включи микрофон вручную.");
    }
    {  // Unsupported formats and a failing configuration: nothing opens.
        Engine e;
        // An input in an unsupported format and an output whose configuration fails count as both
        // devices missing. The start fails and leaves no stream open.
        e.host.add(In, "Mic", StreamConfig{SampleFormat::Other, 1, 48000});
        e.host.add(Out, "Out").config_error = "нет конфигурации";
        e.host.set_default(In, "0");
        e.host.set_default(Out, "1");
        auto started = e.start();
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error().text, kBothDevicesMissingText);
        EXPECT_TRUE(e.host.streams(In).empty());
        EXPECT_TRUE(e.host.streams(Out).empty());
        StreamConfig other{SampleFormat::Other, 2, 48000};
        e.host.add(Out, "Odd", other);
        // Built directly, each stream builder reports its own format text for the unsupported
        // format.
        EXPECT_EQ(build_playback_stream(e.host, AudioDevice{Out, "2", "Odd"}, {e.playback, {}}, false).error().text,
                  kSpeakersFormatText);
        EXPECT_EQ(build_capture_stream(e.host, AudioDevice{In, "0", "Mic"}, {}, false).error().text,
                  kMicrophoneFormatText);
    }
    {  // Speakers missing, microphone fine: the speakers' text alone.
        // With no outputs at all, the status is the speakers' text alone, and the microphone is
        // neither lost nor a fallback.
        Engine e;
        e.host.add(In, "Mic");
        e.host.set_default(In, "0");
        auto started = e.start();
        ASSERT_TRUE(started);
        EXPECT_EQ(started->status, kSpeakersMissingText);
        EXPECT_TRUE(started->engine.input_ok);
        EXPECT_FALSE(started->engine.mic_fell_back);
    }
}

TEST(AudioEngineStart, MuteOrderAndFailures) {
    Engine e;
    auto& mic = e.host.add(In, "Mic", StreamConfig{SampleFormat::I32, 2, 16000});
    e.host.add(Out, "Out", StreamConfig{SampleFormat::U16, 1, 16000});
    e.host.set_default(In, "0");
    e.host.set_default(Out, "1");
    auto started = e.start();
    ASSERT_TRUE(started);
    AudioEngine& engine = started->engine;
    auto* stream = e.host.streams(In)[0];

    // Unmuting twice moves the transmit counter once, from 0 to 1, and plays the capture stream.
    set_microphone_muted(engine, false);
    set_microphone_muted(engine, false);
    EXPECT_EQ(*engine.transmit, 1u) << "the same wish twice changes the counter once";
    EXPECT_TRUE(stream->playing());

    // Transmitting: 320 stereo i32 frames at 16 kHz make one voice frame.
    std::vector<std::int32_t> loud(640, INT32_MAX);
    stream->deliver(loud.data(), loud.size());
    VoiceFrame frame{};
    ASSERT_EQ(e.queue.receiver.try_receive(frame), VoiceReceive::Frame);
    // 300 is 0x12C, and its low byte 0x2C is 44.
    EXPECT_EQ(frame[0], 44) << "room 300 sends its low byte";
    EXPECT_EQ(frame[1], 0xFF);
    EXPECT_EQ(frame[2], 0x7F);

    // The speakers in u16 play silence as 32768.
    std::vector<std::uint16_t> out(8, 1);
    e.host.streams(Out)[0]->deliver(out.data(), out.size());
    EXPECT_EQ(out, std::vector<std::uint16_t>(8, 32768));

    // Muting moves the counter to 2 and pauses the stream. Audio delivered while muted makes no
    // frame.
    set_microphone_muted(engine, true);
    EXPECT_EQ(*engine.transmit, 2u);
    EXPECT_FALSE(stream->playing());
    stream->deliver(loud.data(), loud.size());
    EXPECT_EQ(e.queue.receiver.try_receive(frame), VoiceReceive::Empty);

    mic.start_error = "занято";  // the copy the stream holds is not touched; reopen
    // Starting again replaces the engine. A failed microphone start leaves it muted with the
    // counter at 0 and puts the text in the error slot.
    started = e.start();
    ASSERT_TRUE(started);
    set_microphone_muted(started->engine, false);
    EXPECT_EQ(*started->engine.transmit, 0u) << "a failed start keeps the microphone muted";
    EXPECT_EQ(started->engine.errors->take(), "Ошибка микрофона: занято");

    mic.start_error.reset();
    mic.pause_error = "не пауза";
    started = e.start();
    set_microphone_muted(started->engine, false);
    set_microphone_muted(started->engine, true);
    // The counter reaches 2 even though the pause failed. The slot gives its text once and then
    // nullopt.
    EXPECT_EQ(*started->engine.transmit, 2u) << "muting counts even when the pause fails";
    EXPECT_EQ(started->engine.errors->take(), "Ошибка микрофона: не пауза");
    EXPECT_EQ(started->engine.errors->take(), std::nullopt);
}

TEST(AudioEngineStart, DeviceLostReachesTheSlotNewestFirst) {
    Engine e;
    e.host.add(In, "Mic");
    e.host.add(Out, "Out");
    e.host.set_default(In, "0");
    e.host.set_default(Out, "1");
    auto started = e.start();
    ASSERT_TRUE(started);
    e.host.streams(In)[0]->fail("старое");
    e.host.streams(Out)[0]->fail("устройство исчезло");
    // The slot holds a single error and the later one replaces the earlier. The input's message is
    // gone, and a second take finds nothing.
    EXPECT_EQ(started->engine.errors->take(), "Аудиоустройство отключилось: устройство исчезло");
    EXPECT_EQ(started->engine.errors->take(), std::nullopt);
}

// The window's upkeep: a lost device mutes, reports and restarts once in 5 s.
class Upkeep : public ::testing::Test {
protected:
    // Connects a session double, joins room 1 and starts the engine through the audio port.
    // take_commands drops what the setup sent, so each test sees only its own commands.
    void SetUp() override {
        mic = &host.add(In, "Mic");
        out = &host.add(Out, "Out");
        host.set_default(In, "0");
        host.set_default(Out, "1");
        app.link.session.emplace(test::make_session_double(far));
        app.link.connected = true;
        app.voice.voice_room = 1;
        audio = audio_port_for(host);
        restart_audio(app, audio);
        far.take_commands();
        ASSERT_TRUE(app.voice.audio_engine);
    }
    void lose_device() { host.streams(Out)[0]->fail("устройство исчезло"); }
    void upkeep() { audio_upkeep(app, audio, clock.now(), repaint); }

    FakeAudioHost host;
    // These point at the host's devices so a test can set their errors after setup.
    test::FakeDevice* mic = nullptr;
    test::FakeDevice* out = nullptr;
    test::SessionFarEnds far;
    test::ManualClock clock;
    Repainter repaint;
    ClientApp app;
    AudioPort audio;
};

// The name says 800 ms, which this test traces: a loss schedules the restart at now plus
// kAudioRestartDelay, 799 ms does nothing, one more restarts. A second loss 3 s later gets no
// automatic restart. After a restart by hand, a loss 6 s after the automatic one is scheduled
// again.
TEST_F(Upkeep, LostDeviceRestartsAfter800msAndOnlyOnceIn5s) {
    app.voice.audio_panel.mic_off = false;
    app.voice.effective_muted = false;
    lose_device();
    upkeep();
    EXPECT_FALSE(app.voice.audio_engine);
    EXPECT_TRUE(app.voice.audio_panel.mic_off);
    EXPECT_TRUE(app.voice.effective_muted);
    EXPECT_EQ(far.playback->room, std::nullopt);
    EXPECT_EQ(far.take_commands(), std::vector<Command>{commands::Mute{true}});
    EXPECT_EQ(app.link.status_text, "Аудиоустройство отключилось: устройство исчезло. Подбираем доступные устройства. "
                               "Микрофон выключен.");
    EXPECT_EQ(app.voice.audio_panel.audio_restart_at, clock.now() + kAudioRestartDelay);
    repaint.take_due(clock.now() + std::chrono::hours(1));

    clock.advance(std::chrono::milliseconds(799));
    upkeep();
    EXPECT_FALSE(app.voice.audio_engine);
    EXPECT_EQ(repaint.due_at(), app.voice.audio_panel.audio_restart_at) << "a frame is asked for when it falls due";

    clock.advance(std::chrono::milliseconds(1));
    upkeep();
    ASSERT_TRUE(app.voice.audio_engine);
    EXPECT_EQ(app.link.status_text, "Аудиоустройства переподключены. Микрофон выключен.");
    EXPECT_EQ(app.voice.audio_panel.last_audio_reconnect, clock.now());
    EXPECT_FALSE(app.voice.audio_panel.audio_restart_at);
    EXPECT_EQ(far.playback->room, 1u);
    EXPECT_EQ(far.take_commands(), std::vector<Command>{commands::Mute{true}});

    clock.advance(std::chrono::seconds(3));
    lose_device();
    upkeep();
    EXPECT_EQ(app.link.status_text,
              "Аудиоустройство отключилось: устройство исчезло. Повтори подключение в настройках устройств.");
    EXPECT_FALSE(app.voice.audio_panel.audio_restart_at);

    restart_audio(app, audio);  // the user reconnects by hand
    clock.advance(std::chrono::seconds(3));  // 6 s after the automatic restart
    lose_device();
    upkeep();
    EXPECT_EQ(app.voice.audio_panel.audio_restart_at, clock.now() + kAudioRestartDelay);
}

TEST_F(Upkeep, LeavingOrAskingForAnotherRoomCancelsThePendingRestart) {
    // Each pass first restarts twice, with the room set and no request pending, because the
    // previous pass left no engine. The pending restart is then cancelled by leaving the room or
    // by a pending request, and 10 s later there is still no engine.
    for (bool leave : {true, false}) {
        restart_audio(app, audio);
        app.voice.voice_room = 1;
        app.voice.voice_request_pending = false;
        restart_audio(app, audio);
        lose_device();
        upkeep();
        ASSERT_TRUE(app.voice.audio_panel.audio_restart_at);
        if (leave)
            app.voice.voice_room.reset();
        else
            app.voice.voice_request_pending = true;
        upkeep();
        EXPECT_FALSE(app.voice.audio_panel.audio_restart_at);
        clock.advance(std::chrono::seconds(10));
        upkeep();
        EXPECT_FALSE(app.voice.audio_engine);
    }
}

// What went wrong with the audio leaves the status line once an engine
// starts again without a note of its own (the user rejoins, the server
// answers again), but not a text that has replaced it meanwhile.
TEST_F(Upkeep, AFailureTextGoesOnceTheAudioWorksAgain) {
    struct Case {
        const char* what;
        std::function<void()> fail;
        std::optional<std::string> later_text;  // set by something else after the failure
        std::optional<std::string> after_restart;
    };
    // The open errors make this restart fail. They are cleared at once so the restart that follows
    // in the loop succeeds.
    auto both_missing = [this] {
        mic->open_error = out->open_error = "нет ответа";
        restart_audio(app, audio);
        mic->open_error = out->open_error = std::nullopt;
    };
    // The second loss comes right after the automatic restart, well inside 5 s, so no restart is
    // scheduled.
    auto lost_twice = [this] {
        lose_device();
        upkeep();
        clock.advance(kAudioRestartDelay);
        upkeep();
        lose_device();
        upkeep();
    };
    // The saved input is absent, so the start falls back and writes its note. The setting is reset
    // so the next start gives no note.
    auto fell_back = [this] {
        app.voice.audio_panel.settings.input = "Гарнитура";
        restart_audio(app, audio);
        app.voice.audio_panel.settings.input.reset();
    };
    const Case cases[] = {
        {"both devices failed to open", both_missing, std::nullopt, std::nullopt},
        {"a second loss within 5 s", lost_twice, std::nullopt, std::nullopt},
        {"a note of what the start settled for", fell_back, std::nullopt, std::nullopt},
        {"a server's text came after it", both_missing, "Комната переполнена", "Комната переполнена"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        restart_audio(app, audio);
        app.link.status_text.reset();
        c.fail();
        ASSERT_TRUE(app.link.status_text);
        if (c.later_text) app.link.status_text = c.later_text;
        restart_audio(app, audio);
        ASSERT_TRUE(app.voice.audio_engine);
        EXPECT_EQ(app.link.status_text, c.after_restart);
    }
}

TEST_F(Upkeep, AStreamMovedOffItsDeviceCountsAsLost) {
    // Nothing calls a failure callback here. Upkeep notices the moved flag on its own and treats
    // it as a lost device.
    host.streams(In)[0]->moved = true;
    upkeep();
    EXPECT_FALSE(app.voice.audio_engine);
    EXPECT_EQ(app.link.status_text, "Аудиоустройство отключилось: устройство убрано из системы. Подбираем доступные "
                               "устройства. Микрофон выключен.");
}

TEST_F(Upkeep, RestartAppliesTheMicrophoneStateToTheEngine) {
    // With the microphone switched on before the restart, the new engine starts unmuted: the
    // counter is 1, the stream plays and Mute{false} is sent.
    app.voice.audio_panel.mic_off = false;
    restart_audio(app, audio);
    ASSERT_TRUE(app.voice.audio_engine);
    EXPECT_FALSE(app.voice.effective_muted);
    EXPECT_EQ(*app.voice.audio_engine->transmit, 1u);
    EXPECT_TRUE(host.streams(In)[0]->playing());
    EXPECT_EQ(far.take_commands(), std::vector<Command>{commands::Mute{false}});
}

}  // namespace
}  // namespace quorin
