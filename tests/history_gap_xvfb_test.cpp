// Paging back through a long channel and reading down again, in a real
// window on the test display with a session to the development server: the
// reader clicks "Предыдущие сообщения" until the channel's first line, so
// that the bound on the loaded lines drops the newest ones, then scrolls
// down with the mouse wheel past the last line still loaded. Every line
// must pass through the view in order while the dropped ones come back.
// Pictures of the three moments go to <build>/screens.
#include "sanitizer.h"
#include "design/theme.h"
#include "platform/process_start.h"
#include "platform/window.h"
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
#include <string>

namespace quorin {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

constexpr std::uint64_t kChannel = 1;
constexpr std::int64_t kLines = 3'300;
// Frames the whole walk may take: about 700 at its pace, with a wide margin.
constexpr int kFrameLimit = 20'000;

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
    int pages = 0;                 // clicks on the older-history button
    std::int64_t first_loaded = 0; // the first loaded line when paging ended
    bool newer_missing = false;    // newer lines were dropped by then
    std::int64_t next_seen = 1;    // every line below this passed through the view, in order
    std::vector<std::string> skips;
    std::vector<std::string> moved_back;
    std::size_t most_held = 0;     // loaded lines with those fetched below them
    bool filled = false;           // a gap was filled below the loaded lines
    int frames = 0;
};

// The channel's message list filling the window, read by a scripted reader
// whose wheel and clicks go through the toolkit's input queue.
class Reader final : public AppOperations {
public:
    Reader(CreationContext& context, test::HeadlessSession& session, Walk& walk)
        : repaint_(context.repaint), session_(session), walk_(walk) {
        apply_theme(context.gui);
    }

    void update(ImGuiContext*, WindowPort& window) override {
        ClientApp& app = session_.app;
        ++walk_.frames;
        repaint_.request_after(5ms);
        if (walk_.frames == 1) window.set_inner_size({1000, 720});
        run_core_frame(app, session_.ports);
        if (walk_.frames > kFrameLimit || done_ || app.loaded_room != kChannel || app.loaded_lines.empty()) {
            if (walk_.frames > kFrameLimit || done_) window.close();
            return;
        }
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
        ImGui::Begin("##central", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBringToFrontOnFocus);
        Actions actions = message_scroll(app, app.row_heights, kChannel, ImGui::GetContentRegionAvail());
        ImGuiWindow* list = messages_window();
        ImGui::End();
        for (Action& action : actions) apply_action(app, session_.ports, std::move(action));
        walk_.most_held = std::max(walk_.most_held, app.loaded_lines.size() + app.newer_lines.size());
        if (!list) return;
        if (paging_)
            page_back(app, *list);
        else
            read_down(app, *list);
    }

private:
    static ImGuiWindow* messages_window() {
        for (ImGuiWindow* window : ImGui::GetCurrentContext()->Windows)
            if (window->WasActive && std::string_view(window->Name).find("/messages_") != std::string_view::npos)
                return window;
        return nullptr;
    }

    void wheel(const ImGuiWindow& list, float steps) {
        ImGuiIO& io = ImGui::GetIO();
        io.AddMousePosEvent(list.Pos.x + list.Size.x / 2, list.Pos.y + list.Size.y / 2);
        io.AddMouseWheelEvent(0, steps);
    }

    // Up to the top of the list, then a click on the older-history button
    // above the first row, until the channel's first line is loaded.
    void page_back(ClientApp& app, const ImGuiWindow& list) {
        if (app.older_request || app.scroll_target) return;
        if (!app.more_history) {
            walk_.first_loaded = app.loaded_lines.front().id;
            walk_.newer_missing = app.newer_missing;
            test::save_screen("history_gap-1-paged-back");
            paging_ = false;
            return;
        }
        if (click_step_ == 0 && list.Scroll.y > 0) return wheel(list, 20);
        ImGuiIO& io = ImGui::GetIO();
        // The button is the list's first item.
        const ImVec2 button(list.DC.CursorStartPos.x + 40, list.DC.CursorStartPos.y + ImGui::GetFrameHeight() / 2);
        if (click_step_ == 0) io.AddMousePosEvent(button.x, button.y);
        if (click_step_ == 1) io.AddMouseButtonEvent(0, true);
        if (click_step_ == 2) io.AddMouseButtonEvent(0, false);
        if (++click_step_ == 4) {
            click_step_ = 0;
            ++walk_.pages;
        }
    }

    // Three wheel steps a frame, less than the view's height; the rows in
    // sight after each frame are the reader's.
    void read_down(ClientApp& app, const ImGuiWindow& list) {
        const std::vector<ChatLine>& lines = app.loaded_lines;
        if (app.scroll_anchor && app.scroll_last_visible) {
            auto row = lower_bound_by_id(lines, app.scroll_anchor->message_id);
            if (top_ && app.scroll_anchor->message_id < *top_)
                walk_.moved_back.push_back(std::to_string(*top_) + " to " + std::to_string(app.scroll_anchor->message_id));
            top_ = app.scroll_anchor->message_id;
            for (; row != lines.end() && row->id <= *app.scroll_last_visible; ++row) {
                if (row->id > walk_.next_seen)
                    walk_.skips.push_back(std::to_string(walk_.next_seen) + " to " + std::to_string(row->id - 1));
                walk_.next_seen = std::max(walk_.next_seen, row->id + 1);
            }
        }
        const bool filling = app.newest_request || app.newer_request.has_value();
        if (app.newer_request) walk_.filled = true;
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
        if (walk_.next_seen > kLines) {
            done_ = true;
            return;
        }
        wheel(list, -3);
    }

    Repainter repaint_;
    test::HeadlessSession& session_;
    Walk& walk_;
    bool paging_ = true, done_ = false, shot_at_cut_ = false, shot_past_cut_ = false;
    int click_step_ = 0;
    std::optional<std::int64_t> top_;
    std::int64_t cut_ = 0;
};

TEST(HistoryGapOnScreen, ReadingDownAfterPagingBackShowsEveryLine) {
    if (QUORIN_UNDER_ASAN) GTEST_SKIP() << "Mesa, drawn in-process, leaves allocations the leak check reports";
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
        alice = *a.app.account_id;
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
        auto status = run_window("Кворин", main_window_options(), [&](CreationContext& context) {
            return std::make_unique<Reader>(context, session, walk);
        });
        ASSERT_TRUE(status.ok()) << status.error().text;
        EXPECT_EQ(walk.pages, 33) << "32 full pages before the newest, then an empty one";
        EXPECT_EQ(walk.first_loaded, 1);
        EXPECT_TRUE(walk.newer_missing) << "paging back this far drops the newest lines";
        EXPECT_TRUE(walk.filled) << "the dropped lines came back page by page";
        EXPECT_EQ(walk.next_seen, kLines + 1) << "the reading stopped before the end, after " << walk.frames << " frames";
        for (const std::string& skip : walk.skips) ADD_FAILURE() << "lines " << skip << " never showed";
        for (const std::string& move : walk.moved_back) ADD_FAILURE() << "the top row moved back from " << move;
        EXPECT_LE(walk.most_held, kLoadedLinesMax);
    });
}

}  // namespace
}  // namespace quorin
