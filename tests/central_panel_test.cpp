// The central panel in the headless harness: which body each kind of room
// gets (message list and composer, voice room panel, four-in-a-row table),
// the "Поиск" button of the room header with its window, and what their
// clicks send.
#include "ui/apply_action.h"
#include "ui/central_panel.h"
#include "ui/game_table.h"
#include "ui/search_window.h"

#include "gui_harness.h"
#include "session_double.h"

#include <gtest/gtest.h>

#include <imgui.h>
#include <imgui_internal.h>

#include <functional>

namespace quorin {
namespace {

using test::GuiHarness;

constexpr const char* kPanel = "C";
const std::string kSearchWindow = "Поиск в #общий###channel-search";

class CentralPanel : public ::testing::Test {
protected:
    void SetUp() override {
        app_.link.session.emplace(test::make_session_double(far_));
        app_.link.account_id = 1;
        app_.sign_in.login_name = "alice";
        app_.link.connected = true;
        app_.channels_received = true;
        app_.channel_panel.channels = {{1, "общий", false}, {2, "новости", false}};
        app_.room_selection = RoomSelection::text_channel(1);
        app_.room.loaded_room = 1;
        app_.members = {Member{1, "alice", std::nullopt, false}, Member{2, "bob", std::nullopt, false}};
    }
    // The panel in a window of the central panel's size, its actions
    // applied afterwards, as the frame does.
    void draw() {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(size_);
        ImGui::Begin(kPanel, nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
        Actions actions = central_panel(app_, widgets_, ports_.now(), ports_.repaint);
        ImGui::End();
        apply_actions(app_, ports_, std::move(actions));
    }
    void click(ImGuiID item) { gui_.click(item, [this] { draw(); }); }
    void frames(int count = 2) {
        for (int i = 0; i < count; ++i) gui_.frame([this] { draw(); });
    }
    static ImGuiID search_button() { return GuiHarness::id({kPanel, "Поиск"}); }
    static ImGuiID in_search(const char* label) { return GuiHarness::id({std::string_view(kSearchWindow), label}); }
    static ImGuiID voice_button(const char* label) {
        const std::string scroll = GuiHarness::child_name(kPanel, "voice-room");
        const std::string frame = GuiHarness::child_name(scroll, "##voice-frame");
        return GuiHarness::id({std::string_view(frame), label});
    }

    GuiHarness gui_{ImVec2(1000, 700)};
    ImVec2 size_{886, 600};  // the panel's window
    test::SessionFarEnds far_;
    ClientApp app_;
    ChatWidgets widgets_;
    CorePorts ports_;
};

TEST_F(CentralPanel, EachKindOfRoomGetsItsOwnBody) {
    struct Case {
        const char* name;
        RoomSelection room;
        std::optional<std::uint64_t> voice_room;
        std::vector<const char*> shown;
        std::vector<const char*> hidden;
    } cases[] = {
        {"text channel", RoomSelection::text_channel(1), std::nullopt,
         {"Текстовый канал", "# общий", "[ Поиск ]"},
         {"Голосовая комната", "Четыре в ряд", "Подключиться", "Ожидание игроков"}},
        {"voice room outside", RoomSelection::voice_room(0), std::nullopt,
         {"Голосовая комната", "Гостиная", "Ты вне этой голосовой комнаты.", "[ Подключиться ]"},
         {"Поиск", "Ожидание игроков", "Ты в голосовой комнате"}},
        {"voice room inside", RoomSelection::voice_room(1), 1,
         {"За игрой", "Ты в голосовой комнате", "микрофон ] [ Покинуть комнату ]"},
         {"Ты вне этой голосовой комнаты.", "Поиск"}},
        {"the other voice room", RoomSelection::voice_room(0), 1,
         {"Гостиная", "Ты вне этой голосовой комнаты."},
         {"Ты в голосовой комнате"}},
        {"game room", RoomSelection::game_room(), std::nullopt,
         {"Игротека", "Четыре в ряд", "Ожидание игроков", "[ Занять место ]",
          "Выбери столбец. Собери четыре фишки в линию."},
         {"Поиск", "Подключиться", "Текстовый канал"}},
    };
    for (const Case& c : cases) {
        app_.room_selection = c.room;
        app_.voice.voice_room = c.voice_room;
        frames();
        for (const char* text : c.shown) EXPECT_TRUE(gui_.drew_text(text)) << c.name << ": " << text << "\n" << gui_.text();
        for (const char* text : c.hidden) EXPECT_FALSE(gui_.drew_text(text)) << c.name << ": " << text;
    }
    // Only the text channel has the message area and the composer.
    app_.room_selection = RoomSelection::game_room();
    frames();
    EXPECT_FALSE(gui_.window_rect(GuiHarness::child_name(kPanel, "composer-area").c_str()));
    app_.room_selection = RoomSelection::text_channel(1);
    frames();
    EXPECT_TRUE(gui_.window_rect(GuiHarness::child_name(kPanel, "composer-area").c_str()));
}

TEST_F(CentralPanel, VoiceRoomCardAndItsJoinButton) {
    app_.room_selection = RoomSelection::voice_room(0);
    frames(3);  // the card takes its contents' height from the frame before
    const std::string scroll = GuiHarness::child_name(kPanel, "voice-room");
    const auto card = gui_.window_rect(GuiHarness::child_name(scroll, "##voice-frame").c_str());
    const test::LaidOutItem* join = gui_.item(voice_button("Подключиться"));
    ASSERT_TRUE(card && join) << gui_.text();
    // Inner margin 20 on the left and under the last button.
    EXPECT_FLOAT_EQ(join->rect.left - card->left, 20.0f);
    EXPECT_FLOAT_EQ(card->bottom - join->rect.bottom, 20.0f);

    click(voice_button("Подключиться"));
    EXPECT_EQ(app_.voice.wanted_voice_room, std::optional<std::uint64_t>(0));
    EXPECT_TRUE(app_.voice.voice_request_pending);
    auto sent = far_.take_commands();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_TRUE(std::holds_alternative<commands::Voice>(sent[0]));
    EXPECT_EQ(std::get<commands::Voice>(sent[0]).room, std::optional<std::uint64_t>(0));
    frames();
    EXPECT_TRUE(gui_.drew_text("Подключение…")) << gui_.text();
}

// In a narrow panel the sentences wrap at its width instead of being cut
// mid-word at its edge.
TEST_F(CentralPanel, SentencesWrapInANarrowPanel) {
    size_ = ImVec2(260, 600);
    struct Case {
        const char* name;
        RoomSelection room;
        std::optional<std::uint64_t> voice_room;
        std::string_view sentence;
        float text_size;
    } cases[] = {
        {"empty channel", RoomSelection::text_channel(1), std::nullopt, "Напиши первое сообщение в этот канал.", 15},
        {"game room", RoomSelection::game_room(), std::nullopt, kGameHintText, 14},
        {"voice room outside", RoomSelection::voice_room(0), std::nullopt, "Ты вне этой голосовой комнаты.", 16},
        {"voice room inside", RoomSelection::voice_room(1), 1, "Ты в голосовой комнате", 23},
    };
    for (const Case& c : cases) {
        app_.room_selection = c.room;
        app_.voice.voice_room = c.voice_room;
        frames(3);  // the voice card takes its height from the frame before
        const std::optional<test::Box> text = gui_.text_rect(c.sentence);
        ASSERT_TRUE(text) << c.name << "\n" << gui_.text();
        std::string window;
        for (const test::LaidOutItem& item : gui_.laid_out())
            if (item.rect == *text) window = item.window;
        const ImGuiWindow* drawn_in = ImGui::FindWindowByName(window.c_str());
        ASSERT_TRUE(drawn_in) << c.name;
        EXPECT_LE(text->right, drawn_in->WorkRect.Max.x + 0.5f)
            << c.name << ": " << *text << " in " << window << ", content ends at " << drawn_in->WorkRect.Max.x;
        EXPECT_GT(text->height(), 1.5f * c.text_size) << c.name << ": one line " << *text;
    }
}

// Drawing only reads: what a click did comes back as actions, and neither
// the state nor the server sees it until they are applied with the ports.
TEST_F(CentralPanel, ClicksComeBackAsActionsAppliedOnlyByTheCaller) {
    struct Case {
        const char* name;
        RoomSelection room;
        ImGuiID button;
        std::function<bool(const Command&)> sent;
    } cases[] = {
        {"join a voice room", RoomSelection::voice_room(0), voice_button("Подключиться"),
         [](const Command& c) { return std::holds_alternative<commands::Voice>(c); }},
        {"take a seat", RoomSelection::game_room(), GuiHarness::id({kPanel, "Занять место"}),
         [](const Command& c) { return std::holds_alternative<commands::Sit>(c); }},
    };
    for (const Case& c : cases) {
        app_.room_selection = c.room;
        frames(3);
        const std::optional<std::uint64_t> wanted = app_.voice.wanted_voice_room;
        const bool pending = app_.voice.voice_request_pending;
        Actions clicked;
        gui_.click(c.button, [&] {
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImVec2(886, 600));
            ImGui::Begin(kPanel, nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
                for (Action& action : central_panel(app_, widgets_, ports_.now(), ports_.repaint))
                    clicked.push_back(std::move(action));
            ImGui::End();
        });
        ASSERT_FALSE(clicked.empty()) << c.name;
        EXPECT_EQ(app_.voice.wanted_voice_room, wanted) << c.name;
        EXPECT_EQ(app_.voice.voice_request_pending, pending) << c.name;
        EXPECT_TRUE(far_.take_commands().empty()) << c.name;
        apply_actions(app_, ports_, std::move(clicked));
        auto sent = far_.take_commands();
        ASSERT_EQ(sent.size(), 1u) << c.name;
        EXPECT_TRUE(c.sent(sent[0])) << c.name;
    }
}

TEST_F(CentralPanel, GameTableClicksGoToTheServer) {
    app_.room_selection = RoomSelection::game_room();
    frames();
    click(GuiHarness::id({kPanel, "Занять место"}));
    auto sent = far_.take_commands();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<commands::Sit>(sent[0]));
    // The board changes only with the server's answer.
    EXPECT_EQ(app_.game_state, Game{});
}

TEST_F(CentralPanel, SearchWindowSendsTheQueryAndClosesWithAnotherRoom) {
    frames();
    ASSERT_TRUE(gui_.item(search_button())) << gui_.text();
    click(search_button());
    frames();
    ASSERT_TRUE(app_.search.open);
    EXPECT_EQ(app_.search.channel, 1u);
    ASSERT_TRUE(gui_.window_rect(kSearchWindow.c_str()));
    EXPECT_TRUE(gui_.drew_text(std::string(kSearchHintText)));

    click(in_search("##query"));
    gui_.type("  лис ");
    frames();
    click(in_search("Найти"));
    auto sent = far_.take_commands();
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_TRUE(std::holds_alternative<commands::Search>(sent[0]));
    const auto& search = std::get<commands::Search>(sent[0]);
    EXPECT_EQ(search.room, 1u);
    EXPECT_EQ(search.query, "лис");
    EXPECT_EQ(search.request, 1u);
    frames();
    EXPECT_TRUE(gui_.drew_text(std::string(kSearchingText)));

    // Signed out of the session's view for a moment: no button, no window;
    // back again, the window is as it was.
    app_.link.connected = false;
    frames();
    EXPECT_FALSE(gui_.item(search_button()));
    EXPECT_FALSE(gui_.window_rect(kSearchWindow.c_str()));
    app_.link.connected = true;
    frames();
    EXPECT_TRUE(gui_.window_rect(kSearchWindow.c_str()));
    EXPECT_EQ(widgets_.search_query, "  лис ");

    // Another room closes the window and drops the query; coming back shows none.
    apply_action(app_, CorePorts{}, actions::SelectRoom{RoomKind::TextChannel, 2});
    frames();
    EXPECT_FALSE(app_.search.open);
    EXPECT_TRUE(widgets_.search_query.empty());
    EXPECT_TRUE(std::holds_alternative<search_phase::Hint>(app_.search.phase));
    EXPECT_FALSE(gui_.window_rect(kSearchWindow.c_str()));
    apply_action(app_, CorePorts{}, actions::SelectRoom{RoomKind::TextChannel, 1});
    frames();
    EXPECT_FALSE(gui_.window_rect(kSearchWindow.c_str()));
    EXPECT_EQ(app_.search.request, 1u);  // the numbering goes on
}

TEST_F(CentralPanel, RefusedSearchFailsAtOnce) {
    frames();
    click(search_button());
    widgets_.search_query = "лисица";
    frames();
    // The session is gone but the window still thinks it is connected.
    app_.link.session.reset();
    click(in_search("Найти"));
    EXPECT_TRUE(std::holds_alternative<search_phase::SearchFailed>(app_.search.phase));
    frames();
    EXPECT_TRUE(gui_.drew_text(std::string(kSearchFailedText))) << gui_.text();
}

// A server's channel name is cut to the header row as the channel list cuts
// it: "Поиск" keeps its place and a megabyte of name costs a row of glyphs.
TEST_F(CentralPanel, ChannelNamesAreCutToTheHeaderRow) {
    std::string cyrillic;
    for (int i = 0; i < 300; ++i) cyrillic += "я";
    struct Case {
        const char* what;
        std::string name;
        bool cut;
    } cases[] = {
        {"short", "общий", false},
        {"300 Cyrillic letters", cyrillic, true},
        {"one mebibyte", std::string(1 << 20, 'w'), true},
    };
    for (const Case& c : cases) {
        app_.channel_panel.channels[0].name = c.name;
        frames();
        const std::optional<test::Box> title = gui_.text_rect("# ");
        const test::LaidOutItem* search = gui_.item(search_button());
        ASSERT_TRUE(title && search) << c.what << "\n" << gui_.text().substr(0, 400);
        EXPECT_LE(title->right, search->rect.left) << c.what;
        EXPECT_LE(search->rect.right, 886.0f) << c.what;
        EXPECT_EQ(gui_.drew_text("# " + c.name), !c.cut) << c.what;
        if (c.cut) {
            EXPECT_GT(title->right, search->rect.left - 80.0f) << c.what << ": the cut name fills the row";
        }
        // The toolkit reserves vertices for the whole text it is handed.
        const ImDrawData* drawn = ImGui::GetDrawData();
        for (int i = 0; i < drawn->CmdListsCount; ++i)
            EXPECT_LT(drawn->CmdLists[i]->VtxBuffer.Capacity, 100000) << c.what << ", list " << i;
    }
}

TEST_F(CentralPanel, NoSearchForAnUnlistedChannel) {
    app_.room_selection = RoomSelection::text_channel(9);
    frames();
    EXPECT_TRUE(gui_.drew_text("# …"));
    EXPECT_FALSE(gui_.item(search_button()));
}

}  // namespace
}  // namespace quorin
