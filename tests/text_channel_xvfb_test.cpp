// The text channel in the real program under Xvfb with two clients of
// different accounts against the development server, driven with xdotool:
// A writes 50 messages, B answers one, A edits it while B deletes another,
// an edit conflict from a third session of A appears and is resolved, both
// react, B pages up through 300 messages of history with the reading position
// kept, and A's outbox holds its messages while the server is gone and empties
// when it returns. Click positions come from the same frame laid out in the
// headless harness with the lines the server holds. A second test shows a
// reactions row, a pending entry, search results and the narrow window's
// drawer at 1.0 and 1.5 pixels a point. Each step leaves a PNG in
// <build>/screens.
#include "ui/apply_events.h"
#include "net/send_command.h"
#include "ui/client_app.h"
#include "ui/reactions.h"

#include "app_fixture.h"
#include "devserver_process.h"
#include "gui_harness.h"
#include "headless_session.h"
#include "nginx_fixture.h"
#include "temp_dir.h"
#include "window_mirror.h"
#include "x11_window.h"
#include "xvfb_display.h"

#include <gtest/gtest.h>

#include <quorin/text.h>

#include <boost/json.hpp>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <thread>

namespace quorin {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using test::click;
using test::eventually;
using test::GuiHarness;
using test::HeadlessSession;
using test::point_at;
using test::press_key;
using test::raise;
using test::settle;
using test::window_geometry;
using test::xdotool;

constexpr std::uint64_t kChannel = 1;
constexpr std::int64_t kSeeded = 300;
// The history answer carries the last 100 lines.
constexpr std::int64_t kFirstShown = kSeeded - 99;

// The pixels of a rectangle of the window, row by row, raised first: an
// obscured window has none to read.
std::vector<unsigned long> pixels(unsigned long window, int x, int y, int width, int height) {
    raise(window);
    return test::window_pixels(window, x, y, width, height);
}

// Ctrl goes down in a frame of its own first: a tap of A that came with a
// frame between the two presses would reach the program without Ctrl.
void select_all(unsigned long window) {
    xdotool("keydown ctrl");
    settle(window);
    press_key(window, "a");
    xdotool("keyup ctrl");
    settle(window);
}

void type_quickly(unsigned long window, const std::string& text) { test::type(window, text, 4); }

void screenshot(unsigned long window, const std::string& step) {
    EXPECT_TRUE(test::save_screen_of(window, "text_e2e-" + step));
}

// What the server's state file holds for the channel, as a client of
// `account` sees it.
struct ServerView {
    std::vector<ChatLine> lines;
    ReactionsMap reactions;
};

ServerView read_state(const fs::path& state, std::uint64_t account) {
    ServerView view;
    std::map<std::int64_t, std::map<std::string, std::set<std::uint64_t>>> who;
    std::ifstream in(state);
    std::string text;
    while (std::getline(in, text)) {
        boost::system::error_code ec;
        json::value value = json::parse(text, ec);
        if (ec || !value.is_object()) continue;
        const json::object& o = value.get_object();
        const std::string kind(o.at("kind").as_string());
        auto find = [&](std::int64_t id) {
            return std::find_if(view.lines.begin(), view.lines.end(), [&](const ChatLine& l) { return l.id == id; });
        };
        if (kind == "line" && o.at("room").to_number<std::uint64_t>() == kChannel) {
            ChatLine line;
            line.id = o.at("id").to_number<std::int64_t>();
            line.room = kChannel;
            line.user = o.at("user").to_number<std::uint64_t>();
            line.name = std::string(o.at("name").as_string());
            line.body = std::string(o.at("body").as_string());
            line.time = o.at("time").to_number<std::int64_t>();
            if (!o.at("reply_to").is_null()) line.reply_to = o.at("reply_to").to_number<std::int64_t>();
            view.lines.push_back(std::move(line));
        } else if (kind == "edit" || kind == "delete") {
            auto line = find(o.at("id").to_number<std::int64_t>());
            if (line == view.lines.end()) continue;
            line->revision = o.at("revision").to_number<std::uint64_t>();
            line->deleted = kind == "delete";
            line->body = kind == "edit" ? std::string(o.at("body").as_string()) : std::string();
        } else if (kind == "reaction") {
            auto& users = who[o.at("id").to_number<std::int64_t>()][std::string(o.at("emoji").as_string())];
            if (o.at("active").as_bool())
                users.insert(o.at("user").to_number<std::uint64_t>());
            else
                users.erase(o.at("user").to_number<std::uint64_t>());
        }
    }
    for (auto& [id, emoji] : who)
        for (auto& [text, users] : emoji)
            if (!users.empty()) view.reactions[id].push_back(Reaction{text, users.size(), users.contains(account)});
    return view;
}

// Appends `count` lines of account `user` to the state file, as history.
void seed_history(const fs::path& state, std::uint64_t user, const std::string& name, std::int64_t count) {
    std::ofstream out(state, std::ios::app);
    for (std::int64_t id = 1; id <= count; ++id) {
        json::object o;
        o["kind"] = "line";
        o["id"] = id;
        o["room"] = kChannel;
        o["user"] = user;
        o["name"] = name;
        o["body"] = "Старое сообщение №" + std::to_string(id) + (id % 3 == 0 ? ": строка подлиннее, чтобы она перенеслась на вторую строку в узком окне и показала перенос" : "");
        o["time"] = 1700000000 + id * 60;
        o["reply_to"] = nullptr;
        o["nonce"] = "seed-" + std::to_string(id);
        out << json::serialize(o) << "\n";
    }
}

// Rows of the outbox table of the one store in `config`.
int outbox_rows(const fs::path& config) {
    for (const auto& entry : fs::recursive_directory_iterator(config)) {
        if (entry.path().extension() != ".sqlite3") continue;
        sqlite3* db = nullptr;
        int rows = -1;
        if (sqlite3_open_v2(entry.path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_stmt* statement = nullptr;
            if (sqlite3_prepare_v2(db, "SELECT count(*) FROM outbox", -1, &statement, nullptr) == SQLITE_OK &&
                sqlite3_step(statement) == SQLITE_ROW)
                rows = sqlite3_column_int(statement, 0);
            sqlite3_finalize(statement);
        }
        sqlite3_close(db);
        return rows;
    }
    return -1;
}

// The error of each row of the outbox table of the one store in `config`,
// in row order; none when the store cannot be read.
std::optional<std::vector<std::optional<std::string>>> outbox_errors(const fs::path& config) {
    for (const auto& entry : fs::recursive_directory_iterator(config)) {
        if (entry.path().extension() != ".sqlite3") continue;
        sqlite3* db = nullptr;
        std::optional<std::vector<std::optional<std::string>>> errors;
        if (sqlite3_open_v2(entry.path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_stmt* statement = nullptr;
            if (sqlite3_prepare_v2(db, "SELECT error FROM outbox ORDER BY rowid", -1, &statement, nullptr) == SQLITE_OK) {
                errors.emplace();
                int step = SQLITE_ROW;
                while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
                    const unsigned char* text = sqlite3_column_text(statement, 0);
                    errors->push_back(text ? std::optional<std::string>(reinterpret_cast<const char*>(text)) : std::nullopt);
                }
                if (step != SQLITE_DONE) errors.reset();
            }
            sqlite3_finalize(statement);
        }
        sqlite3_close(db);
        return errors;
    }
    return std::nullopt;
}

// The window as the program lays it out, in the headless harness.
class Mirror : public test::WindowMirror {
public:
    Mirror(std::uint64_t account, const std::string& name) {
        ClientApp& shown = app();
        shown.link.account_id = account;
        shown.sign_in.login_name = name;
        shown.link.connected = true;
        shown.channels_received = true;
        shown.channel_panel.channels = {TextChannel{1, "общий", false}, TextChannel{2, "новости", false}};
        shown.room_selection = RoomSelection::text_channel(kChannel);
        shown.room.loaded_room = kChannel;
    }
    // The lines the server holds from id `first` on, as the program shows them.
    void show(const ServerView& view, std::int64_t first, bool more) {
        ClientApp& shown = app();
        shown.room.loaded_lines.clear();
        for (const ChatLine& line : view.lines)
            if (line.id >= first) shown.room.loaded_lines.push_back(line);
        shown.room.loaded_reactions = view.reactions;
        shown.room.more_history = more;
        ImGui::SetCurrentContext(gui().context());
        ImGui::GetCurrentContext()->OpenPopupStack.resize(0);
    }
    // Four frames a look: the message list and its scroll position settle
    // over the frames after a change.
    void frames(const test::WindowGeometry& size, int count = 4) { WindowMirror::frames(size, count); }
    // The name of a window drawn in the last frame whose name holds `part`.
    std::string window_named(std::string_view part) {
        for (ImGuiWindow* window : gui().context()->Windows)
            if (window->WasActive && std::string_view(window->Name).find(part) != std::string_view::npos)
                return window->Name;
        ADD_FAILURE() << "no window " << part;
        return {};
    }
    std::string messages() { return window_named("/messages_"); }
    ImGuiID in_menu(const char* label) { return GuiHarness::id({std::string_view(window_named("##Popup_")), label}); }
    ImGuiID in_row(std::int64_t id, const char* label) {
        return GuiHarness::id({std::string_view(messages()), 0, static_cast<int>(id), label});
    }
    // Opens the actions menu of line `id` in the program's window and here,
    // and chooses `item` in both.
    void choose_in_row_menu(unsigned long window, const test::WindowGeometry& size, std::int64_t id,
                            const char* item) {
        click_in(window, in_row(id, "...##actions"));
        frames(size, 2);
        click_in(window, in_menu(item));
        frames(size, 3);
    }
};

std::size_t count_lines(const fs::path& state) { return read_state(state, 0).lines.size(); }

// Presence reaches a window on the same ordered stream as every other event
// of the server: once a third account coming online shows in the windows,
// they have drawn all that the server sent them before. It goes offline
// again, as the windows show, so that the next call starts from there.
// `dot` is that account's presence dot; its colours are compared with the
// window's own, which an open dialog dims.
void catch_up(const std::vector<unsigned long>& windows, ImVec2 dot, const ServerSettings& server) {
    auto dot_colour = [&](unsigned long window) {
        const auto pixel = pixels(window, int(dot.x), int(dot.y), 1, 1);
        return pixel.empty() ? 0ul : pixel[0];
    };
    std::vector<unsigned long> offline;
    for (unsigned long window : windows) offline.push_back(dot_colour(window));
    {
        HeadlessSession carol;
        ASSERT_TRUE(carol.sign_in(server, "carol", false));
        for (std::size_t i = 0; i < windows.size(); ++i)
            ASSERT_TRUE(eventually([&] { return dot_colour(windows[i]) != offline[i]; }))
                << "window " << windows[i] << " never showed the account online";
    }
    for (std::size_t i = 0; i < windows.size(); ++i)
        ASSERT_TRUE(eventually([&] { return dot_colour(windows[i]) == offline[i]; }))
            << "window " << windows[i] << " never showed the account offline again: the dot is " << std::hex
            << dot_colour(windows[i]) << ", before it was " << offline[i];
}

TEST(TextChannelOnScreen, TwoAccountsWriteEditDeleteReactAndPageHistory) {
    test::XvfbDisplay display;
    ASSERT_TRUE(display.ok());
    test::TempDir dir;
    const fs::path state = dir.path() / "state.json";
    const std::string port = std::to_string(test::pick_free_port());
    auto server = std::make_unique<test::DevServerProcess>(
        std::vector<std::string>{"--port", port, "--state", state.string()});
    ASSERT_NE(server->port(), 0);
    auto checked = validate_server_address("ws://127.0.0.1:" + port, "");
    ASSERT_TRUE(checked);
    const ServerSettings settings = checked.value();
    std::uint64_t alice = 0, bob = 0, carol = 0;
    {
        // carol only comes and goes, to show when the windows have caught up.
        HeadlessSession a, b, c;
        ASSERT_TRUE(a.sign_in(settings, "alice", true));
        ASSERT_TRUE(b.sign_in(settings, "bob", true));
        ASSERT_TRUE(c.sign_in(settings, "carol", true));
        alice = *a.app.link.account_id;
        bob = *b.app.link.account_id;
        carol = *c.app.link.account_id;
    }
    // 300 lines of history, written while the server is down.
    server.reset();
    seed_history(state, alice, "alice", kSeeded);
    server = std::make_unique<test::DevServerProcess>(
        std::vector<std::string>{"--port", port, "--state", state.string()});
    ASSERT_NE(server->port(), 0);

    ::setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
    ::setenv("QUORIN_SERVER", settings.url.c_str(), 1);
    const std::string feed = "http://127.0.0.1:" + std::to_string(test::pick_free_port()) + "/";
    ::setenv("QUORIN_FEED", feed.c_str(), 1);

    test::RememberedLoginClient a(dir.path(), "alice", settings);
    ASSERT_TRUE(a.wait_for_chat()) << "A never reached the chat window";
    test::RememberedLoginClient b(dir.path(), "bob", settings);
    ASSERT_TRUE(b.wait_for_chat()) << "B never reached the chat window";
    const test::WindowGeometry size = window_geometry(a.window());
    ASSERT_EQ(window_geometry(b.window()).width, size.width);
    screenshot(a.window(), "1-history");

    Mirror mirror_a(alice, "alice");
    mirror_a.show(read_state(state, alice), kFirstShown, true);
    mirror_a.frames(size);
    const ImVec2 composer = mirror_a.centre(GuiHarness::id({std::string_view(mirror_a.window_named("/compose-scroll_")), "##composer"}));
    // The accounts panel lists the accounts by name.
    mirror_a.app().accounts = {Account{alice, "alice"}, Account{bob, "bob"}, Account{carol, "carol"}};
    mirror_a.frames(size);
    const ImVec2 carol_dot =
        mirror_a.centre(GuiHarness::id({std::string_view(GuiHarness::child_name("##members-panel", "##member-list")), 2, "##dot"}));
    auto both_caught_up = [&] { catch_up({a.window(), b.window()}, carol_dot, settings); };

    // 1. A writes 50 messages, each sent with Enter. The program posts one
    // every 150 ms.
    click(a.window(), composer);
    for (int i = 1; i <= 50; ++i) {
        type_quickly(a.window(), "msg " + std::to_string(i));
        press_key(a.window(), "Return");
    }
    ASSERT_TRUE(eventually([&] { return count_lines(state) == kSeeded + 50; }, 60000ms))
        << count_lines(state) << " lines on the server";
    EXPECT_TRUE(eventually([&] { return outbox_rows(a.config()) == 0; }));
    screenshot(a.window(), "2-a-wrote-50");
    both_caught_up();

    // 2. B answers A's last message through its actions menu, and writes a
    // second message it will delete.
    const std::int64_t answered = kSeeded + 50;
    Mirror mirror_b(bob, "bob");
    mirror_b.show(read_state(state, bob), kFirstShown, true);
    mirror_b.frames(size);
    mirror_b.click_in(b.window(), mirror_b.in_row(answered, "...##actions"));
    mirror_b.frames(size, 2);
    screenshot(b.window(), "3-b-actions-menu");
    click(b.window(), mirror_b.centre(mirror_b.in_menu("Ответить")));
    screenshot(b.window(), "4-b-reply-bar");
    type_quickly(b.window(), "answer to fifty");
    press_key(b.window(), "Return");
    type_quickly(b.window(), "oops");
    press_key(b.window(), "Return");
    ASSERT_TRUE(eventually([&] { return count_lines(state) == kSeeded + 52; }, 30000ms));
    ServerView view = read_state(state, bob);
    const std::int64_t answer = kSeeded + 51, oops = kSeeded + 52;
    EXPECT_EQ(view.lines[answer - 1].reply_to, answered);
    EXPECT_EQ(view.lines[answer - 1].user, bob);
    screenshot(b.window(), "5-b-answered");
    both_caught_up();

    // 3. A opens the edit dialog of the answered message; B deletes its
    // second message meanwhile; a third session of A edits the message
    // first, so A's dialog shows the conflict.
    mirror_a.show(read_state(state, alice), kFirstShown, true);
    mirror_a.frames(size);
    mirror_a.choose_in_row_menu(a.window(), size, answered, "Редактировать");
    ASSERT_TRUE(mirror_a.app().room.message_action.has_value());
    const ImVec2 edit_field = mirror_a.centre(GuiHarness::id({"message-dialog", "##edit"}));
    click(a.window(), edit_field);
    select_all(a.window());
    type_quickly(a.window(), "fifty, edited");
    screenshot(a.window(), "6-a-edit-dialog");

    mirror_b.show(read_state(state, bob), kFirstShown, true);
    mirror_b.frames(size);
    // An empty spot of the members panel (the window's colour), which the
    // dialog's backdrop dims.
    const int backdrop_x = size.width - 40, backdrop_y = size.height - 120;
    const unsigned long undimmed = 0x181922;
    mirror_b.choose_in_row_menu(b.window(), size, oops, "Удалить");
    EXPECT_TRUE(eventually([&] { return test::is_dimmed(undimmed, pixels(b.window(), backdrop_x, backdrop_y, 1, 1).at(0)); }))
        << "the delete dialog's backdrop never dimmed the window";
    screenshot(b.window(), "7-b-delete-dialog");
    click(b.window(), mirror_b.centre(GuiHarness::id({"message-dialog", "Удалить###primary"})));
    EXPECT_TRUE(eventually([&] { return read_state(state, bob).lines[oops - 1].deleted; }));
    // The dialog closes in the frame that applies the server's answer, which
    // a loaded machine can draw after the test has seen the stored change: a
    // presence dot taken before that is a dimmed one, never seen again.
    auto undimmed_again = [&](unsigned long window) {
        return eventually([&] { return pixels(window, backdrop_x, backdrop_y, 1, 1).at(0) == undimmed; });
    };
    EXPECT_TRUE(undimmed_again(b.window())) << "the delete dialog never closed";

    {
        HeadlessSession other;
        ASSERT_TRUE(other.sign_in(settings, "alice", false));
        ASSERT_TRUE(send_command(other.app.link, commands::EditMessage{kChannel, answered, 0, "fifty, from elsewhere"}));
        EXPECT_TRUE(other.run_until([&] { return read_state(state, alice).lines[answered - 1].revision == 1; }));
    }
    both_caught_up();
    screenshot(a.window(), "8-a-conflict");
    // The mirror gets the same conflict; its button brings the newer text.
    mirror_a.app().room.message_action->newer = read_state(state, alice).lines[answered - 1];
    mirror_a.frames(size, 2);
    const ImVec2 reload = mirror_a.centre(GuiHarness::id({"message-dialog", "Загрузить актуальную версию"}));
    click(a.window(), reload);
    mirror_a.click(GuiHarness::id({"message-dialog", "Загрузить актуальную версию"}));
    mirror_a.frames(size, 2);
    click(a.window(), mirror_a.centre(GuiHarness::id({"message-dialog", "##edit"})));
    select_all(a.window());
    type_quickly(a.window(), "fifty, edited at last");
    mirror_a.app().room.message_action->edit_text = "fifty, edited at last";
    mirror_a.frames(size, 2);
    click(a.window(), mirror_a.centre(GuiHarness::id({"message-dialog", "Сохранить###primary"})));
    EXPECT_TRUE(eventually([&] {
        ChatLine line = read_state(state, alice).lines[answered - 1];
        return line.revision == 2 && line.body == "fifty, edited at last";
    })) << read_state(state, alice).lines[answered - 1].body;
    EXPECT_TRUE(undimmed_again(a.window())) << "the edit dialog never closed";
    screenshot(a.window(), "9-a-edited");
    both_caught_up();

    // 4. Both react to B's answer: A through the picker, B through A's
    // reaction in the row.
    mirror_a.app().room.message_action.reset();
    mirror_a.show(read_state(state, alice), kFirstShown, true);
    mirror_a.frames(size);
    mirror_a.click_in(a.window(), mirror_a.in_row(answer, "☺+##react"));
    mirror_a.frames(size, 2);
    screenshot(a.window(), "10-a-picker");
    const std::string button = reaction_button_text(0, Reaction{"", 0, false});
    const std::string heart = button.substr(0, button.find(' ')) + "  " + std::string(kReactionKinds[0].label) + "##pick";
    click(a.window(), mirror_a.centre(GuiHarness::id({std::string_view(mirror_a.window_named("##Popup_")), 0, std::string_view(heart)})));
    ASSERT_TRUE(eventually([&] { return read_state(state, alice).reactions.contains(answer); }));
    both_caught_up();
    mirror_b.app().room.message_action.reset();
    mirror_b.show(read_state(state, bob), kFirstShown, true);
    mirror_b.frames(size);
    const std::string row_button = reaction_button_text(0, Reaction{std::string(kReactionKinds[0].emoji), 1, false}) + "##reaction";
    click(b.window(), mirror_b.centre(GuiHarness::id({std::string_view(mirror_b.messages()), 0, static_cast<int>(answer), 0, std::string_view(row_button)})));
    EXPECT_TRUE(eventually([&] {
        ServerView now = read_state(state, bob);
        return now.reactions.contains(answer) && now.reactions[answer].front().count == 2 && now.reactions[answer].front().mine;
    }));
    screenshot(b.window(), "11-b-reacted");

    // 5. B pages up through the history: at the top of the list it asks for
    // older lines; the line that was under the button stays where it was.
    mirror_b.show(read_state(state, bob), kFirstShown, true);
    mirror_b.frames(size);
    ImGui::SetCurrentContext(mirror_b.gui().context());
    ImGuiWindow* list = ImGui::FindWindowByName(mirror_b.messages().c_str());
    ASSERT_TRUE(list);
    const test::Box area{list->Pos.x, list->Pos.y, list->Pos.x + list->Size.x, list->Pos.y + list->Size.y};
    list->ScrollTarget.y = 0;
    list->ScrollTargetCenterRatio.y = 0;
    mirror_b.frames(size);
    const auto older_button = mirror_b.rect(GuiHarness::id({std::string_view(mirror_b.messages()), "Предыдущие сообщения###older"}));
    ASSERT_TRUE(older_button);
    // From the first row on: the gap above it shows the end of the row
    // before once that has come.
    const auto first_row = mirror_b.rect(mirror_b.in_row(kFirstShown, "...##actions"));
    ASSERT_TRUE(first_row);
    const int below = int(first_row->top), width = int(area.width()) - 24;
    const int height = int(area.bottom) - below;
    // The scroll bar's column: the older page makes the list longer, the
    // button's "Загрузка…" does not.
    auto scroll_bar = [&] { return pixels(b.window(), int(area.right) - 7, int(area.top), 1, int(area.height())); };
    const ImVec2 off_the_rows(8, area.centre().y);
    for (int page = 0; page < 2; ++page) {
        point_at(b.window(), area.centre());
        xdotool("click --repeat 240 --delay 3 4");  // rows are 30-point headers and 14 apart: a long way up
        settle(b.window());
        point_at(b.window(), off_the_rows);  // no hover over the rows
        const auto bar_before = scroll_bar();
        const auto kept = pixels(b.window(), int(area.left), below, width, height);
        click(b.window(), older_button->centre());
        point_at(b.window(), off_the_rows);
        if (page == 0) screenshot(b.window(), "12-b-history-top");
        EXPECT_TRUE(eventually([&] { return scroll_bar() != bar_before; })) << "page " << page << " never arrived";
        // The list keeps its place in the frame after the one that took the
        // page; a move of the pointer asks for frames.
        point_at(b.window(), ImVec2(off_the_rows.x + 1, off_the_rows.y));
        const auto now = pixels(b.window(), int(area.left), below, width, height);
        const auto differs = std::mismatch(now.begin(), now.end(), kept.begin(), kept.end()).first - now.begin();
        EXPECT_TRUE(now == kept) << "the reading position moved on page " << page << ", first at ("
                                 << int(area.left) + differs % width << ", " << below + differs / width << ")";
        screenshot(b.window(), "13-b-older-page-" + std::to_string(page + 1));
    }

    // 6. The server stops answering while A sends: the entries stay in A's
    // outbox, shown as being sent; the server then dies (A's window goes
    // back to the sign-in screen with its countdown) and returns, and the
    // outbox empties.
    server->signal(SIGSTOP);
    click(a.window(), composer);
    for (int i = 1; i <= 3; ++i) {
        type_quickly(a.window(), "offline " + std::to_string(i));
        press_key(a.window(), "Return");
    }
    EXPECT_TRUE(eventually([&] { return outbox_rows(a.config()) == 3; })) << outbox_rows(a.config());
    screenshot(a.window(), "14-a-outbox-unanswered");
    server.reset();
    // A second with the server gone: the entries stay. The time passing is
    // what is looked at here, so it is a fixed span.
    std::this_thread::sleep_for(1000ms);
    EXPECT_EQ(outbox_rows(a.config()), 3);
    screenshot(a.window(), "15-a-server-gone");
    server = std::make_unique<test::DevServerProcess>(
        std::vector<std::string>{"--port", port, "--state", state.string()});
    ASSERT_NE(server->port(), 0);
    // Back-off waits of 1, 2, 4, ... s before a reconnect, then a sign-in.
    EXPECT_TRUE(eventually([&] { return outbox_rows(a.config()) == 0; }, 60000ms)) << outbox_rows(a.config());
    EXPECT_EQ(count_lines(state), std::size_t(kSeeded + 55));
    // The sign-in card shows for 3 s before the chat window.
    EXPECT_TRUE(eventually([&] { return window_geometry(a.window()).width > 1000; }, 30000ms));
    screenshot(a.window(), "16-a-outbox-sent");

    // 7. Characters above U+FFFF typed for real, by their keysyms (two emoji,
    // an ideograph and a character no face has), reach the server byte for
    // byte.
    // The composer spans the bottom of the centre column, 55 points above
    // the window's bottom edge, whatever size the window came back at.
    const test::WindowGeometry now_size = window_geometry(a.window());
    click(a.window(), ImVec2(float(now_size.width) / 2, float(now_size.height) - 55));
    ASSERT_TRUE(test::load_keysyms(a.window(), {0x0101F600, 0x0101F98A, 0x01004E2D, 0x0110FFFD}));
    press_key(a.window(), "U1F600 U1F98A U4E2D U10FFFD");
    screenshot(a.window(), "17-a-typed-emoji");
    press_key(a.window(), "Return");
    ASSERT_TRUE(eventually([&] { return count_lines(state) == kSeeded + 56; }, 30000ms));
    const ServerView last = read_state(state, alice);
    ASSERT_FALSE(last.lines.empty());
    EXPECT_EQ(last.lines.back().body, "😀🦊中\U0010FFFD");
    EXPECT_EQ(last.lines.back().user, alice);
}

// ---- Buttons of the rows at each scale ------------------------------------

struct ScaleCase {
    int dpi;
    float scale;        // pixels a point
    int width, height;  // the screen's pixels: the chat window is maximised over it
};

class RowsOnScreen : public ::testing::TestWithParam<ScaleCase> {};

// The records of a short channel history: bob and alice greet each other,
// three lines hold "fox" for a search, the fifth has two reactions (alice's
// own heart among them), and the sixth is what a later state of the server
// has lost.
void seed_rows(const fs::path& state, std::uint64_t alice, std::uint64_t bob) {
    const struct {
        std::uint64_t user;
        const char* body;
    } lines[] = {
        {bob, "Привет, fox! Как дела у лисы?"},
        {alice, "Привет! Всё хорошо: fox спит на солнце, а я пишу длинное сообщение, чтобы оно перенеслось на "
                "следующую строку в окне поиска."},
        {bob, "Сегодня сыграем в четыре в ряд?"},
        {alice, "Да, вечером. Fox ждёт."},
        {bob, "Отлично, тогда в восемь."},
        {bob, "Это сообщение сервер потом потеряет."},
    };
    std::ofstream out(state, std::ios::app);
    std::int64_t id = 0;
    for (const auto& line : lines) {
        ++id;
        json::object o;
        o["kind"] = "line";
        o["id"] = id;
        o["room"] = kChannel;
        o["user"] = line.user;
        o["name"] = line.user == alice ? "alice" : "bob";
        o["body"] = line.body;
        o["time"] = 1700000000 + id * 60;
        o["reply_to"] = nullptr;
        o["nonce"] = "rows-" + std::to_string(id);
        out << json::serialize(o) << "\n";
    }
    for (auto [user, emoji] : {std::pair{alice, "❤"}, std::pair{bob, "❤"}, std::pair{bob, "👍"}}) {
        json::object o{{"kind", "reaction"}, {"id", 5}, {"user", user}, {"emoji", emoji}, {"active", true}};
        out << json::serialize(o) << "\n";
    }
}

// The state file without line `id`: what a server restored from an older
// copy holds.
void drop_line(const fs::path& state, std::int64_t id) {
    std::vector<std::string> kept;
    {
        std::ifstream in(state);
        std::string text;
        while (std::getline(in, text)) {
            boost::system::error_code ec;
            const json::value value = json::parse(text, ec);
            if (!ec && value.is_object() && value.get_object().at("kind") == "line" &&
                value.get_object().at("id").to_number<std::int64_t>() == id)
                continue;
            kept.push_back(text);
        }
    }
    std::ofstream out(state, std::ios::trunc);
    for (const std::string& text : kept) out << text << "\n";
}

// A reactions row, a pending entry overdue and then refused by the server,
// the search results and the narrow window's drawer, on screen at 1.0 and
// 1.5 pixels a point, each saved as a picture. The reaction buttons and
// the entry's "Повторить" and "Отменить" are the theme's buttons, 30 points
// high at either scale, and "Отменить" takes the refused entry out of the
// outbox.
TEST_P(RowsOnScreen, ReactionsPendingEntriesSearchResultsAndTheDrawer) {
    const ScaleCase c = GetParam();
    const std::string name = "rows-" + std::to_string(c.dpi) + "dpi-";
    test::XvfbDisplay display(std::to_string(c.width) + "x" + std::to_string(c.height) + "x24");
    ASSERT_TRUE(display.ok());
    test::set_xft_dpi(c.dpi);
    test::TempDir dir;
    const fs::path state = dir.path() / "state.json";
    const std::string port = std::to_string(test::pick_free_port());
    auto start_server = [&] {
        return std::make_unique<test::DevServerProcess>(
            std::vector<std::string>{"--port", port, "--state", state.string()});
    };
    auto server = start_server();
    ASSERT_NE(server->port(), 0);
    auto checked = validate_server_address("ws://127.0.0.1:" + port, "");
    ASSERT_TRUE(checked);
    const ServerSettings settings = checked.value();
    std::uint64_t alice = 0, bob = 0;
    {
        HeadlessSession a, b;
        ASSERT_TRUE(a.sign_in(settings, "alice", true));
        ASSERT_TRUE(b.sign_in(settings, "bob", true));
        alice = *a.app.link.account_id;
        bob = *b.app.link.account_id;
    }
    server.reset();
    seed_rows(state, alice, bob);
    server = start_server();
    ASSERT_NE(server->port(), 0);

    ::setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
    ::setenv("QUORIN_SERVER", settings.url.c_str(), 1);
    const test::ClosedPort closed_feed;
    const std::string feed = closed_feed.url();
    ::setenv("QUORIN_FEED", feed.c_str(), 1);
    test::RememberedLoginClient a(dir.path(), "alice", settings);
    ASSERT_TRUE(a.wait_for_chat()) << "A never reached the chat window";
    // At 1.5 the sign-in card is wider than 1000 pixels too: the chat
    // window is the maximised one.
    ASSERT_TRUE(eventually([&] {
        const test::WindowGeometry now = window_geometry(a.window());
        return test::is_maximised(a.window()) && now.width == c.width && now.height == c.height;
    }));
    const test::WindowGeometry size = window_geometry(a.window());
    // The mirror lays the window out in points.
    const test::WindowGeometry points{0, 0, int(std::lround(size.width / c.scale)),
                                      int(std::lround(size.height / c.scale)), true};
    auto to_pixels = [&](ImVec2 p) { return ImVec2(p.x * c.scale, p.y * c.scale); };

    Mirror mirror(alice, "alice");
    auto show = [&] {
        mirror.show(read_state(state, alice), 1, false);
        mirror.frames(points);
    };
    auto tap = [&](ImGuiID id) {
        click(a.window(), to_pixels(mirror.centre(id)));
        mirror.click(id);
    };
    auto button = [&](std::string_view label) -> std::optional<test::Box> {
        for (const test::DrawnButton& drawn : mirror.gui().buttons())
            if (drawn.label == label) return drawn.rect;
        return std::nullopt;
    };
    // A button on screen: 3 pixels in from its left edge, at its middle,
    // something other than the central panel's fill.
    const unsigned long panel = 0x13141b;
    auto drawn = [&](const test::Box& box) {
        const int x = int(box.left * c.scale) + 3, middle = int(box.centre().y * c.scale);
        return pixels(a.window(), x, middle, 1, 1) != std::vector<unsigned long>{panel};
    };
    // Its height in pixels: how many in a row of that column, about its
    // middle, differ from the panel's fill.
    auto pixels_high = [&](const test::Box& box) {
        const int x = int(box.left * c.scale) + 3, middle = int(box.centre().y * c.scale);
        const int reach = int(40 * c.scale);
        const auto column = pixels(a.window(), x, middle - reach, 1, 2 * reach);
        if (column.size() != std::size_t(2 * reach)) return -1;
        int top = reach, bottom = reach;
        while (top > 0 && column[std::size_t(top - 1)] != panel) --top;
        while (bottom + 1 < 2 * reach && column[std::size_t(bottom + 1)] != panel) ++bottom;
        return bottom - top + 1;
    };
    // The theme's 30 points; the border's smoothed edge may reach a pixel
    // further out on each side. The compact form is about half as high.
    const float theme_height = std::round(kInteractiveHeight * c.scale), edges = 2.0f;

    // The reactions row under the fifth line: "❤ 2 · моя" selected, "👍 1".
    show();
    const std::string hearts = reaction_button_text(0, Reaction{std::string(kReactionKinds[0].emoji), 2, true});
    const std::string thumbs = reaction_button_text(1, Reaction{std::string(kReactionKinds[1].emoji), 1, false});
    const auto heart = button(hearts), thumb = button(thumbs);
    ASSERT_TRUE(heart && thumb) << mirror.gui().text();
    EXPECT_TRUE(eventually([&] { return drawn(*heart) && drawn(*thumb); })) << "no reactions row";
    screenshot(a.window(), name + "1-reactions-row");
    for (const test::Box& box : {*heart, *thumb}) EXPECT_NEAR(pixels_high(box), theme_height, edges) << box;

    // The server stops answering while A answers the sixth line: the entry
    // is handed over and turns overdue.
    tap(mirror.in_row(6, "...##actions"));
    mirror.frames(points, 2);
    tap(mirror.in_menu("Ответить"));
    server->signal(SIGSTOP);
    press_key(a.window(), "End");
    type_quickly(a.window(), "answer to six");
    press_key(a.window(), "Return");
    ASSERT_TRUE(eventually([&] { return outbox_rows(a.config()) == 1; })) << outbox_rows(a.config());
    OutboxEntry entry{6, std::string(32, 'a'), "answer to six", std::nullopt, kChannel, true};
    mirror.app().store.outbox = {entry};
    mirror.app().store.draft_replies.clear();
    mirror.app().store.in_flight[entry.nonce] = std::chrono::steady_clock::now() - std::chrono::minutes(1);
    show();
    const auto retry = button("Повторить");
    ASSERT_TRUE(retry) << mirror.gui().text();
    EXPECT_FALSE(button("Отменить"));
    // In flight for 20 s, well within the 50 s the session waits for the
    // silent server.
    EXPECT_TRUE(eventually([&] { return drawn(*retry); }, 120000ms)) << "the entry never turned overdue";
    screenshot(a.window(), name + "2-pending-overdue");
    EXPECT_NEAR(pixels_high(*retry), theme_height, edges) << *retry;

    // The server comes back from an older copy without the sixth line: the
    // entry, sent again, is refused, and shows both buttons.
    server.reset();
    drop_line(state, 6);
    server = start_server();
    ASSERT_NE(server->port(), 0);
    std::optional<std::string> refusal;
    ASSERT_TRUE(eventually([&] {
        const auto errors = outbox_errors(a.config());
        if (!errors || errors->size() != 1 || !errors->front()) return false;
        refusal = errors->front();
        return true;
    }, 120000ms)) << "the entry was never refused";
    EXPECT_TRUE(eventually([&] { return window_geometry(a.window()).width == size.width; }));
    entry.error = refusal;
    // The refusal shows in the banner above the list too.
    mirror.app().link.status_text = refusal;
    mirror.app().store.outbox = {entry};
    mirror.app().store.in_flight.clear();
    show();
    const auto again = button("Повторить"), cancel = button("Отменить");
    ASSERT_TRUE(again && cancel) << mirror.gui().text();
    EXPECT_TRUE(eventually([&] { return drawn(*again) && drawn(*cancel); })) << "no buttons on the refused entry";
    screenshot(a.window(), name + "3-pending-refused");
    for (const test::Box& box : {*again, *cancel}) EXPECT_NEAR(pixels_high(box), theme_height, edges) << box;
    click(a.window(), to_pixels(cancel->centre()));
    EXPECT_TRUE(eventually([&] { return outbox_rows(a.config()) == 0; })) << outbox_rows(a.config());
    mirror.app().store.outbox.clear();

    // A search for "fox": its results, newest first.
    show();
    const auto search = button("Поиск");
    ASSERT_TRUE(search);
    click(a.window(), to_pixels(search->centre()));
    mirror.app().search.open = true;
    mirror.app().search.channel = kChannel;
    mirror.frames(points, 2);
    // In the program only: the mirror's field would keep its own empty text.
    const std::string search_window = mirror.window_named("###channel-search");
    click(a.window(), to_pixels(mirror.centre(GuiHarness::id({std::string_view(search_window), "##query"}))));
    type_quickly(a.window(), "fox");
    // The mirror's field has the focus the window gives it on opening, as
    // the program's has: it takes the same text.
    ImGui::SetCurrentContext(mirror.gui().context());
    mirror.gui().type("fox");
    mirror.frames(points, 1);
    std::vector<ChatLine> found;
    for (const ChatLine& line : read_state(state, alice).lines)
        if (lower_full(line.body).find("fox") != std::string::npos) found.insert(found.begin(), line);
    ASSERT_EQ(found.size(), 3u);
    mirror.app().search.phase = search_phase::Results{found};
    mirror.frames(points);
    // Where the first result's author line will stand: it differs once the
    // results have come.
    const auto author = mirror.gui().text_rect(found.front().name + " · ");
    ASSERT_TRUE(author) << mirror.gui().text();
    auto author_pixels = [&] {
        return pixels(a.window(), int(author->left * c.scale), int(author->top * c.scale),
                      int(author->width() * c.scale), int(author->height() * c.scale));
    };
    const auto before = author_pixels();
    press_key(a.window(), "Return");
    EXPECT_TRUE(eventually([&] { return author_pixels() != before; })) << "no search results";
    screenshot(a.window(), name + "4-search-results");

    // The search window closed and the window narrowed below 840 points:
    // the top bar's "Каналы" opens the drawer with the channels page.
    click(a.window(), to_pixels(mirror.centre(GuiHarness::id({std::string_view(search_window), "#CLOSE"}))));
    mirror.app().search.open = false;
    xdotool("key --window " + std::to_string(a.window()) + " F11");
    ASSERT_TRUE(eventually([&] { return !test::is_maximised(a.window()); })) << "F11 did not end the maximised state";
    const test::WindowGeometry narrow{0, 0, 800, 700, true};
    const int narrow_width = int(std::lround(narrow.width * c.scale));
    xdotool("windowsize --sync " + std::to_string(a.window()) + " " + std::to_string(narrow_width) + " " +
            std::to_string(int(std::lround(narrow.height * c.scale))));
    ASSERT_TRUE(eventually([&] { return window_geometry(a.window()).width == narrow_width; }));
    mirror.app().panel_layout.drawer = Drawer::Channels;
    mirror.frames(narrow);
    const auto drawer = mirror.window_rect("Каналы###drawer");
    ASSERT_TRUE(drawer) << mirror.gui().text();
    const ImVec2 title = to_pixels(ImVec2(drawer->left + 60, drawer->top + 4));
    auto title_fill = [&] { return pixels(a.window(), int(title.x), int(title.y), 1, 1); };
    const std::vector<unsigned long> caption{0x3b3247};
    EXPECT_TRUE(eventually([&] { return !title_fill().empty() && title_fill() != caption; }));
    mirror.app().panel_layout.drawer = Drawer::None;
    mirror.frames(narrow);
    click(a.window(), to_pixels(mirror.centre(GuiHarness::id({"##top-bar", 0, "Каналы"}))));
    EXPECT_TRUE(eventually([&] { return title_fill() == caption; })) << "no drawer";
    screenshot(a.window(), name + "5-narrow-drawer");
    ::unsetenv("QUORIN_FEED");
    ::unsetenv("QUORIN_SERVER");
    ::unsetenv("XDG_DATA_HOME");
}

INSTANTIATE_TEST_SUITE_P(Scale, RowsOnScreen,
                         ::testing::Values(ScaleCase{96, 1.0f, 1280, 800}, ScaleCase{144, 1.5f, 1920, 1080}),
                         [](const auto& info) { return std::to_string(info.param.dpi) + "dpi"; });

}  // namespace
}  // namespace quorin
