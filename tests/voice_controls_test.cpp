// The voice room panel, the footer's voice rows and the voice switches:
// drawn headless, their clicks applied as the window applies them.
#include "ui/voice_controls.h"

#include "ui/apply_action.h"
#include "ui/apply_events.h"
#include "ui/voice_audio.h"

#include "design/theme.h"

#include "gui_harness.h"
#include "session_double.h"

#include <gtest/gtest.h>

#include <functional>

namespace quorin {
namespace {

using test::GuiHarness;

constexpr const char* kPanel = "##voice";

class VoiceControls : public ::testing::Test {
protected:
    void SetUp() override {
        app.link.session.emplace(test::make_session_double(far));
        app.link.connected = true;
        ports.audio.start_engine = [this](const AudioEngineRequest& request) -> Result<AudioEngineStart> {
        const std::uint64_t room = request.room;
            started_rooms.push_back(room);
            AudioEngineStart started;
            started.engine.input_ok = microphone;
            return started;
        };
    }

    // The panel of `room` in a window like the central panel's.
    Actions panel(std::uint64_t room) {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(600, 400));
        ImGui::Begin(kPanel, nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
        Actions actions = voice_room_panel(app, room, app.voice.voice_room == room, ports.repaint);
        ImGui::End();
        return actions;
    }
    Actions footer() {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(400, 120));
        ImGui::Begin(kPanel, nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
        Actions actions = sound_buttons(app.voice);
        if (app.voice.voice_room) {
            Actions more = voice_buttons(app.voice);
            actions.insert(actions.end(), more.begin(), more.end());
        }
        ImGui::End();
        return actions;
    }
    // Draws, then applies what was clicked, as the frame does.
    void click(ImGuiID item, std::function<Actions()> draw) {
        apply_actions(app, ports, gui.click(item, draw));
    }
    void answer(Event event) {
        far.push(std::move(event));
        apply_events(app, ports);
    }

    GuiHarness gui;
    test::SessionFarEnds far;
    ClientApp app;
    CorePorts ports;
    bool microphone = true;
    std::vector<std::uint64_t> started_rooms;
    std::function<Actions()> room0 = [this] { return panel(0); };
    std::function<Actions()> room1 = [this] { return panel(1); };
    std::function<Actions()> foot = [this] { return footer(); };
};

TEST(VoiceWaveform, LinesAndHeights) {
    EXPECT_EQ(waveform_lines(300), 60);
    EXPECT_EQ(waveform_lines(4), 0);
    EXPECT_EQ(waveform_lines(-3), 0);
    EXPECT_FLOAT_EQ(waveform_half_height(0, 60), 3.0f) << "the first line is 6 points long";
    EXPECT_GT(waveform_half_height(30, 60), 3.0f);
}

// What the panel shows in each stay.
TEST_F(VoiceControls, PanelShowsTheStay) {
    struct Case {
        const char* what;
        std::optional<std::uint64_t> voice_room;
        bool pending;
        bool engine;
        std::vector<std::string> shown;
        std::vector<std::string> not_shown;
    };
    const std::vector<Case> cases = {
        {"outside", std::nullopt, false, false, {"Ты вне этой голосовой комнаты.", "[ Подключиться ]"}, {"Подключение…"}},
        {"asking", std::nullopt, true, false, {"Подключение…"}, {"Подключиться", "Ты в голосовой"}},
        {"inside, muted", 0, false, true,
         {"Ты в голосовой комнате", "[ Включить микрофон ]", "[ Покинуть комнату ]"}, {"Подключиться"}},
        {"in the other room", 1, false, true, {"Ты вне этой голосовой комнаты.", "[ Подключиться ]"}, {}},
        // A room the client does not know: neither panel counts it as theirs.
        {"unknown room", 300, false, true, {"Ты вне этой голосовой комнаты."}, {"Ты в голосовой"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        app.voice.voice_room = c.voice_room;
        app.voice.voice_request_pending = c.pending;
        app.voice.effective_muted = true;
        if (c.engine) app.voice.audio_engine.emplace(); else app.voice.audio_engine.reset();
        gui.frame(room0);
        for (const auto& s : c.shown) EXPECT_TRUE(gui.drew_text(s)) << s << "\n" << gui.text();
        for (const auto& s : c.not_shown) EXPECT_FALSE(gui.drew_text(s)) << s << "\n" << gui.text();
    }
}

// The buttons with the card's own fill carry a 1-point border in the theme's
// stroke colour; "Подключиться" stands out by its fill and has none.
TEST_F(VoiceControls, CardFilledButtonsAreOutlined) {
    struct Case {
        const char* label;
        std::optional<std::uint64_t> voice_room;
        bool outlined;
    };
    const std::vector<Case> cases = {
        {"Включить микрофон", 0, true},
        {"Покинуть комнату", 0, true},
        {"Подключиться", std::nullopt, false},
    };
    const ImU32 stroke = to_im_u32(colours::kInactiveBorder);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        app.voice.voice_room = c.voice_room;
        app.voice.effective_muted = true;
        app.voice.audio_engine.emplace();
        app.voice.audio_engine->input_ok = true;
        gui.frame(room0);
        const test::LaidOutItem* button = gui.item(GuiHarness::id({kPanel, c.label}));
        ASSERT_TRUE(button) << gui.text();
        const test::Box& r = button->rect;
        const auto border = gui.painted(stroke, test::Box{r.left - 1, r.top - 1, r.right + 1, r.bottom + 1});
        EXPECT_EQ(border.has_value(), c.outlined);
        if (c.outlined && border) {
            // All round the button, not a stray line in it.
            EXPECT_NEAR(border->width(), r.width(), 3.0f) << *border << " " << r;
            EXPECT_NEAR(border->height(), r.height(), 3.0f) << *border << " " << r;
        }
    }
}

// The "Подключение…" spinner turns: while it shows the panel asks for the
// next frame soon, and not otherwise.
TEST_F(VoiceControls, ConnectingSpinnerAsksForFrames) {
    for (bool pending : {true, false}) {
        SCOPED_TRACE(pending ? "pending" : "settled");
        app.voice.voice_request_pending = pending;
        ports.repaint.take_due(Clock::now() + std::chrono::hours(1));
        gui.frame(room0);
        if (pending) {
            ASSERT_TRUE(ports.repaint.due_at());
            // Well before the chat's own 400 ms refresh.
            EXPECT_LE(*ports.repaint.due_at(), Clock::now() + std::chrono::milliseconds(100));
        } else {
            EXPECT_FALSE(ports.repaint.due_at());
        }
    }
}

TEST_F(VoiceControls, JoinTwiceSendsOneRequestAndTheAnswerStartsMutedAudio) {
    gui.frame(room1);
    const ImGuiID join = GuiHarness::id({kPanel, "Подключиться"});
    EXPECT_GE(gui.item(join)->rect.height(), 35.0f);
    click(join, room1);
    EXPECT_TRUE(app.voice.voice_request_pending);
    EXPECT_EQ(app.voice.wanted_voice_room, 1u);
    // The panel now shows the spinner; a second join finds the request pending.
    apply_action(app, ports, actions::JoinVoiceRoom{1});
    EXPECT_EQ(far.take_commands(), std::vector<Command>{commands::Voice{1}});

    answer(events::VoiceState{1});
    EXPECT_EQ(started_rooms, std::vector<std::uint64_t>{1});
    EXPECT_TRUE(app.voice.effective_muted);
    EXPECT_EQ(far.take_commands(), std::vector<Command>{commands::Mute{true}});
    gui.frame(room1);
    EXPECT_TRUE(gui.drew_text("[ Включить микрофон ]")) << gui.text();

    click(GuiHarness::id({kPanel, "Включить микрофон"}), room1);
    EXPECT_EQ(far.take_commands(), std::vector<Command>{commands::Mute{false}});
    gui.frame(room1);
    EXPECT_TRUE(gui.drew_text("[ Выключить микрофон ]")) << gui.text();

    click(GuiHarness::id({kPanel, "Покинуть комнату"}), room1);
    EXPECT_EQ(far.take_commands(), std::vector<Command>{commands::Voice{std::nullopt}});
    answer(events::VoiceState{std::nullopt});
    EXPECT_FALSE(app.voice.audio_engine);
    EXPECT_EQ(far.playback->room, std::nullopt);
    EXPECT_TRUE(far.take_commands().empty()) << "leaving sends no mute";
}

// The panel's microphone button is disabled without a microphone; the
// footer's is not and says why.
TEST_F(VoiceControls, WithoutAMicrophone) {
    microphone = false;
    app.voice.wanted_voice_room = 0;
    app.voice.voice_room = 0;
    restart_audio(app, ports.audio);
    far.take_commands();
    gui.frame(room0);
    auto before = far.take_commands();
    apply_actions(app, ports, gui.click(GuiHarness::id({kPanel, "Включить микрофон"}), room0));
    EXPECT_TRUE(far.take_commands().empty());
    EXPECT_FALSE(app.link.status_text);
    gui.frame(foot);
    click(GuiHarness::id({kPanel, "###microphone"}), foot);
    EXPECT_EQ(app.link.status_text, "Микрофон недоступен. Проверь выбранное устройство.");
    EXPECT_TRUE(far.take_commands().empty());
}

TEST_F(VoiceControls, SoundSwitch) {
    app.voice.wanted_voice_room = 0;
    app.voice.voice_room = 0;
    restart_audio(app, ports.audio);
    toggle_microphone(app.link, app.voice);
    far.take_commands();
    ASSERT_FALSE(app.voice.effective_muted);

    gui.frame(foot);
    EXPECT_TRUE(gui.drew_text("[ Выкл. звук ]")) << gui.text();
    click(GuiHarness::id({kPanel, "###sound"}), foot);
    EXPECT_TRUE(app.voice.audio_panel.sound_off);
    EXPECT_TRUE(far.playback->sound_off);
    EXPECT_EQ(far.take_commands(), std::vector<Command>{commands::Mute{true}});
    gui.frame(foot);
    EXPECT_TRUE(gui.drew_text("[ Вкл. звук ]")) << gui.text();
    // With sound off the microphone cannot be switched on.
    toggle_microphone(app.link, app.voice);
    EXPECT_EQ(app.link.status_text, "Включи звук, чтобы использовать микрофон.");
    EXPECT_TRUE(far.take_commands().empty());
    // On again: the microphone was on before, so it transmits again.
    toggle_sound(app.link, app.voice);
    EXPECT_EQ(far.take_commands(), std::vector<Command>{commands::Mute{false}});

    // While a request is pending and outside voice, no sound button.
    app.voice.voice_request_pending = true;
    gui.frame(foot);
    EXPECT_FALSE(gui.drew_text("звук ]")) << gui.text();
    EXPECT_TRUE(gui.drew_text("[ Устройства ]"));
    app.voice.voice_request_pending = false;
    app.voice.voice_room.reset();
    gui.frame(foot);
    EXPECT_FALSE(gui.drew_text("звук ]")) << gui.text();
    EXPECT_FALSE(gui.drew_text("Выйти"));
}

TEST_F(VoiceControls, FooterLeaveAndDevices) {
    app.voice.wanted_voice_room = 1;
    app.voice.voice_room = 1;
    gui.frame(foot);
    click(GuiHarness::id({kPanel, "Выйти"}), foot);
    EXPECT_EQ(far.take_commands(), std::vector<Command>{commands::Voice{std::nullopt}});
    EXPECT_EQ(app.voice.wanted_voice_room, std::nullopt);
}

// A voice_state naming a room the client never asked for (or does not
// know) asks again for the wanted one and starts no audio.
TEST_F(VoiceControls, UnknownRoomFromTheServerIsAskedAway) {
    apply_action(app, ports, actions::JoinVoiceRoom{0});
    far.take_commands();
    answer(events::VoiceState{7});
    EXPECT_EQ(app.voice.voice_room, 7u);
    EXPECT_TRUE(started_rooms.empty());
    EXPECT_EQ(far.take_commands(), std::vector<Command>{commands::Voice{0}});
    gui.frame(room0);
    gui.frame(room1);
    EXPECT_TRUE(gui.drew_text("Подключение…"));
}

// Member rows: the "×" only for a muted member, names drawn as they are.
TEST_F(VoiceControls, MemberRows) {
    std::vector<Member> members = {{1, "Аня", 0, true}, {2, "%s%n##long name that goes on and on and on", 0, false}};
    gui.frame([&] {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(160, 120));
        ImGui::Begin(kPanel, nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
        for (const Member& m : members) {
            ImGui::PushID(static_cast<int>(m.id));
            mic_off_badge(m);
            ImGui::PopID();
        }
        ImGui::End();
    });
    const std::string& text = gui.text();
    auto crosses = 0;
    for (std::size_t at = text.find("×"); at != std::string::npos; at = text.find("×", at + 1)) ++crosses;
    EXPECT_EQ(crosses, 1) << text;
    EXPECT_TRUE(gui.drew_text("Аня")) << text;
    EXPECT_TRUE(gui.drew_text("%s%n##long")) << text;
}

}  // namespace
}  // namespace quorin
