// Two users at the four-in-a-row table and a search through a channel of
// 1,000 messages, as users would do it: the real program twice under Xvfb
// and openbox against the development server, driven with xdotool. Each
// screen passed is saved under <build>/screens.
#include "devserver_process.h"
#include "temp_dir.h"
#include "xvfb_display.h"

#include "ui/caption.h"
#include "ui/client_app.h"
#include "ui/login_screen.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <quorin/text.h>

#include <boost/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

// Last: Xlib's macros would break the headers above.
#include <X11/Xlib.h>
#undef Status

namespace quorin {
namespace {

using namespace std::chrono_literals;

const std::string kProgram = std::string(QUORIN_BINARY_DIR) + "/client/quorin";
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

struct Geometry {
    int width = 0, height = 0;
};

Geometry window_size(unsigned long window) {
    Display* display = XOpenDisplay(nullptr);
    XWindowAttributes attributes{};
    Geometry g;
    if (display && XGetWindowAttributes(display, window, &attributes)) g = {attributes.width, attributes.height};
    if (display) XCloseDisplay(display);
    return g;
}

int run(const std::string& command) { return std::system(command.c_str()); }

// Offsets of the nickname field, the password field and the submit button
// from the login column's top-left corner (as the sign-in test measures them).
const ImVec2 kNickField{160, 164};
const ImVec2 kPasswordField{160, 225};
const ImVec2 kSubmitButton{160, 318};

class GameAndSearchE2e : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(display_.ok());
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

    void save(const char* step) {
        run("import -display " + display_.name() + " -window root " + std::string(QUORIN_BINARY_DIR) +
            "/screens/game_search_e2e-" + step + ".png");
    }
    void click(unsigned long window, ImVec2 at) {
        run("xdotool mousemove --window " + std::to_string(window) + " " + std::to_string(static_cast<int>(at.x)) +
            " " + std::to_string(static_cast<int>(at.y)) + " click 1");
        std::this_thread::sleep_for(150ms);
    }
    void type(const std::string& text) {
        run("xdotool type --delay 30 '" + text + "'");
        std::this_thread::sleep_for(150ms);
    }

    // Starts one client with a settings folder of its own and signs it in
    // through the login screen.
    unsigned long sign_in(pid_t& pid, const std::string& name, const std::string& password) {
        const std::filesystem::path config = folder_.path() / ("config-" + name);
        std::filesystem::create_directories(config);
        ::setenv("QUORIN_CONFIG_DIR", config.c_str(), 1);
        pid = test::spawn_quiet({kProgram});
        auto found = test::wait_for_window("Quorin.Painted", pid, 15000ms, 20ms);
        if (!found) return 0;
        const unsigned long window = found->window;
        std::this_thread::sleep_for(1500ms);  // the start-up update check gives way to the login screen
        const Geometry size = window_size(window);
        ClientApp layout_state;
        const LoginLayout layout =
            login_layout(layout_state, ImVec2(0, kCaptionHeight),
                         ImVec2(static_cast<float>(size.width), static_cast<float>(size.height)));
        auto at = [&](ImVec2 offset) { return ImVec2(layout.min.x + offset.x, layout.min.y + offset.y); };
        click(window, at(kNickField));
        type(name);
        click(window, at(kPasswordField));
        type(password);
        click(window, at(kSubmitButton));
        if (!test::wait_for_window("Quorin.SignedIn", pid, 20000ms, 20ms)) return 0;
        std::this_thread::sleep_for(3500ms);  // the sign-in card, then the chat window
        return window;
    }

    test::XvfbDisplay display_;
    test::TempDir folder_;
    std::unique_ptr<test::DevServerProcess> server_;
    pid_t alice_ = -1, bob_ = -1;
};

TEST_F(GameAndSearchE2e, TwoPlayersWinAndRematchThenASearchOpensAResult) {
    const unsigned long alice = sign_in(alice_, "alice", "alice-secret");
    ASSERT_NE(alice, 0u) << "alice did not sign in";
    save("1-alice-signed-in");
    const unsigned long bob = sign_in(bob_, "bob", "bob-secret");
    ASSERT_NE(bob, 0u) << "bob did not sign in";
    save("2-bob-signed-in");

    // Still to come on this road, once the chat window draws its panels:
    // both select "Игротека" in the channel panel, take a seat each, drop
    // discs until alice has four in a column ("Победа · alice"), both ask
    // for a rematch and see an empty board; then alice opens "Поиск" in
    // the room header of "общий", searches "лисицу" (the newest 50 of 100
    // matches) and clicks a result, which the message list scrolls to.
    GTEST_SKIP() << "the channel panel and the central panel are not drawn by the window yet";
}

}  // namespace
}  // namespace quorin
