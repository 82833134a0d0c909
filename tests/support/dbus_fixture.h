// A private session bus (dbus-daemon on a socket in a temporary folder) and
// a StatusNotifierWatcher played by the test, which records the items that
// register and calls them the way a panel does.
#pragma once

#include "temp_dir.h"

#include <systemd/sd-bus.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorin::test {

class PrivateBus {
public:
    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    bool ok() const { return daemon_ > 0; }
    // "unix:path=..."
    const std::string& address() const { return address_; }

private:
    TempDir folder_;
    std::string address_;
    pid_t daemon_ = -1;
};

// Owns "org.kde.StatusNotifierWatcher" on the bus while it lives.
class TestWatcher {
public:
    explicit TestWatcher(const std::string& address);
    ~TestWatcher();
    TestWatcher(const TestWatcher&) = delete;
    TestWatcher& operator=(const TestWatcher&) = delete;

    bool ok() const { return owns_name_; }
    // The service names registered so far, oldest first.
    std::vector<std::string> registered();
    // Waits for the `count`th registration.
    bool wait_registered(std::size_t count, std::chrono::milliseconds limit);
    // The sender (unique name) of the last registration.
    std::string last_sender();

private:
    static int on_register(sd_bus_message* call, void* data, sd_bus_error* error);

    sd_bus* bus_ = nullptr;
    bool owns_name_ = false;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::string> services_;
    std::string last_sender_;
};

// A panel's own connection: synchronous calls to an item.
class TestPanel {
public:
    explicit TestPanel(const std::string& address);
    ~TestPanel();
    bool ok() const { return bus_ != nullptr; }
    sd_bus* bus() { return bus_; }
    // Calls `method` with no reply read; false on an error reply.
    bool call(const std::string& service, const char* path, const char* interface, const char* method,
              const char* types, ...);
    // The unique names of the bus's other connections.
    std::vector<std::string> other_connections();
    // A round trip to a connection: answered by its own thread once that
    // thread has read every message that reached it before.
    bool ping(const std::string& connection);
    std::optional<std::string> tooltip_title(const std::string& service);
    // The sizes of IconPixmap and the first pixel (A, R, G, B) of the largest.
    std::vector<int> icon_sizes(const std::string& service, std::vector<std::uint8_t>* largest = nullptr);
    // The menu's items (id, label; "" for the separator) below the root.
    std::vector<std::pair<int, std::string>> menu(const std::string& service, std::uint32_t* revision = nullptr);

private:
    sd_bus* bus_ = nullptr;
};

}  // namespace quorin::test
