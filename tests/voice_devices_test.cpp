// The voice devices window: its record and tests over a scripted audio host,
// and the window drawn headless with its clicks applied as in a frame.
#include "ui/voice_devices.h"

#include "ui/apply_action.h"
#include "ui/audio_jobs.h"
#include "ui/voice_audio.h"
#include "ui/voice_controls.h"

#include "design/theme.h"

#include "fake_audio_host.h"
#include "gui_harness.h"
#include "session_double.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

namespace quorin {
namespace {

using namespace std::chrono_literals;
using test::FakeAudioHost;
using test::GuiHarness;

// The names of a list that was read.
const std::vector<std::string>& listed(const DeviceNames& names) { return std::get<std::vector<std::string>>(names); }

// Fixture for the devices window: a scripted audio host with two inputs and one output, a
// temporary settings folder, the app state and its ports, and a clock that moves only when a test
// changes `now`.
class DevicesWindowTest : public ::testing::Test {
protected:
    // Runs before each test, so every test starts from the same three devices and the same
    // defaults.
    void SetUp() override {
        // Keeps a pointer to the F32 mono input so that cases can later change its config or make
        // its steps fail.
        mic = &host.add(Direction::Input, "Микрофон USB", StreamConfig{SampleFormat::F32, 1, 48000});
        host.add(Direction::Input, "Встроенный", StreamConfig{SampleFormat::I16, 2, 44100});
        host.add(Direction::Output, "Наушники", StreamConfig{SampleFormat::I16, 2, 48000});
        // Defaults are set before any window opens, so a window whose choice is the system device
        // resolves to them.
        host.set_default(Direction::Input, "0");
        host.set_default(Direction::Output, "2");
        // The ports read the fixture's `now`, so a deadline passes only when a test moves `now`
        // forward itself.
        ports.now = [this] { return now; };
        app.settings_dir = dir.path();
        ports.audio.host = &host;
        // Wires the port to the real stopping function, so that actions which drop tests also stop
        // the host's streams.
        ports.audio.stop_device_tests = [](DevicesWindow& w) { stop_device_tests(w); };
    }

    // The window's own frame: the step draws it and applies its clicks.
    std::function<void()> step = [this] { devices_window_step(app, ports); };
    // Builds the toolkit id of an item from the window title and its label, the same path that the
    // window's own widgets hash.
    ImGuiID id(const char* label) { return GuiHarness::id({kDevicesWindowTitle, label}); }

    // Opens the window on `settings` and draws it: a new window is laid out
    // once unseen, then placed with its size known.
    DevicesWindow& open_drawn(GuiHarness& gui, const AudioSettings& settings = {}) {
        // The returned reference points into the app's optional window, so it stops being valid
        // once that window is reset or replaced.
        app.voice.audio_panel.devices_window = open_devices_window(host, settings);
        gui.frame(step);
        gui.frame(step);
        return *app.voice.audio_panel.devices_window;
    }
    // A test under way with a line of its own in the status.
    void start_busy_test(DevicesWindow& window, bool microphone) {
        // Starts the real test through the scripted host, so a stream exists that a later stop has
        // to remove.
        if (microphone)
            begin_microphone_test(window, host, now);
        else
            begin_speaker_test(window, host, now);
        // The line is set after the start, so any stop that clears it is seen clearing a line that
        // the start did not write.
        window.status_line = "занято";
    }
    // What every way of dropping the tests leaves: no test, no stream, no line.
    void expect_tests_stopped(const DevicesWindow& window) {
        // Covers both kinds of test, because a single helper serves microphone and speaker cases
        // alike.
        EXPECT_FALSE(window.microphone_test || window.speaker_test);
        EXPECT_TRUE(host.streams(Direction::Input).empty() && host.streams(Direction::Output).empty());
        EXPECT_EQ(window.status_line, std::nullopt);
    }

    // Declared first, so it is destroyed last, after `app` and `ports` that may still hold its
    // streams and its address.
    FakeAudioHost host;
    // Points into `host`; it stays valid only while the host keeps that device, and it is set in
    // SetUp.
    test::FakeDevice* mic = nullptr;
    test::TempDir dir;
    ClientApp app;
    CorePorts ports;
    // Two hours past the clock's epoch: a fixed start from which deadlines are reached by adding
    // whole durations.
    Clock::time_point now{std::chrono::hours(2)};
};

// The saved input "Старый" is kept as chosen although no such device is listed, and a missing
// output stays on the system device.
TEST_F(DevicesWindowTest, OpensWithTheSavedNamesAndTheSortedLists) {
    DevicesWindow window = open_devices_window(host, AudioSettings{"Старый", std::nullopt});
    EXPECT_EQ(window.chosen_input, "Старый");
    EXPECT_EQ(window.chosen_output, std::nullopt);
    // Inputs come back sorted: "Встроенный" comes before "Микрофон USB" even though it was added
    // second.
    EXPECT_EQ(listed(window.lists.inputs),
              (std::vector<std::string>{"Встроенный", "Микрофон USB"}));
    EXPECT_FALSE(window.microphone_test || window.speaker_test || window.status_line);
}

// The meter reports the largest absolute sample since the last read and resets it; the test ends
// once the clock reaches its deadline.
TEST_F(DevicesWindowTest, MicrophoneTestMetersThePeakAndEndsAtItsDeadline) {
    DevicesWindow window = open_devices_window(host, {});
    begin_microphone_test(window, host, now);
    ASSERT_TRUE(window.microphone_test);
    auto* stream = host.streams(Direction::Input).at(0);
    EXPECT_TRUE(stream->playing());
    float samples[4] = {0.1f, -0.25f, 0.2f, 0.0f};
    // Of 0.1, -0.25, 0.2 and 0.0, the largest magnitude is 0.25, which comes from the negative
    // sample.
    stream->deliver(samples, 4);
    EXPECT_FLOAT_EQ(*keep_device_tests(window, now + 1s), 0.25f);
    EXPECT_FLOAT_EQ(*keep_device_tests(window, now + 2s), 0.0f) << "the peak is taken once";
    // A stale line is set first to show that the test ending at the deadline also clears the
    // status.
    window.status_line = "old";
    // Five seconds in, the microphone test's deadline has been reached, so this keep drops the
    // test.
    keep_device_tests(window, now + 5s);
    EXPECT_FALSE(window.microphone_test);
    EXPECT_EQ(window.status_line, std::nullopt);
    EXPECT_TRUE(host.streams(Direction::Input).empty()) << "dropping the test stops its stream";
}

// Starting the speaker test stops a running microphone test. The tone lasts one second, and the
// bound is inclusive.
TEST_F(DevicesWindowTest, SpeakerTestPlaysTheToneAndEndsTheMicrophoneTest) {
    DevicesWindow window = open_devices_window(host, {});
    begin_microphone_test(window, host, now);
    begin_speaker_test(window, host, now);
    EXPECT_FALSE(window.microphone_test);
    ASSERT_TRUE(window.speaker_test);
    // The output buffer starts as zeros, so any non-zero sample after delivery shows that the tone
    // wrote into it.
    std::int16_t out[96] = {};
    host.streams(Direction::Output).at(0)->deliver(out, 96);
    EXPECT_NE(std::memcmp(out, std::array<std::int16_t, 96>{}.data(), sizeof out), 0) << "the tone plays";
    // At 999 ms the test is still running; at exactly 1 s it has ended, so reaching the deadline
    // ends it.
    keep_device_tests(window, now + 999ms);
    EXPECT_TRUE(window.speaker_test);
    keep_device_tests(window, now + 1s);
    EXPECT_FALSE(window.speaker_test);
}

// Every way a test start fails leaves its text in the status line and no test.
TEST_F(DevicesWindowTest, FailedStartsShowTheirText) {
    // One case per way of failing: an arrange step breaks the device, and `chosen` picks a device
    // by name, or the system device when it is null.
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::optional<std::string> chosen;
        std::string text;
    };
    // Only "unplugged" names a device that is not present. The others use the system input, which
    // resolves to the altered microphone.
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
        // The device is reset to a blank fake that keeps its identity, so an error set by an
        // earlier case does not leak into the next one.
        const AudioDevice device = mic->device;
        *mic = test::FakeDevice{};
        mic->device = device;
        c.arrange();
        // A fresh window per case, so no status line is carried over from the case before.
        DevicesWindow window = open_devices_window(host, AudioSettings{c.chosen, std::nullopt});
        begin_microphone_test(window, host, now);
        EXPECT_FALSE(window.microphone_test);
        EXPECT_EQ(window.status_line, c.text);
    }
}

// A device that goes away during a test, whether the library fails the
// stream or the sound system moves it elsewhere, ends the test with the text.
TEST_F(DevicesWindowTest, DeviceLostDuringATestEndsItWithTheReason) {
    // The chosen microphone opens a stream that the test then fails by hand.
    DevicesWindow window = open_devices_window(host, {"Микрофон USB", std::nullopt});
    begin_microphone_test(window, host, now);
    // A failure reported by the stream is picked up only at the next keep, not at the moment it
    // happens.
    host.streams(Direction::Input).at(0)->fail("поток оборвался");
    keep_device_tests(window, now + 10ms);
    EXPECT_FALSE(window.microphone_test);
    EXPECT_EQ(window.status_line, "Аудиоустройство отключилось: поток оборвался");

    // The same window serves the speaker case. Its earlier status is replaced by the new reason
    // rather than kept.
    begin_speaker_test(window, host, now);
    // A stream the sound system moved elsewhere counts as lost, and it carries its own fixed
    // reason text.
    host.streams(Direction::Output).at(0)->moved = true;
    keep_device_tests(window, now + 10ms);
    EXPECT_FALSE(window.speaker_test);
    EXPECT_EQ(window.status_line, std::string("Аудиоустройство отключилось: ") + std::string(kDeviceMovedText));
}

// The level fraction is shown as a whole percent: 0.25 becomes 25%, and both ends, 0 and 1, are
// checked.
TEST_F(DevicesWindowTest, LevelTextAndBar) {
    EXPECT_EQ(microphone_level_text(0.25f), "Уровень микрофона · 25%");
    EXPECT_EQ(microphone_level_text(0.0f), "Уровень микрофона · 0%");
    EXPECT_EQ(microphone_level_text(1.0f), "Уровень микрофона · 100%");
}

// What the window shows for a given state.
TEST_F(DevicesWindowTest, WindowShowsWhatTheStateHolds) {
    // Each case arranges a state, draws two frames, and checks the text that must appear and the
    // text that must not.
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::vector<std::string> shown;
        std::vector<std::string> not_shown;
    };
    // These cases change the room, the engine or the window itself. The loop resets all three
    // before each one.
    std::vector<Case> cases = {
        {"outside a room", [] {},
         {"Системное устройство", "[ Обновить список устройств ]", "[ Проверить микрофон (5 с) ]",
          "[ Проверить динамики ]", "[ Сохранить ]"},
         {"Сохранённое устройство отключено.", "В комнате"}},
        {"saved device unplugged",
         [&] { app.voice.audio_panel.devices_window->chosen_input = "USB 2"; },
         {"USB 2", "Сохранённое устройство отключено."},
         {}},
        {"listing fails",
         [&] { app.voice.audio_panel.devices_window->lists.outputs = Error{"нет доступа"}; },
         {"Устройства недоступны: нет доступа"},
         {}},
        {"in a room with an engine",
         [&] {
             // Room 0 still counts as being in a room, because only an empty optional means
             // outside.
             app.voice.voice_room = 0;
             // An engine with capture but no playback: the microphone line names the device, and
             // the speakers show as unavailable.
             app.voice.audio_engine.emplace();
             app.voice.audio_engine->capture.emplace();
             app.voice.audio_engine->capture->device_name = "Микрофон USB";
         },
         {"В комнате · микрофон: Микрофон USB", "В комнате · динамики: недоступны",
          "Чтобы проверить микрофон и динамики отдельно, выйди из голосовой комнаты.",
          "[ Применить и переподключить звук ]"},
         {"Проверить микрофон", "[ Сохранить ]"}},
        {"request pending",
         [&] { app.voice.voice_request_pending = true; },
         {"Чтобы проверить", "[ Применить и переподключить звук ]"},
         {"В комнате · микрофон"}},
        {"status line", [&] { app.voice.audio_panel.devices_window->status_line = "занято"; }, {"занято"}, {}},
    };
    // A new harness per case, so the drawn text of one case is never matched by the next.
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        GuiHarness gui;
        // Clears whatever the previous case's arrange step left behind before the window is opened
        // again.
        app.voice.voice_room.reset();
        app.voice.voice_request_pending = false;
        app.voice.audio_engine.reset();
        app.voice.audio_panel.devices_window = open_devices_window(host, {});
        c.arrange();
        // Two frames, because a new window is laid out unseen first; only the second frame shows
        // its text.
        gui.frame(step);
        gui.frame(step);
        // On failure, prints the missing string together with all the text drawn, to help the
        // search.
        for (const auto& s : c.shown) EXPECT_TRUE(gui.drew_text(s)) << s << "\n" << gui.text();
        for (const auto& s : c.not_shown) EXPECT_FALSE(gui.drew_text(s)) << s << "\n" << gui.text();
    }
}

// A test button starts its test inside the frame and asks for a repaint soon enough for the meter
// to move.
TEST_F(DevicesWindowTest, TestButtonsRunTheTestsAndAskForFrames) {
    GuiHarness gui;
    open_drawn(gui);
    gui.click(id("Проверить микрофон (5 с)"), step);
    ASSERT_TRUE(app.voice.audio_panel.devices_window->microphone_test);
    ASSERT_TRUE(ports.repaint.due_at());
    // The repaint deadline is compared with the real clock, not the fixture's `now`, within 60 ms.
    EXPECT_LE(*ports.repaint.due_at(), Clock::now() + 60ms);
    float peak = 0.25f;
    // A single sample of 0.25 becomes the peak that the next frame draws as 25%.
    host.streams(Direction::Input).at(0)->deliver(&peak, 1);
    gui.frame(step);
    EXPECT_TRUE(gui.drew_text("Уровень микрофона · 25%")) << gui.text();
    // Clicking the speaker button ends the microphone test within the same click.
    gui.click(id("Проверить динамики"), step);
    EXPECT_FALSE(app.voice.audio_panel.devices_window->microphone_test);
    EXPECT_TRUE(app.voice.audio_panel.devices_window->speaker_test);
    // One second after the start, the speaker test's deadline has been reached at the next frame.
    now += 1s;
    gui.frame(step);
    EXPECT_FALSE(app.voice.audio_panel.devices_window->speaker_test);
    // With no microphone test running, the level line is no longer drawn.
    EXPECT_FALSE(gui.drew_text("Уровень микрофона"));
}

// A choice that differs from the one in force ends a running test and
// clears the line; choosing the same entry again changes nothing.
TEST_F(DevicesWindowTest, ChangedChoiceStopsARunningTest) {
    // `stops` tells whether the choice differs from the one in force when the window opened.
    struct Case {
        const char* what;
        Direction direction;
        std::optional<std::string> name;
        bool stops;
    };
    // The window opens with input "Микрофон USB" and the system output, so the last two cases
    // choose what is already in force.
    const std::vector<Case> cases = {
        {"another microphone", Direction::Input, "Встроенный", true},
        {"the system microphone", Direction::Input, std::nullopt, true},
        {"other speakers", Direction::Output, "Наушники", true},
        {"the same microphone", Direction::Input, "Микрофон USB", false},
        {"the same system speakers", Direction::Output, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Every choice is tried against both kinds of running test, because a choice on either
        // side stops either test.
        for (bool microphone : {true, false}) {
            app.voice.audio_panel.devices_window = open_devices_window(host, {"Микрофон USB", std::nullopt});
            DevicesWindow& window = *app.voice.audio_panel.devices_window;
            start_busy_test(window, microphone);
            // The choice goes through the same action path that a click in the window would take.
            apply_action(app, ports, actions::ChooseDevice{c.direction, c.name});
            EXPECT_EQ(!window.microphone_test && !window.speaker_test, c.stops);
            // The status line is cleared exactly when the test is stopped, and it is kept
            // otherwise.
            EXPECT_EQ(!window.status_line, c.stops);
            // The choice is recorded whether or not it stopped anything.
            EXPECT_EQ(c.direction == Direction::Input ? window.chosen_input : window.chosen_output, c.name);
        }
    }
}

// "Обновить список устройств" reads the lists again, keeps the choices even
// when they are no longer listed, stops a running test and clears the line.
TEST_F(DevicesWindowTest, RefreshKeepsTheChoicesAndStopsTheTests) {
    // One harness serves both loops, so the second loop opens a new window over the state the
    // first one left.
    GuiHarness gui;
    for (bool microphone : {true, false}) {
        SCOPED_TRACE(microphone ? "microphone test" : "speaker test");
        // Restores the device name that the previous loop changed, so the saved choice is listed
        // again when the window opens.
        mic->device.name = "Микрофон USB";
        DevicesWindow& window = open_drawn(gui, {"Микрофон USB", "Наушники"});
        start_busy_test(window, microphone);
        ASSERT_TRUE(window.microphone_test || window.speaker_test);
        // The chosen microphone is unplugged and comes back under another name.
        mic->device.name = "Микрофон USB (2)";
        // The click goes through a frame, so the refresh runs as the window's own button would run
        // it.
        gui.click(id("Обновить список устройств"), step);
        ASSERT_TRUE(app.voice.audio_panel.devices_window);
        expect_tests_stopped(window);
        EXPECT_EQ(window.chosen_input, "Микрофон USB");
        EXPECT_EQ(window.chosen_output, "Наушники");
        // The list now holds only the new name, sorted, while the choice still holds the old name.
        EXPECT_EQ(listed(window.lists.inputs),
                  (std::vector<std::string>{"Встроенный", "Микрофон USB (2)"}));
        gui.frame(step);
        // A choice that is missing from the new list shows the unplugged warning on the next
        // frame.
        EXPECT_TRUE(gui.drew_text("Сохранённое устройство отключено.")) << gui.text();
    }
}

// "Устройства" in the footer while the window is open: the open window goes
// first (its test stops, unsaved choices are lost) and a fresh one opens.
TEST_F(DevicesWindowTest, FooterDevicesButtonOpensTheWindowAnew) {
    // The footer and the window are drawn in one frame: the footer's actions are applied before
    // the window's step, as the app orders them.
    GuiHarness gui;
    // The saved settings are the ones a reopened window must start from.
    app.voice.audio_panel.settings = {"Встроенный", std::nullopt};
    app.voice.audio_panel.devices_window = open_devices_window(host, app.voice.audio_panel.settings);
    std::function<void()> frame = [this] {
        // The footer gets a fixed place and size, so its button can be found by id and clicked.
        ImGui::SetNextWindowPos(ImVec2(0, 400));
        ImGui::SetNextWindowSize(ImVec2(300, 100));
        ImGui::Begin("footer", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
        Actions actions = sound_buttons(app.voice);
        ImGui::End();
        apply_actions(app, ports, std::move(actions));
        devices_window_step(app, ports);
    };
    gui.frame(frame);
    gui.frame(frame);
    // An unsaved choice made in the old window, which the reopened window must not keep.
    apply_action(app, ports, actions::ChooseDevice{Direction::Input, "Микрофон USB"});
    start_busy_test(*app.voice.audio_panel.devices_window, true);
    // Added after the first window read its lists, so it shows up only if the new window reads
    // them again.
    host.add(Direction::Output, "Колонки", StreamConfig{SampleFormat::F32, 2, 48000});
    gui.click(GuiHarness::id({"footer", "Устройства"}), frame);
    ASSERT_TRUE(app.voice.audio_panel.devices_window);
    const DevicesWindow& window = *app.voice.audio_panel.devices_window;
    expect_tests_stopped(window);  // the old window's test too
    EXPECT_EQ(window.chosen_input, "Встроенный") << "the saved choice, not the unsaved one";
    // "Колонки" sorts before "Наушники", which proves that the list was read again and sorted.
    EXPECT_EQ(listed(window.lists.outputs),
              (std::vector<std::string>{"Колонки", "Наушники"}));
    gui.frame(frame);
    EXPECT_TRUE(gui.drew_text("[ Проверить микрофон (5 с) ]")) << gui.text();
}

// The window takes the size of its contents, within the main window: the
// width at which no button and no device name is cut, the height of what
// it shows now, also after the contents changed while it stayed open.
TEST_F(DevicesWindowTest, WindowFitsItsContents) {
    // Each case opens the window in one state and then changes it, checking that the size follows
    // the change.
    struct Case {
        const char* what;
        ImVec2 display;
        std::function<void()> first;  // the state it opens in
        std::function<void()> then;   // a change while it stays open
    };
    // The last case is narrower than the window would like to be, so it tests that the window is
    // kept inside the main window.
    const std::vector<Case> cases = {
        {"outside a room", ImVec2(886, 510), [] {}, [] {}},
        {"opened in a room, then left", ImVec2(886, 510), [&] { app.voice.voice_room = 0; },
         [&] { app.voice.voice_room.reset(); }},
        {"opened outside, then joined", ImVec2(886, 510), [] {}, [&] { app.voice.voice_room = 0; }},
        {"a long status line comes", ImVec2(886, 510), [] {},
         [&] {
             app.voice.audio_panel.devices_window->status_line =
                 "Аудиоустройство отключилось: сервер звука закрыл поток, потому что устройство "
                 "было отключено от компьютера во время проверки";
         }},
        {"a narrow main window", ImVec2(380, 510), [] {}, [] {}},
    };
    // The window's contents are assumed to sit this far inside its edges.
    const float padding = 8.0f;  // the toolkit's window padding
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The harness display size stands for the main window that the devices window must fit in.
        GuiHarness gui(c.display);
        app.voice.voice_room.reset();
        app.voice.audio_panel.devices_window = open_devices_window(host, {});
        c.first();
        gui.frame(step);
        gui.frame(step);
        c.then();
        // Three frames after the change give the size time to settle before it is measured.
        for (int i = 0; i < 3; ++i) gui.frame(step);
        const auto frame = gui.window_rect(kDevicesWindowTitle);
        ASSERT_TRUE(frame);
        EXPECT_GE(frame->left, 0.0f) << *frame;
        EXPECT_LE(frame->right, c.display.x) << *frame;
        EXPECT_LE(frame->bottom, c.display.y) << *frame;
        const float inner_right = frame->right - padding;
        const bool in_room = app.voice.voice_room.has_value();
        // The last button depends on the room: apply-and-reconnect inside a room, and save outside
        // it.
        const char* last = in_room ? "Применить и переподключить звук" : "Сохранить";
        std::vector<const char*> buttons = {"Обновить список устройств", last};
        // The two test buttons are drawn only outside a room, so only then are they checked.
        if (!in_room) buttons.insert(buttons.end(), {"Проверить микрофон (5 с)", "Проверить динамики"});
        for (const char* label : buttons) {
            const test::LaidOutItem* button = gui.item(id(label));
            ASSERT_TRUE(button) << label << "\n" << gui.text();
            // Half a pixel of slack allows for rounding of item positions.
            EXPECT_LE(button->rect.right, inner_right + 0.5f) << label << " " << button->rect << " in " << *frame;
        }
        // No empty room under the last button.
        EXPECT_NEAR(frame->bottom - padding, gui.item(id(last))->rect.bottom, 1.0f) << *frame;
        // Each chooser: its label before the box, the system device's name whole.
        for (const char* label : {"Микрофон", "Динамики"}) {
            // The box's id path is window, label, "##device-box", matching the widget's id scope.
            const test::LaidOutItem* box = gui.item(GuiHarness::id({kDevicesWindowTitle, label, "##device-box"}));
            const auto name = gui.text_rect(label);
            if (!box || !name) {
                ADD_FAILURE() << "no chooser " << label << "\n" << gui.text();
                continue;
            }
            // The label must end before the box begins, which means it is drawn to the box's left.
            EXPECT_LT(name->right, box->rect.left) << label;
            EXPECT_LE(box->rect.right, inner_right + 0.5f) << label;
        }
        EXPECT_TRUE(gui.drew_text("Системное устройство")) << gui.text();
        // The system device's name must not be cut with an ellipsis.
        EXPECT_FALSE(gui.drew_text("Системное устрой…")) << gui.text();
        // Settled: no more frames asked for the size.
        ports.repaint.take_due(Clock::now() + std::chrono::hours(1));
        gui.frame(step);
        EXPECT_FALSE(ports.repaint.due_at());
    }
}

// The microphone's level bar fills in the theme's colours, not the toolkit's yellow.
TEST_F(DevicesWindowTest, LevelBarTakesTheThemeColours) {
    GuiHarness gui;
    open_drawn(gui);
    gui.click(id("Проверить микрофон (5 с)"), step);
    // A peak of 0.64 is shown as 64% in the text, while the bar fills by its square root.
    float peak = 0.64f;
    host.streams(Direction::Input).at(0)->deliver(&peak, 1);
    gui.frame(step);
    const auto bar = gui.text_rect("Уровень микрофона · 64%");
    ASSERT_TRUE(bar) << gui.text();
    // A box one pixel larger than the bar's text, so that the bar's fill around the text falls
    // inside it.
    const test::Box around{bar->left - 1, bar->top - 1, bar->right + 1, bar->bottom + 1};
    const auto fill = gui.painted(to_im_u32(colours::kSelection), around);
    ASSERT_TRUE(fill) << "no fill in the selection colour";
    // √0.64: eight tenths of the bar.
    EXPECT_NEAR(fill->width(), bar->width() * 0.8f, 3.0f) << *fill << " of " << *bar;
    // The toolkit's default histogram colour must not be painted anywhere in the bar.
    EXPECT_FALSE(gui.painted(ImGui::GetColorU32(ImGuiCol_PlotHistogram), around)) << "the toolkit's own fill";
    EXPECT_TRUE(gui.painted(to_im_u32(colours::kField), around)) << "the empty part in the field colour";
}

// Closing drops unsaved choices and writes nothing; saving writes the window's choices and closes
// it.
TEST_F(DevicesWindowTest, CloseKeepsTheSettingsAndSaveWritesThem) {
    GuiHarness gui;
    app.voice.audio_panel.settings = {"Встроенный", std::nullopt};
    open_drawn(gui, app.voice.audio_panel.settings);
    apply_action(app, ports, actions::ChooseDevice{Direction::Input, "Микрофон USB"});
    // "#CLOSE" is the toolkit's id for the title bar's close button inside that window.
    const ImGuiID close = GuiHarness::id({kDevicesWindowTitle, "#CLOSE"});
    ASSERT_TRUE(gui.item(close)) << "no close button";
    gui.click(close, step);
    EXPECT_FALSE(app.voice.audio_panel.devices_window);
    EXPECT_EQ(app.voice.audio_panel.settings.input, "Встроенный");
    // No settings file means the close wrote nothing.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "audio.json"));

    // The reopened window starts from the saved input, so the save below combines it with the new
    // output.
    app.voice.audio_panel.devices_window = open_devices_window(host, app.voice.audio_panel.settings);
    apply_action(app, ports, actions::ChooseDevice{Direction::Output, "Наушники"});
    // A frame first, so that the save button is laid out before it is clicked.
    gui.frame(step);
    gui.click(id("Сохранить"), step);
    EXPECT_FALSE(app.voice.audio_panel.devices_window);
    EXPECT_EQ(app.voice.audio_panel.settings, (AudioSettings{"Встроенный", "Наушники"}));
    std::ifstream file(dir.path() / "audio.json");
    std::string text((std::istreambuf_iterator<char>(file)), {});
    // Reading the file back gives the same settings that the app now holds.
    EXPECT_EQ(parse_audio_settings(text), app.voice.audio_panel.settings);
}

TEST_F(DevicesWindowTest, FailedSaveKeepsTheWindowAndTheSettings) {
    // The settings folder is a file: nothing can be written under it.
    std::ofstream(dir.path() / "plain") << "x";
    // A folder path that is a plain file, so creating the settings file under it fails.
    app.settings_dir = dir.path() / "plain";
    app.voice.audio_panel.devices_window = open_devices_window(host, {});
    apply_action(app, ports, actions::ChooseDevice{Direction::Input, "Встроенный"});
    // The save goes through the action directly, with no frame involved.
    apply_action(app, ports, actions::SaveDevices{});
    ASSERT_TRUE(app.voice.audio_panel.devices_window);
    EXPECT_EQ(app.voice.audio_panel.devices_window->chosen_input, "Встроенный");
    EXPECT_TRUE(app.voice.audio_panel.devices_window->status_line->starts_with("Не удалось сохранить устройства: "));
    // The app's settings stay at their defaults, because the failed save did not apply the choice.
    EXPECT_EQ(app.voice.audio_panel.settings, AudioSettings{});
}

// Inside a settled room the save restarts the audio with the microphone
// off; while a request is pending only the file and the settings change.
TEST_F(DevicesWindowTest, SaveInARoomRestartsTheAudio) {
    // A session double whose far ends record the commands the client sends.
    test::SessionFarEnds far;
    app.link.session.emplace(test::make_session_double(far));
    app.link.connected = true;
    int starts = 0;
    // Counts engine starts and reports the microphone as working, so the restart can go on to turn
    // it off.
    ports.audio.start_engine = [&](const AudioEngineRequest&) -> Result<AudioEngineStart> {
        ++starts;
        AudioEngineStart started;
        started.engine.input_ok = true;
        return started;
    };
    // Current and wanted rooms are equal, which makes the room settled.
    app.voice.voice_room = 1;
    app.voice.wanted_voice_room = 1;
    // The microphone starts on, so turning it off is seen as the save's doing.
    app.voice.audio_panel.mic_off = false;
    app.voice.audio_panel.devices_window = open_devices_window(host, {});
    apply_action(app, ports, actions::SaveDevices{});
    EXPECT_EQ(starts, 1);
    EXPECT_TRUE(app.voice.audio_panel.mic_off);
    EXPECT_EQ(app.link.status_text, "Устройства применены. Микрофон выключен.");
    // Turning the microphone off also sends a mute command to the session.
    EXPECT_EQ(far.take_commands(), std::vector<Command>{commands::Mute{true}});

    // With a request pending, the save writes the settings but starts no engine and leaves the
    // status empty.
    app.voice.voice_request_pending = true;
    app.link.status_text.reset();
    app.voice.audio_panel.devices_window = open_devices_window(host, {});
    apply_action(app, ports, actions::SaveDevices{});
    EXPECT_EQ(starts, 1);
    EXPECT_FALSE(app.link.status_text);
    // The save closes the window even when the audio is not restarted.
    EXPECT_FALSE(app.voice.audio_panel.devices_window);
}

// restart_audio through the real port stops the window's tests and keeps it open.
TEST_F(DevicesWindowTest, AudioRestartStopsTheTests) {
    // A port built over the scripted host, rather than the fixture's hand-wired ports.
    AudioPort port = audio_port_for(host);
    app.voice.audio_panel.devices_window = open_devices_window(host, {});
    begin_speaker_test(*app.voice.audio_panel.devices_window, host, now);
    // The restart stops the window's speaker test and its stream, but leaves the window open.
    restart_audio(app, port);
    ASSERT_TRUE(app.voice.audio_panel.devices_window);
    EXPECT_FALSE(app.voice.audio_panel.devices_window->speaker_test);
    EXPECT_TRUE(host.streams(Direction::Output).empty());
}

// With the audio work on its own thread, its results land in later frames,
// and only while they still fit: a test start overtaken by another action,
// or by the window closing, is dropped with its stream.
TEST_F(DevicesWindowTest, WorkFromTheAudioThreadLandsOnlyWhereItStillFits) {
    struct Case {
        const char* name;
        std::function<void()> meanwhile;  // between the test button and the frames
        bool microphone_test;
        bool speaker_test;
    };
    // Each case acts between the test button and the frames. Only "nothing" lets the late start
    // land.
    const std::vector<Case> cases = {
        {"nothing", [] {}, true, false},
        {"another microphone chosen",
         [&] { apply_action(app, ports, actions::ChooseDevice{Direction::Input, "Встроенный"}); }, false, false},
        {"speaker test begun", [&] { apply_action(app, ports, actions::StartSpeakerTest{}); }, false, true},
        {"lists refreshed", [&] { apply_action(app, ports, actions::RefreshDevices{}); }, false, false},
        {"window closed", [&] { apply_action(app, ports, actions::CloseDevicesWindow{}); }, false, false},
    };
    ports.audio.jobs = std::make_shared<AudioJobs>(nullptr);
    // The scripted host is not for two threads: the steps wait for the jobs.
    auto frames = [&] {
        while (ports.audio.jobs->working()) std::this_thread::yield();
        // Results of finished jobs are applied to the app here, as a later frame would apply them.
        ports.audio.jobs->apply_finished(app);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with no window, so the open action makes a new one.
        app.voice.audio_panel.devices_window.reset();
        apply_action(app, ports, actions::OpenDevicesWindow{});
        ASSERT_TRUE(app.voice.audio_panel.devices_window);
        // Opening reads the lists as a job, so they are in place only after the jobs have been
        // applied.
        frames();
        ASSERT_TRUE(app.voice.audio_panel.devices_window);
        // The input list was read without error, and it is a list rather than an error value.
        EXPECT_TRUE(std::holds_alternative<std::vector<std::string>>(app.voice.audio_panel.devices_window->lists.inputs));
        EXPECT_EQ(listed(app.voice.audio_panel.devices_window->lists.outputs),
                  std::vector<std::string>{"Наушники"});
        // Only queues the start; the test exists after the jobs have been applied.
        apply_action(app, ports, actions::StartMicrophoneTest{});
        c.meanwhile();
        frames();
        const auto& window = app.voice.audio_panel.devices_window;
        EXPECT_EQ(window && window->microphone_test, c.microphone_test);
        EXPECT_EQ(window && window->speaker_test, c.speaker_test);
        // A start that was overtaken still opened a stream, and dropping it must stop that stream.
        EXPECT_EQ(host.streams(Direction::Input).size(), c.microphone_test ? 1u : 0u) << "a dropped test keeps no stream";
        if (c.microphone_test) {
            // `now` has not moved since the start, so the deadline is the start time plus the test
            // length.
            EXPECT_EQ(window->microphone_test->deadline, now + kMicrophoneTestTime);
        }
    }
}

// Device names are drawn, never used as ids or formats.
TEST_F(DevicesWindowTest, DeviceNamesAreNeitherIdsNorFormats) {
    // A name full of format specifiers and toolkit id separators, which would change the text or
    // the id if it were used as either.
    host.add(Direction::Input, "%s%n##x###y", StreamConfig{});
    GuiHarness gui;
    // The name is the saved choice, so it is shown in the chooser's box.
    open_drawn(gui, {"%s%n##x###y", std::nullopt});
    // Opening the box draws the list entries, each with that name.
    gui.click(GuiHarness::id({kDevicesWindowTitle, "Микрофон", "##device-box"}), step);
    // The name must be drawn as it stands, with every character kept.
    EXPECT_TRUE(gui.drew_text("%s%n##x###y")) << gui.text();
}

}  // namespace
}  // namespace quorin
