// Paging back through a long channel and reading down again, in a real
// window on the test display with a session to the development server: the
// reader clicks "Предыдущие сообщения" until the channel's first line, so
// that the bound on the loaded lines drops the newest ones, then scrolls
// down with the mouse wheel past the last line still loaded. Every line
// must pass through the view in order while the dropped ones come back.
// The pointer is the real one (xdotool); the rows in sight are the ones the
// list reports after each frame. Pictures of three moments go to
// <build>/screens.
#include "design/theme.h"
#include "platform/process_start.h"
#include "platform/window.h"
#include "platform/window_properties.h"
#include "ui/apply_action.h"
#include "ui/apply_events.h"
#include "ui/client_app.h"
#include "ui/client_state.h"
#include "ui/message_list.h"
#include "ui/server_address.h"

#include "devserver_process.h"
#include "headless_session.h"
#include "nginx_fixture.h"
#include "temp_dir.h"
#include "x11_window.h"
#include "xvfb_display.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>

#include <unistd.h>

namespace quorin {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

constexpr std::uint64_t kChannel = 1;
constexpr std::int64_t kLines = 3'300;

// Appends lines 1..kLines of account `user` to the server's state file.
void seed_history(const fs::path& state, std::uint64_t user) {
    std::ofstream out(state, std::ios::app);
    for (std::int64_t id = 1; id <= kLines; ++id) {
        json::object o;
        o["kind"] = "line";
        o["id"] = id;
        o["room"] = kChannel;
        o["user"] = user;
        o["name"] = "alice";
        o["body"] = "Сообщение №" + std::to_string(id) + (id % 4 == 0 ? ", длинное: оно переносится на вторую строку в окне и делает строки списка разной высоты" : "");
        o["time"] = 1700000000 + id * 60;
        o["reply_to"] = nullptr;
        o["nonce"] = "seed-" + std::to_string(id);
        out << json::serialize(o) << "\n";
    }
}

// What the walk saw.
struct Walk {
    int pages = 0;                 // older pages the window asked for
    std::int64_t first_loaded = 0; // the first loaded line when paging ended
    bool newer_missing = false;    // newer lines were dropped by then
    std::int64_t next_seen = 1;    // every line below this passed through the view, in order
    std::vector<std::string> skips;
    std::vector<std::string> moved_back;
    std::size_t most_held = 0;     // loaded lines with those fetched below them
    bool filled = false;           // a gap was filled below the loaded lines
    int frames = 0;
};

// What the window thread shows the reader's thread after each frame.
struct Shared {
    std::mutex mutex;
    bool drawn = false;          // the list has been drawn with lines
    bool more_history = false;
    bool waiting = false;        // an older page or a scroll target is on its way
    int older_asked = 0;         // older pages asked for so far
    int links = 0;               // sessions that came up, counted from the first
    bool connected = false;      // the button is disabled without a session
    float scroll_y = 0;
    ImVec2 button, list_centre;  // window coordinates
    bool reading = false;        // set by the reader: paging is over
    int recorded = 0;            // frames whose rows were recorded since
    bool done = false;           // every line has shown
    bool closed = false;         // set by the reader: end the window
    Repainter window_repaint;    // how the reader asks the window for a frame
    // What both threads did, in order, printed only when the test fails:
    // the session going down and up, the reader's clicks and what the
    // window made of each press.
    std::vector<std::string> timeline;
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    void note(const std::string& what) {  // with the mutex held
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        timeline.push_back(std::to_string(ms.count()) + " ms: " + what);
    }
};

// The channel's message list filling the window; the rows in sight after
// each frame are recorded while the reader reads down.
class ListWindow final : public AppOperations {
public:
    ListWindow(CreationContext& context, test::HeadlessSession& session, Walk& walk, Shared& shared)
        : session_(session), walk_(walk), shared_(shared) {
        apply_theme(context.gui);
        // The session came up before the window: what it asks for (a page
        // that arrived, the list's own scrolling) goes on to the window, as
        // in the client, so frames come only when the program asks for them.
        session_.ports.repaint.set_request_observer(
            [window = context.repaint](Clock::time_point when) { window.request_at(when); });
        std::lock_guard lock(shared_.mutex);
        shared_.window_repaint = context.repaint;
    }
    ~ListWindow() override { session_.ports.repaint.set_request_observer(nullptr); }

    void update(ImGuiContext*, WindowPort& window) override {
        ClientApp& app = session_.app;
        ++walk_.frames;
        if (walk_.frames == 1) {
            window.set_inner_size({1000, 720});
            window.set_property(kPaintedProperty);
        }
        run_core_frame(app, session_.ports);
        bool reading = false;
        {
            std::lock_guard lock(shared_.mutex);
            if (shared_.closed) return window.close();
            reading = shared_.reading;
        }
        if (app.room.loaded_room != kChannel || app.room.loaded_lines.empty()) return;
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
        ImGui::Begin("##central", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBringToFrontOnFocus);
        Actions actions =
            message_scroll(app, row_heights_, kChannel, ImGui::GetContentRegionAvail(), session_.ports.repaint);
        ImGuiWindow* list = messages_window();
        ImGui::End();
        for (Action& action : actions) apply_action(app, session_.ports, std::move(action));
        const bool asking = app.room.older_request.has_value();
        if (asking && !was_asking_ && !reading) ++walk_.pages;
        was_asking_ = asking;
        walk_.most_held = std::max(walk_.most_held, app.room.loaded_lines.size() + app.room.newer_lines.size());
        if (!list) return;
        if (reading) record_rows(app);
        std::lock_guard lock(shared_.mutex);
        shared_.drawn = true;
        shared_.more_history = app.room.more_history;
        shared_.waiting = app.room.older_request || app.room.scroll_target;
        shared_.older_asked = walk_.pages;
        if (app.link.connected && !shared_.connected) ++shared_.links;
        if (app.link.connected != shared_.connected)
            shared_.note(std::string("frame ") + std::to_string(walk_.frames) + ": session " +
                         (app.link.connected ? "up" : "down") + ", status \"" + app.link.status_text.value_or("") + "\"");
        shared_.connected = app.link.connected;
        if (const ImGuiIO& io = ImGui::GetIO(); io.MouseClicked[0] || io.MouseReleased[0])
            shared_.note(std::string("frame ") + std::to_string(walk_.frames) + ": " +
                         (io.MouseClicked[0] ? "press" : "release") + " at " + std::to_string(int(io.MousePos.x)) + "," +
                         std::to_string(int(io.MousePos.y)) + ", scroll " + std::to_string(list->Scroll.y) +
                         ", first line " + std::to_string(app.room.loaded_lines.front().id) + ", asking " +
                         std::to_string(asking) + ", asked " + std::to_string(walk_.pages) + ", active id " +
                         std::to_string(ImGui::GetActiveID()) + ", hovered " +
                         (GImGui->HoveredWindow ? GImGui->HoveredWindow->Name : "none"));
        shared_.scroll_y = list->Scroll.y;
        // The button is the list's first item.
        shared_.button = ImVec2(list->DC.CursorStartPos.x + 40, list->DC.CursorStartPos.y + ImGui::GetFrameHeight() / 2);
        shared_.list_centre = ImVec2(list->Pos.x + list->Size.x / 2, list->Pos.y + list->Size.y / 2);
        if (reading) ++shared_.recorded;
        if (reading && !shared_.done && walk_.next_seen > kLines) shared_.done = true;
        if (!reading) {
            walk_.first_loaded = app.room.loaded_lines.front().id;
            walk_.newer_missing = app.room.newer_missing;
        }
    }

private:
    static ImGuiWindow* messages_window() {
        for (ImGuiWindow* window : ImGui::GetCurrentContext()->Windows)
            if (window->WasActive && std::string_view(window->Name).find("/messages_") != std::string_view::npos)
                return window;
        return nullptr;
    }

    void record_rows(const ClientApp& app) {
        const std::vector<ChatLine>& lines = app.room.loaded_lines;
        if (app.room.scroll_anchor && app.room.scroll_last_visible) {
            auto row = lower_bound_by_id(lines, app.room.scroll_anchor->message_id);
            if (top_ && app.room.scroll_anchor->message_id < *top_)
                walk_.moved_back.push_back(std::to_string(*top_) + " to " + std::to_string(app.room.scroll_anchor->message_id));
            top_ = app.room.scroll_anchor->message_id;
            for (; row != lines.end() && row->id <= *app.room.scroll_last_visible; ++row) {
                if (row->id > walk_.next_seen)
                    walk_.skips.push_back(std::to_string(walk_.next_seen) + " to " + std::to_string(row->id - 1));
                walk_.next_seen = std::max(walk_.next_seen, row->id + 1);
            }
        }
        const bool filling = app.room.newest_request || app.room.newer_request.has_value();
        if (app.room.newer_request) walk_.filled = true;
        if (filling && !shot_at_cut_) {
            shot_at_cut_ = true;
            cut_ = lines.back().id;
            test::save_screen("history_gap-2-filling-at-the-cut");
        }
        // The rows around the last line that was loaded before the fill.
        if (shot_at_cut_ && !shot_past_cut_ && !filling && top_ && *top_ >= cut_ - 8) {
            shot_past_cut_ = true;
            test::save_screen("history_gap-3-past-the-cut");
        }
    }

    test::HeadlessSession& session_;
    Walk& walk_;
    Shared& shared_;
    RowHeights row_heights_;  // the message list's
    bool shot_at_cut_ = false, shot_past_cut_ = false;
    bool was_asking_ = false;
    std::optional<std::int64_t> top_;
    std::int64_t cut_ = 0;
};

// The reader, on a thread of its own with the real pointer: up the list
// and a click on "Предыдущие сообщения" until the channel's first line,
// then three wheel steps down at a time (less than the view's height)
// until every line has shown.
void read(Shared& shared) {
    auto close = [&] {
        std::lock_guard lock(shared.mutex);
        shared.closed = true;
        shared.window_repaint.request();
    };
    auto snapshot = [&] {
        std::lock_guard lock(shared.mutex);
        return std::tuple(shared.drawn, shared.more_history, shared.waiting, shared.scroll_y, shared.button,
                          shared.list_centre, shared.done, shared.older_asked);
    };
    auto link = [&] {
        std::lock_guard lock(shared.mutex);
        return std::pair(shared.connected, shared.links);
    };
    const auto found = test::wait_for_window(kPaintedProperty, ::getpid(), 60000ms, 10ms);
    if (!found) {
        ADD_FAILURE() << "the window never showed";
        return close();
    }
    const unsigned long window = found->window;
    if (!test::eventually([&] { return std::get<0>(snapshot()); }, 60000ms)) {
        ADD_FAILURE() << "the channel's lines never showed";
        return close();
    }
    test::raise(window);
    test::point_at(window, std::get<5>(snapshot()));
    for (int step = 0; step < 2'000; ++step) {
        if (!test::eventually([&] { return !std::get<2>(snapshot()); }, 60000ms)) {
            ADD_FAILURE() << "an older page never came";
            return close();
        }
        const auto [drawn, more, waiting, scroll_y, button, centre, done, asked_so_far] = snapshot();
        if (!more) break;
        if (scroll_y > 0) {
            test::point_at(window, centre);
            test::xdotool("click --repeat 60 --delay 1 4");
            test::settle(window);
            continue;
        }
        // Until the window has taken the click: a snapshot from a frame
        // before it still shows the button enabled, and a second click
        // there would land on it while it waits.
        // A session lost on a loaded machine disables the button, so a click
        // then is lost by design: it is made again once the session is back.
        const int asked = asked_so_far;
        const std::pair<bool, int> before = link();  // connected, links so far
        if (!before.first) {
            if (!test::eventually([&] { return link().first; }, 60000ms)) {
                ADD_FAILURE() << "the session never came back";
                return close();
            }
            continue;
        }
        {
            std::lock_guard lock(shared.mutex);
            shared.note("click at " + std::to_string(int(button.x)) + "," + std::to_string(int(button.y)) + " after " +
                        std::to_string(asked) + " pages");
        }
        test::click(window, button);
        test::point_at(window, centre);
        if (!test::eventually([&] {
                const auto now = link();
                return std::get<7>(snapshot()) > asked || !now.first || now.second != before.second;
            }, 60000ms)) {
            ADD_FAILURE() << "a click on the button asked for no older page";
            return close();
        }
    }
    // Back at the top, where the button was: a loaded machine can leave
    // some of the wheel's turns for later frames, so until the list is there.
    for (int turn = 0; turn < 50 && std::get<3>(snapshot()) > 0.0f; ++turn) {
        test::xdotool("click --repeat 10 --delay 1 4");
        test::settle(window);
    }
    test::save_screen("history_gap-1-paged-back");
    {
        std::lock_guard lock(shared.mutex);
        shared.reading = true;
        shared.window_repaint.request();
    }
    // The rows on top recorded before the first turn down: a settled
    // display does not mean the window has drawn a frame since.
    if (!test::eventually([&] {
            std::lock_guard lock(shared.mutex);
            return shared.recorded > 0;
        }, 60000ms)) {
        ADD_FAILURE() << "no frame was recorded at the top";
        return close();
    }
    for (int step = 0; step < 5'000 && !std::get<6>(snapshot()); ++step) {
        test::xdotool("click --repeat 3 --delay 2 5");
        test::settle(window);
    }
    close();
}

TEST(HistoryGapOnScreen, ReadingDownAfterPagingBackShowsEveryLine) {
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
    std::uint64_t alice = 0;
    {
        test::HeadlessSession a;
        ASSERT_TRUE(a.sign_in(settings, "alice", true));
        alice = *a.app.link.account_id;
    }
    server.reset();
    seed_history(state, alice);
    server = std::make_unique<test::DevServerProcess>(
        std::vector<std::string>{"--port", port, "--state", state.string()});
    ASSERT_NE(server->port(), 0);
    ::setenv("QUORIN_CONFIG_DIR", (dir.path() / "config").c_str(), 1);

    test::in_child_process([&] {
        test::HeadlessSession session;
        ASSERT_TRUE(session.sign_in(settings, "alice", false));
        Walk walk;
        Shared shared;
        std::thread reader([&] { read(shared); });
        auto status = run_window("Кворин", main_window_options(), [&](CreationContext& context) {
            return std::make_unique<ListWindow>(context, session, walk, shared);
        });
        {
            std::lock_guard lock(shared.mutex);
            shared.closed = true;
        }
        reader.join();
        ASSERT_TRUE(status.ok()) << status.error().text;
        EXPECT_EQ(walk.pages, 33) << "32 full pages before the newest, then an empty one";
        EXPECT_EQ(walk.first_loaded, 1);
        EXPECT_TRUE(walk.newer_missing) << "paging back this far drops the newest lines";
        EXPECT_TRUE(walk.filled) << "the dropped lines came back page by page";
        EXPECT_EQ(walk.next_seen, kLines + 1) << "the reading stopped before the end, after " << walk.frames << " frames";
        for (const std::string& skip : walk.skips) ADD_FAILURE() << "lines " << skip << " never showed";
        for (const std::string& move : walk.moved_back) ADD_FAILURE() << "the top row moved back from " << move;
        EXPECT_LE(walk.most_held, kLoadedLinesMax);
        if (::testing::Test::HasFailure())
            for (const std::string& line : shared.timeline) std::cout << line << "\n";
    });
}

}  // namespace
}  // namespace quorin
