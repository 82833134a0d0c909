// Two users at the four-in-a-row table, a search through a channel of
// 1,000 messages and a visit to a voice room, as users would do it: the real
// program twice under Xvfb and openbox against the development server (and a
// private PulseAudio server), driven with xdotool. Click positions come from
// the same frame laid out in the headless harness with the state the program
// shows. Each screen passed is saved under <build>/screens.
#include "app_fixture.h"
#include "devserver_process.h"
#include "gui_harness.h"
#include "login_form_points.h"
#include "pulse_fixture.h"
#include "temp_dir.h"
#include "window_mirror.h"
#include "x11_window.h"
#include "xvfb_display.h"

#include "ui/caption.h"
#include "ui/apply_events.h"
#include "ui/client_app.h"
#include "ui/login_screen.h"
#include "ui/voice_audio.h"
#include "ui/voice_devices.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <quorin/text.h>

#include <boost/json.hpp>

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

// Last: Xlib's macros would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status
#undef None

namespace quorin {
namespace {

using namespace std::chrono_literals;
using test::click;
using test::eventually;
using test::raise;

constexpr int kMessages = 1000;

// The server's account record for `name`, its password kept as the server keeps it.
std::string account_record(std::uint64_t id, const std::string& name, const std::string& password) {
    const unsigned char salt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    unsigned char hash[32];
    PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt, sizeof salt, 1000, EVP_sha256(),
                      sizeof hash, hash);
    boost::json::object o{{"kind", "account"},
                          {"id", id},
                          {"name", name},
                          {"salt", to_hex_lower(salt, sizeof salt)},
                          {"hash", to_hex_lower(hash, sizeof hash)},
                          {"iterations", 1000}};
    return boost::json::serialize(o);
}

std::string line_record(std::int64_t id, std::uint64_t user, const std::string& name, const std::string& body) {
    boost::json::object o{{"kind", "line"}, {"id", id},          {"room", 1},
                          {"user", user},   {"name", name},      {"body", body},
                          {"time", 1700000000 + id * 60},        {"reply_to", nullptr},
                          {"nonce", "seed-" + std::to_string(id)}};
    return boost::json::serialize(o);
}

// Puts every character of `text` that no key gives on a key of its own.
// Otherwise xdotool borrows one spare key for each in turn, and a program
// that reads its key events after the next character has taken that key
// gets the wrong letter.
void map_keys_for(const std::string& text) {
    Display* display = XOpenDisplay(nullptr);
    ASSERT_TRUE(display);
    int low = 0, high = 0;
    XDisplayKeycodes(display, &low, &high);
    int per_key = 0;
    KeySym* map = XGetKeyboardMapping(display, static_cast<KeyCode>(low), high - low + 1, &per_key);
    ASSERT_TRUE(map);
    auto unused = [&](int code) {
        for (int i = 0; i < per_key; ++i)
            if (map[(code - low) * per_key + i] != NoSymbol) return false;
        return true;
    };
    std::set<KeySym> mapped;
    int code = high;
    for (std::size_t pos = 0; pos < text.size();) {
        const char32_t c = next_scalar(text, pos);
        const KeySym symbol = c < 0x100 ? KeySym(c) : KeySym(0x01000000 + c);
        if (XKeysymToKeycode(display, symbol) != 0 || !mapped.insert(symbol).second) continue;
        while (code >= low && !unused(code)) --code;
        ASSERT_GE(code, low) << "no spare key left";
        KeySym both[2] = {symbol, symbol};
        XChangeKeyboardMapping(display, code, 2, both, 1);
        XSync(display, False);
        --code;
    }
    XFree(map);
    XCloseDisplay(display);
}

// The screen's pixels over `window`, raised: `width` of them from (x, y)
// to the right; how many have exactly the colour `rgb`.
int pixels_like(unsigned long window, int x, int y, int width, unsigned long rgb) {
    raise(window);
    const auto strip = test::screen_strip(window, x, y, width);
    return static_cast<int>(std::count(strip.begin(), strip.end(), rgb));
}
unsigned long pixel_at(unsigned long window, ImVec2 at) {
    raise(window);
    const auto strip = test::screen_strip(window, int(at.x), int(at.y), 1);
    return strip.empty() ? 0 : strip[0];
}

const std::string kList = test::GuiHarness::child_name("##channels-panel", "##channel-list");
const std::string kSearchWindow = "Поиск в #общий###channel-search";

class GameAndSearchE2e : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(display_.ok());
        ASSERT_TRUE(pulse_.ok());
        // The microphone test listens to the default sink through its monitor.
        pulse_.offer_monitors_to_programs();
        const std::filesystem::path state = folder_.path() / "server-state.jsonl";
        {
            // Two accounts and a channel of 1,000 messages, one in ten of them with the word searched for.
            std::ofstream out(state);
            out << account_record(1, "alice", "alice-secret") << "\n" << account_record(2, "bob", "bob-secret") << "\n";
            for (int i = 1; i <= kMessages; ++i)
                out << line_record(i, i % 2 ? 1 : 2, i % 2 ? "alice" : "bob",
                                   i % 10 == 0 ? "Сообщение " + std::to_string(i) + " про Лисицу"
                                               : "Сообщение " + std::to_string(i))
                    << "\n";
        }
        server_ = std::make_unique<test::DevServerProcess>(
            std::vector<std::string>{"--port", "0", "--state", state.string()});
        const std::uint16_t port = server_->port();
        ASSERT_NE(port, 0);
        ::setenv("XDG_DATA_HOME", (folder_.path() / "data").c_str(), 1);
        ::setenv("QUORIN_SERVER", ("ws://127.0.0.1:" + std::to_string(port)).c_str(), 1);
        std::filesystem::create_directories(std::string(QUORIN_BINARY_DIR) + "/screens");
    }
    void TearDown() override {
        test::stop_process(alice_);
        test::stop_process(bob_);
        ::unsetenv("QUORIN_SERVER");
    }

    // Once each signed-in window has read what came before and drawn the
    // frames it asked for.
    void save(const char* step) {
        for (unsigned long window : windows_) test::settle(window);
        test::save_screen(std::string("game_search_e2e-") + step);
    }
    void type(unsigned long window, const std::string& text) {
        map_keys_for(text);
        test::type(window, text);
    }

    // Starts one client with a settings folder of its own and signs it in
    // through the login screen.
    unsigned long sign_in(pid_t& pid, const std::string& name, const std::string& password) {
        const std::filesystem::path config = folder_.path() / ("config-" + name);
        std::filesystem::create_directories(config);
        ::setenv("QUORIN_CONFIG_DIR", config.c_str(), 1);
        pid = test::spawn_quiet({test::kClientProgram});
        auto found = test::wait_for_window("Quorin.Painted", pid, 60000ms, 20ms);
        if (!found) return 0;
        const unsigned long window = found->window;
        const test::WindowGeometry size = test::window_geometry(window);
        const auto form =
            test::login_form_points(ImVec2(static_cast<float>(size.width), static_cast<float>(size.height)));
        if (!form) return 0;
        // The start-up update check gives way to the login screen. Its screen
        // has the same fill, so wait for the nickname field itself (idle or
        // under the pointer): a click while the check still shows is lost.
        auto login_shown = [&] {
            const unsigned long field = pixel_at(window, form->nick_edge);
            return pixel_at(window, ImVec2(3, 100)) == 0x161127 && (field == 0x222330 || field == 0x373145);
        };
        if (!eventually(login_shown, 60000ms)) return 0;
        click(window, form->nick);
        type(window, name);
        click(window, form->password);
        type(window, password);
        click(window, form->submit);
        if (!test::wait_for_window("Quorin.SignedIn", pid, 60000ms, 20ms)) return 0;
        // The sign-in card for 3 s, then the chat window, maximised; a window
        // manager busy elsewhere may miss the request.
        auto wide = [&] { return test::window_geometry(window).width > 1000; };
        if (!eventually(wide)) test::xdotool("windowsize --sync " + std::to_string(window) + " 1280 800");
        if (!eventually(wide)) return 0;
        test::forget_raised();
        windows_.push_back(window);
        return window;
    }

    test::XvfbDisplay display_;
    test::PulseServer pulse_;
    test::TempDir folder_;
    std::unique_ptr<test::DevServerProcess> server_;
    pid_t alice_ = -1, bob_ = -1;
    std::vector<unsigned long> windows_;
};

TEST_F(GameAndSearchE2e, TwoPlayersWinAndRematchThenASearchAndAVoiceRoom) {
    const unsigned long alice = sign_in(alice_, "alice", "alice-secret");
    ASSERT_NE(alice, 0u) << "alice did not sign in";
    save("1-alice-signed-in");
    const unsigned long bob = sign_in(bob_, "bob", "bob-secret");
    ASSERT_NE(bob, 0u) << "bob did not sign in";
    save("2-bob-signed-in");

    const test::WindowGeometry size = test::window_geometry(alice);
    ASSERT_EQ(size.width, test::window_geometry(bob).width);
    ASSERT_EQ(size.height, test::window_geometry(bob).height);

    // What both windows show, laid out in the harness.
    test::WindowMirror mirror;
    ClientApp& shown = mirror.app();
    shown.link.account_id = 1;
    shown.sign_in.login_name = "alice";
    shown.link.connected = true;
    shown.channels_received = true;
    shown.channel_panel.channels = {TextChannel{1, "общий", false}, TextChannel{2, "новости", false}};
    shown.members = {Member{1, "alice", std::nullopt, false}, Member{2, "bob", std::nullopt, false}};
    shown.room_selection = RoomSelection::game_room();
    // bob's list has no "Управление каналами": the first account owns the server.
    mirror.frames(size);
    const ImVec2 bob_game_row = mirror.centre(test::GuiHarness::id({std::string_view(kList), "game", "##row"}));
    shown.channel_panel.is_owner = true;
    mirror.frames(size);
    const ImVec2 game_row = mirror.centre(test::GuiHarness::id({std::string_view(kList), "game", "##row"}));
    const test::LaidOutItem* sit_button = mirror.item(test::GuiHarness::id({"##central", "Занять место"}));
    ASSERT_TRUE(sit_button);
    const ImVec2 sit = sit_button->rect.centre();
    // Inside the seat button's left padding, clear of its label: the primary
    // fill while the seat is free, another once its owner sits.
    const ImVec2 seat_button_edge(sit_button->rect.left + 3, sit.y);
    auto seat_button_free = [&](unsigned long window) { return pixel_at(window, seat_button_edge) == 0xbaa8ff; };

    // Both take a seat at the table: alice first, so she has seat 0 and the
    // first move; bob sits once the server has seated her.
    click(alice, game_row);
    ASSERT_TRUE(eventually([&] { return seat_button_free(alice); })) << "no table for alice";
    click(alice, sit);
    test::point_at(alice, game_row);  // no hover over the button
    ASSERT_TRUE(eventually([&] { return !seat_button_free(alice); })) << "alice never got her seat";
    click(bob, bob_game_row);
    ASSERT_TRUE(eventually([&] { return seat_button_free(bob); })) << "no free seat for bob";
    click(bob, sit);
    test::point_at(bob, bob_game_row);
    ASSERT_TRUE(eventually([&] { return !seat_button_free(bob); })) << "bob never got his seat";
    save("3-both-seated");
    raise(alice);
    save("3-both-seated-alice");
    shown.game_state.seats = {1, 2};
    mirror.frames(size);
    // A copy: the harness's items are replaced with every frame.
    const test::LaidOutItem* laid_out = mirror.item(test::GuiHarness::id({"##central", "##board"}));
    ASSERT_TRUE(laid_out);
    const test::Box board = laid_out->rect;
    const float cell = board.width() / 7;
    auto cell_centre = [&](int row, int column) {
        return ImVec2(board.left + (column + 0.5f) * cell, board.top + (row + 0.5f) * cell);
    };
    // alice may drop once her window has both seats taken: the column under
    // the pointer lights up.
    const ImVec2 gap_in_first_column(board.left + 0.5f * cell, board.top + cell);
    const ImVec2 gap_in_fourth_column(board.left + 3.5f * cell, board.top + cell);
    test::point_at(alice, cell_centre(0, 0));
    ASSERT_TRUE(eventually([&] { return pixel_at(alice, gap_in_first_column) != pixel_at(alice, gap_in_fourth_column); }))
        << "alice's turn never came";
    // A disc of seat 1 at the bottom of column 1 once bob has moved.
    click(alice, cell_centre(0, 0));
    ASSERT_TRUE(eventually([&] { return pixel_at(bob, cell_centre(5, 0)) == 0xbaa8ff; }))
        << std::hex << pixel_at(bob, cell_centre(5, 0));
    save("4-bob-sees-the-first-disc");
    for (int move = 1; move < 7; ++move) {
        const bool alice_moves = move % 2 == 0;
        const int column = alice_moves ? 0 : 1;
        const int row = 5 - move / 2;
        click(alice_moves ? alice : bob, cell_centre(0, column));
        ASSERT_TRUE(eventually([&] {
            return pixel_at(alice_moves ? bob : alice, cell_centre(row, column)) ==
                   (alice_moves ? 0xbaa8ffu : 0xffc079u);
        })) << "move " << move;
    }
    save("5-alice-wins");
    // Her window has the game over, with its rematch button, once it shows her last disc.
    EXPECT_TRUE(eventually([&] { return pixel_at(alice, cell_centre(2, 0)) == 0xbaa8ffu; }))
        << std::hex << pixel_at(alice, cell_centre(2, 0));
    save("5-alice-wins-her-view");

    // Both ask for a rematch: the board empties.
    shown.game_state.winner = 0;
    mirror.frames(size);
    const ImVec2 rematch = mirror.centre(test::GuiHarness::id({"##central", "Реванш###rematch"}));
    click(alice, rematch);
    save("6-alice-asked-for-a-rematch");
    click(bob, rematch);
    EXPECT_TRUE(eventually([&] { return pixel_at(alice, cell_centre(5, 0)) == 0x13141bu; }))
        << std::hex << pixel_at(alice, cell_centre(5, 0));
    save("7-rematch-empty-board");

    // alice searches the channel "общий".
    shown.room_selection = RoomSelection::text_channel(1);
    mirror.frames(size);
    click(alice, mirror.centre(test::GuiHarness::id({std::string_view(kList), "text", 0, "##row"})));
    click(alice, mirror.centre(test::GuiHarness::id({"##central", "Поиск"})));
    shown.search.open = true;
    shown.search.channel = 1;
    mirror.frames(size);
    ASSERT_TRUE(mirror.window_rect(kSearchWindow)) << "the mirror has no search window";
    click(alice, mirror.centre(test::GuiHarness::id({std::string_view(kSearchWindow), "##query"})));
    type(alice, "лисицу");
    save("8-search-query");
    test::press_key(alice, "Return");

    // The first result (the newest match): the window stays open and the
    // row is drawn where the mirror has it.
    std::vector<ChatLine> found;
    for (int id = kMessages; found.size() < 50; id -= 10) {
        ChatLine line;
        line.id = id;
        line.room = 1;
        line.user = id % 2 ? 1 : 2;
        line.name = id % 2 ? "alice" : "bob";
        line.body = "Сообщение " + std::to_string(id) + " про Лисицу";
        line.time = 1700000000 + id * 60;
        found.push_back(line);
    }
    // The mirror's field has the focus the window gives it on opening, as
    // the program's had: it takes the same text.
    ImGui::SetCurrentContext(mirror.gui().context());
    mirror.gui().type("лисицу");
    mirror.frames(size, 1);
    shown.search.phase = search_phase::Results{found};
    mirror.frames(size);
    const std::string results = test::GuiHarness::child_name(kSearchWindow, "##results");
    const test::LaidOutItem* first_row = mirror.item(test::GuiHarness::id({std::string_view(results), 0, "##row"}));
    ASSERT_TRUE(first_row);
    const test::Box first = first_row->rect;
    EXPECT_TRUE(eventually([&] {
        return pixels_like(alice, int(first.left), int(first.bottom - 8), int(first.width()),
                           0xefecf5) > 0;
    })) << "no result text where the first row should be";
    save("9-search-results");
    click(alice, first.centre());
    save("10-search-result-opened");
    // The window closes with its title bar's button; the channel list is free again.
    click(alice, mirror.centre(test::GuiHarness::id({std::string_view(kSearchWindow), "#CLOSE"})));

    // alice goes to "Гостиная": choosing the row joins it; she leaves and joins
    // again with "Подключиться".
    shown.search = SearchState{};
    shown.room_selection = RoomSelection::voice_room(0);
    shown.voice.voice_room = 0;
    mirror.frames(size);
    const std::string card = test::GuiHarness::child_name(
        test::GuiHarness::child_name("##central", "voice-room"), "##voice-frame");
    const auto card_rect = mirror.window_rect(card);
    ASSERT_TRUE(card_rect);
    // The waveform's middle line: green inside the room, violet outside.
    const int wave_y = int(card_rect->top + 20 + 28);
    const int wave_x = int(card_rect->left + 20);
    const int wave_w = int(card_rect->width() - 40);
    click(alice, mirror.centre(test::GuiHarness::id({std::string_view(kList), "voice", 0, "##row"})));
    EXPECT_TRUE(eventually([&] { return pixels_like(alice, wave_x, wave_y, wave_w, 0x9be0c5) > 0; }))
        << "alice never showed as in the room";
    save("11-voice-room-joined");
    const ImVec2 leave = mirror.centre(test::GuiHarness::id({std::string_view(card), "Покинуть комнату"}));
    click(alice, leave);
    EXPECT_TRUE(eventually([&] { return pixels_like(alice, wave_x, wave_y, wave_w, 0xbaa8ff) > 0; }))
        << "alice never left the room";
    save("12-voice-room-left");
    shown.voice.voice_room.reset();
    mirror.frames(size);
    click(alice, mirror.centre(test::GuiHarness::id({std::string_view(card), "Подключиться"})));
    EXPECT_TRUE(eventually([&] { return pixels_like(alice, wave_x, wave_y, wave_w, 0x9be0c5) > 0; }))
        << "\"Подключиться\" did not bring alice back";
    save("13-voice-room-rejoined");
    // bob sees her under the room's row.
    raise(bob);
    save("14-bob-sees-alice-in-the-room");

    // alice opens the devices window from the footer.
    shown.voice.voice_room = 0;
    mirror.frames(size);
    const std::string footer = test::GuiHarness::child_name("##channels-panel", "##account-footer");
    const ImVec2 devices = mirror.centre(test::GuiHarness::id({std::string_view(footer), "Устройства"}));
    ASSERT_GT(devices.x, 0.0f) << "no \"Устройства\" in the footer";
    click(alice, devices);
    // The mirror lists the same private sound server's devices and shows the
    // engine's defaults, so its window has the program's contents and size.
    AudioHost& host = process_audio_host();
    shown.voice.audio_panel.devices_window = open_devices_window(host, {});
    shown.voice.audio_engine.emplace();
    if (auto input = host.default_device(Direction::Input))
        shown.voice.audio_engine->capture.emplace().device_name = input->name.value_or(std::string(kSystemDeviceName));
    if (auto output = host.default_device(Direction::Output))
        shown.voice.audio_engine->playback.emplace().device_name = output->name.value_or(std::string(kSystemDeviceName));
    mirror.frames(size);
    const auto window = mirror.window_rect(kDevicesWindowTitle);
    ASSERT_TRUE(window) << "the mirror has no devices window";
    const int left = int(window->left) + 2, width = int(window->width()) - 4;
    // The title bar where the mirror has it, as wide; the window's own
    // background just above its bottom edge and none just below it: the
    // window ends with its contents.
    EXPECT_TRUE(eventually([&] {
        return pixels_like(alice, left, int(window->top) + 4, width, 0x3b3247) > width * 9 / 10 &&
               pixels_like(alice, left, int(window->bottom) - 3, width, 0x181922) > width * 9 / 10 &&
               pixels_like(alice, left, int(window->bottom) + 3, width, 0x181922) < width / 10;
    })) << "the devices window is not where the mirror has it: " << *window;
    save("15-devices-window");

    // She closes it, leaves the room and opens it again: the test buttons
    // come, and the window still ends with its contents.
    click(alice, mirror.centre(test::GuiHarness::id({kDevicesWindowTitle, "#CLOSE"})));
    click(alice, leave);
    EXPECT_TRUE(eventually([&] { return pixels_like(alice, wave_x, wave_y, wave_w, 0xbaa8ff) > 0; }))
        << "alice never left the room";
    shown.voice.audio_panel.devices_window.reset();
    shown.voice.audio_engine.reset();
    shown.voice.voice_room.reset();
    mirror.frames(size);
    click(alice, mirror.centre(test::GuiHarness::id({std::string_view(footer), "Устройства"})));
    shown.voice.audio_panel.devices_window = open_devices_window(host, {});
    mirror.frames(size);
    const auto outside = mirror.window_rect(kDevicesWindowTitle);
    ASSERT_TRUE(outside) << "the mirror has no devices window";
    ASSERT_TRUE(mirror.item(test::GuiHarness::id({kDevicesWindowTitle, "Проверить динамики"})));
    const int outside_left = int(outside->left) + 2, outside_width = int(outside->width()) - 4;
    EXPECT_TRUE(eventually([&] {
        return pixels_like(alice, outside_left, int(outside->top) + 4, outside_width, 0x3b3247) >
                   outside_width * 9 / 10 &&
               pixels_like(alice, outside_left, int(outside->bottom) - 3, outside_width, 0x181922) >
                   outside_width * 9 / 10 &&
               pixels_like(alice, outside_left, int(outside->bottom) + 3, outside_width, 0x181922) <
                   outside_width / 10;
    })) << "the devices window is not where the mirror has it: " << *outside;
    save("16-devices-window-outside");

    // A tone into the default sink reaches the microphone test through its
    // monitor: the level bar fills in the theme's selection colour.
    std::vector<std::int16_t> tone(48000 * 8);
    for (std::size_t i = 0; i < tone.size(); ++i)
        tone[i] = static_cast<std::int16_t>(12000 * std::sin(2 * 3.14159265 * 440.0 * double(i) / 48000.0));
    const pid_t player = pulse_.play_into("main", tone, 48000);
    const test::LaidOutItem* microphone_test =
        mirror.item(test::GuiHarness::id({kDevicesWindowTitle, "Проверить микрофон (5 с)"}));
    ASSERT_TRUE(microphone_test);
    click(alice, microphone_test->rect.centre());
    // The bar is the row under the test buttons.
    const int bar_y = int(microphone_test->rect.bottom) + 8 + 12;
    EXPECT_TRUE(eventually([&] { return pixels_like(alice, outside_left, bar_y, outside_width, 0x534279) > 0; }))
        << "no level bar in the selection colour";
    save("17-microphone-test");
    test::stop_process(player);
}

}  // namespace
}  // namespace quorin
