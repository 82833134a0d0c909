// The StatusNotifierItem tray host against a private dbus-daemon, with the
// watcher and the panel played by the test.
#include "tray/sni_tray_host.h"
#include "tray/tray_icon.h"

#include "platform/window_icon.h"

#include "dbus_fixture.h"
#include "eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace quorin {
namespace {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;

class SniTray : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(bus_.ok()) << "dbus-daemon did not start"; }

    std::shared_ptr<TrayHost> start_host() {
        return start_sni_tray_host([this] { ++wakes_; }, bus_.address());
    }

    // Events gathered until one of type T came.
    template <class T>
    bool wait_event(TrayHost& host, std::vector<TrayEvent>* seen = nullptr, Ms limit = 3000ms) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            for (auto& e : host.take_events()) {
                if (seen) seen->push_back(e);
                if (std::holds_alternative<T>(e)) return true;
            }
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }

    std::vector<TrayPixmap> pictures() { return tray_pixmaps(embedded_window_icon(), tray_icon_sizes()); }

    test::PrivateBus bus_;
    std::atomic<int> wakes_{0};
};

TEST_F(SniTray, WithoutAWatcherThereIsNoIcon) {
    auto host = start_host();
    ASSERT_TRUE(host);
    // The host has its answer to whether a watcher is there: once its thread
    // answers one ping it has sent that question, and the bus's reply comes
    // in before a second ping.
    test::TestPanel panel(bus_.address());
    ASSERT_TRUE(panel.ok());
    std::vector<std::string> others;
    for (auto end = std::chrono::steady_clock::now() + 10s;
         others.size() != 1 && std::chrono::steady_clock::now() < end; others = panel.other_connections())
        std::this_thread::sleep_for(2ms);
    ASSERT_EQ(others.size(), 1u) << "the host is not on the bus";
    ASSERT_TRUE(panel.ping(others[0]));
    ASSERT_TRUE(panel.ping(others[0]));
    EXPECT_FALSE(host->add_icon(pictures(), "Кворин"));
    EXPECT_FALSE(host->set_tooltip("Кворин · Окно входа"));
    EXPECT_TRUE(host->take_events().empty());
}

TEST_F(SniTray, RegistersAndAnswersAPanel) {
    test::TestWatcher watcher(bus_.address());
    ASSERT_TRUE(watcher.ok());
    auto host = start_host();
    ASSERT_TRUE(host);
    ASSERT_TRUE(wait_event<tray_event::HostRestarted>(*host));  // a watcher is there
    // The window is woken after the event is queued, so the event can be
    // seen a moment before the wake.
    EXPECT_TRUE(test::eventually([&] { return wakes_.load() > 0; }, 10000ms, 2ms));
    ASSERT_TRUE(host->add_icon(pictures(), "Кворин"));
    ASSERT_TRUE(watcher.wait_registered(1, 3000ms));
    const std::string service = watcher.registered().front();
    EXPECT_TRUE(service.starts_with("org.kde.StatusNotifierItem-"));

    test::TestPanel panel(bus_.address());
    ASSERT_TRUE(panel.ok());
    EXPECT_EQ(panel.tooltip_title(service), "Кворин");
    std::vector<std::uint8_t> largest;
    EXPECT_EQ(panel.icon_sizes(service, &largest), (std::vector<int>{16, 22, 24, 32, 48, 64}));
    ASSERT_EQ(largest.size(), 64u * 64 * 4);

    ASSERT_TRUE(host->set_tooltip("Кворин · В сети · Лиса"));
    for (int i = 0; i < 200 && panel.tooltip_title(service) != "Кворин · В сети · Лиса"; ++i)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(panel.tooltip_title(service), "Кворин · В сети · Лиса");

    // Left click.
    EXPECT_TRUE(panel.call(service, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate", "ii", 10, 10));
    EXPECT_TRUE(wait_event<tray_event::Activate>(*host));
    // The panel draws the exported menu itself; ContextMenu opens nothing.
    EXPECT_TRUE(panel.call(service, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "ContextMenu", "ii", 1, 1));

    // The menu as a panel reads it before showing it.
    EXPECT_TRUE(panel.call(service, "/MenuBar", "com.canonical.dbusmenu", "AboutToShow", "i", 0));
    host->set_menu_offers_open(true);
    std::vector<std::pair<int, std::string>> open_menu{
        {kTrayOpen, kTrayOpenText}, {1, ""}, {kTrayQuit, kTrayQuitText}};
    for (int i = 0; i < 200 && panel.menu(service) != open_menu; ++i) std::this_thread::sleep_for(5ms);
    std::uint32_t first_revision = 0;
    EXPECT_EQ(panel.menu(service, &first_revision), open_menu);
    host->set_menu_offers_open(false);
    std::vector<std::pair<int, std::string>> hide_menu{
        {kTrayHide, kTrayHideText}, {1, ""}, {kTrayQuit, kTrayQuitText}};
    std::uint32_t second_revision = 0;
    EXPECT_EQ(panel.menu(service, &second_revision), hide_menu);
    EXPECT_GT(second_revision, first_revision);

    // Choosing items; hovering is not a command.
    EXPECT_TRUE(panel.call(service, "/MenuBar", "com.canonical.dbusmenu", "Event", "isvu", kTrayHide, "hovered",
                           "i", 0, 0u));
    EXPECT_TRUE(panel.call(service, "/MenuBar", "com.canonical.dbusmenu", "Event", "isvu", kTrayQuit, "clicked",
                           "i", 0, 0u));
    std::vector<TrayEvent> seen;
    ASSERT_TRUE(wait_event<tray_event::MenuCommand>(*host, &seen));
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(std::get<tray_event::MenuCommand>(seen[0]).command, kTrayQuit);
    EXPECT_FALSE(panel.call(service, "/MenuBar", "com.canonical.dbusmenu", "GetLayout", "iias", 77, -1, 0));
}

TEST_F(SniTray, AWatcherThatAppearsOrRestartsGetsTheIconAgain) {
    auto host = start_host();
    ASSERT_TRUE(host);
    EXPECT_FALSE(host->add_icon(pictures(), "Кворин"));  // none yet: no icon
    auto watcher = std::make_unique<test::TestWatcher>(bus_.address());
    ASSERT_TRUE(watcher->ok());
    ASSERT_TRUE(wait_event<tray_event::HostRestarted>(*host));
    EXPECT_TRUE(host->add_icon(pictures(), "Кворин"));
    ASSERT_TRUE(watcher->wait_registered(1, 3000ms));

    watcher.reset();  // the panel crashed
    ASSERT_TRUE(wait_event<tray_event::HostLost>(*host));
    EXPECT_FALSE(host->set_tooltip("Кворин · Окно входа"));

    auto restarted_at = std::chrono::steady_clock::now();
    watcher = std::make_unique<test::TestWatcher>(bus_.address());
    ASSERT_TRUE(wait_event<tray_event::HostRestarted>(*host));
    EXPECT_TRUE(host->add_icon(pictures(), "Кворин"));  // what the window does on that event
    ASSERT_TRUE(watcher->wait_registered(1, 3000ms));
    // How fast is a figure for tray_bench; here only that it comes back.
    auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - restarted_at);
    RecordProperty("restart_to_registered_us", static_cast<int>(took.count()));
}

TEST_F(SniTray, AWatcherThatNeverAnswersHoldsNothingUp) {
    // Owns the name but never reads its socket.
    sd_bus* stuck = nullptr;
    ASSERT_GE(sd_bus_new(&stuck), 0);
    ASSERT_GE(sd_bus_set_address(stuck, bus_.address().c_str()), 0);
    sd_bus_set_bus_client(stuck, 1);
    ASSERT_GE(sd_bus_start(stuck), 0);
    ASSERT_GE(sd_bus_request_name(stuck, "org.kde.StatusNotifierWatcher", 0), 0);

    auto host = start_host();
    ASSERT_TRUE(wait_event<tray_event::HostRestarted>(*host));
    const auto icon = pictures();
    auto longest = std::chrono::steady_clock::duration::zero();
    for (int i = 0; i < 200; ++i) {
        auto start = std::chrono::steady_clock::now();
        host->add_icon(icon, "Кворин");
        host->set_tooltip("Кворин · Окно входа " + std::to_string(i));
        host->set_menu_offers_open(i % 2 == 0);
        host->take_events();
        longest = std::max(longest, std::chrono::steady_clock::now() - start);
    }
    // A blocking call would wait for the bus's 25 s call timeout. A step
    // takes tens of ms at most, sanitized on a loaded machine (28 ms seen):
    // 10 s is over 300 times that and still far below the timeout. How long
    // a step takes is tray_bench's figure.
    RecordProperty("longest_step_us",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(longest).count()));
    EXPECT_LT(longest, 10s);
    host.reset();  // ends its thread although the call is unanswered
    sd_bus_flush_close_unref(stuck);
}

}  // namespace
}  // namespace quorin
