// The voice devices window: its record and tests over a scripted audio host,
// and the window drawn headless with its clicks applied as in a frame.
#include "ui/voice_devices.h"

#include "ui/apply_action.h"
#include "ui/voice_audio.h"

#include "fake_audio_host.h"
#include "gui_harness.h"
#include "session_double.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace quorin {
namespace {

using namespace std::chrono_literals;
using test::FakeAudioHost;
using test::GuiHarness;

class DevicesWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        mic = &host.add(Direction::Input, "Микрофон USB", StreamConfig{SampleFormat::F32, 1, 48000});
        host.add(Direction::Input, "Встроенный", StreamConfig{SampleFormat::I16, 2, 44100});
        host.add(Direction::Output, "Наушники", StreamConfig{SampleFormat::I16, 2, 48000});
        host.set_default(Direction::Input, "0");
        host.set_default(Direction::Output, "2");
        app.now = [this] { return now; };
        app.settings_dir = dir.path();
        ports.audio.host = &host;
        ports.audio.stop_device_tests = [](DevicesWindow& w) { stop_device_tests(w); };
    }

    // The window's own frame: the step draws it and applies its clicks.
    std::function<void()> step = [this] { devices_window_step(app, ports); };
    ImGuiID id(const char* label) { return GuiHarness::id({kDevicesWindowTitle, label}); }

    FakeAudioHost host;
    test::FakeDevice* mic = nullptr;
    test::TempDir dir;
    ClientApp app;
    CorePorts ports;
    Clock::time_point now{std::chrono::hours(2)};
};

TEST_F(DevicesWindowTest, OpensWithTheSavedNamesAndTheSortedLists) {
    DevicesWindow window = open_devices_window(host, AudioSettings{"Старый", std::nullopt});
    EXPECT_EQ(window.chosen_input, "Старый");
    EXPECT_EQ(window.chosen_output, std::nullopt);
    EXPECT_EQ(std::get<std::vector<std::string>>(window.lists.inputs),
              (std::vector<std::string>{"Встроенный", "Микрофон USB"}));
    EXPECT_FALSE(window.microphone_test || window.speaker_test || window.status_line);
}

TEST_F(DevicesWindowTest, MicrophoneTestMetersThePeakAndEndsAtItsDeadline) {
    DevicesWindow window = open_devices_window(host, {});
    begin_microphone_test(window, host, now);
    ASSERT_TRUE(window.microphone_test);
    auto* stream = host.streams(Direction::Input).at(0);
    EXPECT_TRUE(stream->playing());
    float samples[4] = {0.1f, -0.25f, 0.2f, 0.0f};
    stream->deliver(samples, 4);
    EXPECT_FLOAT_EQ(*keep_device_tests(window, now + 1s), 0.25f);
    EXPECT_FLOAT_EQ(*keep_device_tests(window, now + 2s), 0.0f) << "the peak is taken once";
    window.status_line = "old";
    keep_device_tests(window, now + 5s);
    EXPECT_FALSE(window.microphone_test);
    EXPECT_EQ(window.status_line, std::nullopt);
    EXPECT_TRUE(host.streams(Direction::Input).empty()) << "dropping the test stops its stream";
}

TEST_F(DevicesWindowTest, SpeakerTestPlaysTheToneAndEndsTheMicrophoneTest) {
    DevicesWindow window = open_devices_window(host, {});
    begin_microphone_test(window, host, now);
    begin_speaker_test(window, host, now);
    EXPECT_FALSE(window.microphone_test);
    ASSERT_TRUE(window.speaker_test);
    std::int16_t out[96] = {};
    host.streams(Direction::Output).at(0)->deliver(out, 96);
    EXPECT_NE(std::memcmp(out, std::array<std::int16_t, 96>{}.data(), sizeof out), 0) << "the tone plays";
    keep_device_tests(window, now + 999ms);
    EXPECT_TRUE(window.speaker_test);
    keep_device_tests(window, now + 1s);
    EXPECT_FALSE(window.speaker_test);
}

// Every way a test start fails leaves its text in the status line and no test.
TEST_F(DevicesWindowTest, FailedStartsShowTheirText) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::optional<std::string> chosen;
        std::string text;
    };
    std::vector<Case> cases = {
        {"unplugged", [] {}, "USB 2", "устройство «USB 2» недоступно"},
        {"format", [&] { mic->config.format = SampleFormat::Other; }, std::nullopt,
         "Формат микрофона не поддерживается"},
        {"config", [&] { mic->config_error = "нет конфигурации"; }, std::nullopt, "нет конфигурации"},
        {"open", [&] { mic->open_error = "занято"; }, std::nullopt, "занято"},
        {"start", [&] { mic->start_error = "не запускается"; }, std::nullopt, "не запускается"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        const AudioDevice device = mic->device;
        *mic = test::FakeDevice{};
        mic->device = device;
        c.arrange();
        DevicesWindow window = open_devices_window(host, AudioSettings{c.chosen, std::nullopt});
        begin_microphone_test(window, host, now);
        EXPECT_FALSE(window.microphone_test);
        EXPECT_EQ(window.status_line, c.text);
    }
}

// A device that goes away during a test, whether the library fails the
// stream or the sound system moves it elsewhere, ends the test with the text.
TEST_F(DevicesWindowTest, DeviceLostDuringATestEndsItWithTheReason) {
    DevicesWindow window = open_devices_window(host, {"Микрофон USB", std::nullopt});
    begin_microphone_test(window, host, now);
    host.streams(Direction::Input).at(0)->fail("поток оборвался");
    keep_device_tests(window, now + 10ms);
    EXPECT_FALSE(window.microphone_test);
    EXPECT_EQ(window.status_line, "Аудиоустройство отключилось: поток оборвался");

    begin_speaker_test(window, host, now);
    host.streams(Direction::Output).at(0)->moved = true;
    keep_device_tests(window, now + 10ms);
    EXPECT_FALSE(window.speaker_test);
    EXPECT_EQ(window.status_line, std::string("Аудиоустройство отключилось: ") + std::string(kDeviceMovedText));
}

TEST_F(DevicesWindowTest, LevelTextAndBar) {
    EXPECT_EQ(microphone_level_text(0.25f), "Уровень микрофона · 25%");
    EXPECT_EQ(microphone_level_text(0.0f), "Уровень микрофона · 0%");
    EXPECT_EQ(microphone_level_text(1.0f), "Уровень микрофона · 100%");
}

// What the window shows for a given state.
TEST_F(DevicesWindowTest, WindowShowsWhatTheStateHolds) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::vector<std::string> shown;
        std::vector<std::string> not_shown;
    };
    std::vector<Case> cases = {
        {"outside a room", [] {},
         {"Системное устройство", "[ Обновить список устройств ]", "[ Проверить микрофон (5 с) ]",
          "[ Проверить динамики ]", "[ Сохранить ]"},
         {"Сохранённое устройство отключено.", "В комнате"}},
        {"saved device unplugged",
         [&] { app.audio_panel.devices_window->chosen_input = "USB 2"; },
         {"USB 2", "Сохранённое устройство отключено."},
         {}},
        {"listing fails",
         [&] { app.audio_panel.devices_window->lists.outputs = Error{"нет доступа"}; },
         {"Устройства недоступны: нет доступа"},
         {}},
        {"in a room with an engine",
         [&] {
             app.voice_room = 0;
             app.audio_engine.emplace();
             app.audio_engine->capture.emplace();
             app.audio_engine->capture->device_name = "Микрофон USB";
         },
         {"В комнате · микрофон: Микрофон USB", "В комнате · динамики: недоступны",
          "Чтобы проверить микрофон и динамики отдельно, выйди из голосовой комнаты.",
          "[ Применить и переподключить звук ]"},
         {"Проверить микрофон", "[ Сохранить ]"}},
        {"request pending",
         [&] { app.voice_request_pending = true; },
         {"Чтобы проверить", "[ Применить и переподключить звук ]"},
         {"В комнате · микрофон"}},
        {"status line", [&] { app.audio_panel.devices_window->status_line = "занято"; }, {"занято"}, {}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        GuiHarness gui;
        app.voice_room.reset();
        app.voice_request_pending = false;
        app.audio_engine.reset();
        app.audio_panel.devices_window = open_devices_window(host, {});
        c.arrange();
        gui.frame(step);
        gui.frame(step);
        for (const auto& s : c.shown) EXPECT_TRUE(gui.drew_text(s)) << s << "\n" << gui.text();
        for (const auto& s : c.not_shown) EXPECT_FALSE(gui.drew_text(s)) << s << "\n" << gui.text();
    }
}

TEST_F(DevicesWindowTest, TestButtonsRunTheTestsAndAskForFrames) {
    GuiHarness gui;
    app.audio_panel.devices_window = open_devices_window(host, {});
    // A new window is laid out once unseen, then centred with its size known.
    gui.frame(step);
    gui.frame(step);
    gui.click(id("Проверить микрофон (5 с)"), step);
    ASSERT_TRUE(app.audio_panel.devices_window->microphone_test);
    ASSERT_TRUE(app.repaint.due_at());
    EXPECT_LE(*app.repaint.due_at(), Clock::now() + 60ms);
    float peak = 0.25f;
    host.streams(Direction::Input).at(0)->deliver(&peak, 1);
    gui.frame(step);
    EXPECT_TRUE(gui.drew_text("Уровень микрофона · 25%")) << gui.text();
    gui.click(id("Проверить динамики"), step);
    EXPECT_FALSE(app.audio_panel.devices_window->microphone_test);
    EXPECT_TRUE(app.audio_panel.devices_window->speaker_test);
    now += 1s;
    gui.frame(step);
    EXPECT_FALSE(app.audio_panel.devices_window->speaker_test);
    EXPECT_FALSE(gui.drew_text("Уровень микрофона"));
}

TEST_F(DevicesWindowTest, CloseKeepsTheSettingsAndSaveWritesThem) {
    GuiHarness gui;
    app.audio_panel.settings = {"Встроенный", std::nullopt};
    app.audio_panel.devices_window = open_devices_window(host, app.audio_panel.settings);
    gui.frame(step);
    gui.frame(step);  // a new window takes its size in its first frame
    apply_action(app, ports, actions::ChooseDevice{Direction::Input, "Микрофон USB"});
    const ImGuiID close = GuiHarness::id({kDevicesWindowTitle, "#CLOSE"});
    ASSERT_TRUE(gui.item(close)) << "no close button";
    gui.click(close, step);
    EXPECT_FALSE(app.audio_panel.devices_window);
    EXPECT_EQ(app.audio_panel.settings.input, "Встроенный");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "audio.json"));

    app.audio_panel.devices_window = open_devices_window(host, app.audio_panel.settings);
    apply_action(app, ports, actions::ChooseDevice{Direction::Output, "Наушники"});
    gui.frame(step);
    gui.click(id("Сохранить"), step);
    EXPECT_FALSE(app.audio_panel.devices_window);
    EXPECT_EQ(app.audio_panel.settings, (AudioSettings{"Встроенный", "Наушники"}));
    std::ifstream file(dir.path() / "audio.json");
    std::string text((std::istreambuf_iterator<char>(file)), {});
    EXPECT_EQ(parse_audio_settings(text), app.audio_panel.settings);
}

TEST_F(DevicesWindowTest, FailedSaveKeepsTheWindowAndTheSettings) {
    // The settings folder is a file: nothing can be written under it.
    std::ofstream(dir.path() / "plain") << "x";
    app.settings_dir = dir.path() / "plain";
    app.audio_panel.devices_window = open_devices_window(host, {});
    apply_action(app, ports, actions::ChooseDevice{Direction::Input, "Встроенный"});
    apply_action(app, ports, actions::SaveDevices{});
    ASSERT_TRUE(app.audio_panel.devices_window);
    EXPECT_EQ(app.audio_panel.devices_window->chosen_input, "Встроенный");
    EXPECT_TRUE(app.audio_panel.devices_window->status_line->starts_with("Не удалось сохранить устройства: "));
    EXPECT_EQ(app.audio_panel.settings, AudioSettings{});
}

// Inside a settled room the save restarts the audio with the microphone
// off; while a request is pending only the file and the settings change.
TEST_F(DevicesWindowTest, SaveInARoomRestartsTheAudio) {
    test::SessionFarEnds far;
    app.session.emplace(test::make_session_double(far));
    app.connected = true;
    int starts = 0;
    ports.audio.start_engine = [&](ClientApp&, std::uint64_t) -> Result<AudioEngineStart> {
        ++starts;
        AudioEngineStart started;
        started.engine.input_ok = true;
        return started;
    };
    app.voice_room = 1;
    app.wanted_voice_room = 1;
    app.audio_panel.mic_off = false;
    app.audio_panel.devices_window = open_devices_window(host, {});
    apply_action(app, ports, actions::SaveDevices{});
    EXPECT_EQ(starts, 1);
    EXPECT_TRUE(app.audio_panel.mic_off);
    EXPECT_EQ(app.status_text, "Устройства применены. Микрофон выключен.");
    EXPECT_EQ(far.take_commands(), std::vector<Command>{commands::Mute{true}});

    app.voice_request_pending = true;
    app.status_text.reset();
    app.audio_panel.devices_window = open_devices_window(host, {});
    apply_action(app, ports, actions::SaveDevices{});
    EXPECT_EQ(starts, 1);
    EXPECT_FALSE(app.status_text);
    EXPECT_FALSE(app.audio_panel.devices_window);
}

// restart_audio through the real port stops the window's tests and keeps it open.
TEST_F(DevicesWindowTest, AudioRestartStopsTheTests) {
    AudioPort port = audio_port_for(host);
    app.audio_panel.devices_window = open_devices_window(host, {});
    begin_speaker_test(*app.audio_panel.devices_window, host, now);
    restart_audio(app, port);
    ASSERT_TRUE(app.audio_panel.devices_window);
    EXPECT_FALSE(app.audio_panel.devices_window->speaker_test);
    EXPECT_TRUE(host.streams(Direction::Output).empty());
}

// Device names are drawn, never used as ids or formats.
TEST_F(DevicesWindowTest, DeviceNamesAreNeitherIdsNorFormats) {
    host.add(Direction::Input, "%s%n##x###y", StreamConfig{});
    GuiHarness gui;
    app.audio_panel.devices_window = open_devices_window(host, {"%s%n##x###y", std::nullopt});
    gui.frame(step);
    gui.frame(step);
    gui.click(GuiHarness::id({kDevicesWindowTitle, "Микрофон"}), step);
    EXPECT_TRUE(gui.drew_text("%s%n##x###y")) << gui.text();
}

}  // namespace
}  // namespace quorin
