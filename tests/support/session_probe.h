// The window's side of a session in tests: spawns it, drains its EventQueue
// and knows when its thread has ended.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <sys/types.h>

#include "net/session.h"

namespace quorin::test {

commands::Auth test_auth(bool register_ = false);

// "welcome", "notice", ... for events; "Disconnected(text)" and so on for notices.
std::string describe(const EventQueueItem& item);
std::string describe(const std::vector<EventQueueItem>& items);

template <class T>
const T* notice_at(const std::vector<EventQueueItem>& items, std::size_t i) {
    if (i >= items.size()) return nullptr;
    const auto* notice = std::get_if<SessionNotice>(&items[i]);
    return notice ? std::get_if<T>(notice) : nullptr;
}

template <class T>
std::size_t count_notices(const std::vector<EventQueueItem>& items) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < items.size(); ++i) n += notice_at<T>(items, i) != nullptr;
    return n;
}

class SessionProbe {
public:
    SessionProbe() = default;
    ~SessionProbe();

    void start(const std::string& url, const std::string& pin, commands::Auth auth,
               SessionLimits limits, ThreadStarter start_thread = {});
    // With options of the test's own; their on_exit is the probe's.
    void start(const std::string& url, const std::string& pin, commands::Auth auth, SessionOptions options);

    // Drains the queue into items() until pred holds or the time is up.
    bool wait_until(const std::function<bool(const std::vector<EventQueueItem>&)>& pred,
                    std::chrono::milliseconds timeout);
    // Drains what waits now.
    void drain();
    bool wait_exit(std::chrono::milliseconds timeout);
    bool exited();
    // Waits until the session thread sleeps in its event loop's wait: it has
    // queued all it would queue before waiting (for the server, a timer or
    // a command). A loaded machine only makes this take longer.
    bool wait_asleep(std::chrono::milliseconds timeout);

    SessionHandle handle;
    std::vector<EventQueueItem> items;
    std::shared_ptr<std::atomic<int>> repaints = std::make_shared<std::atomic<int>>(0);

private:
    struct ExitFlag {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
    };
    std::shared_ptr<ExitFlag> exit_ = std::make_shared<ExitFlag>();
    // The session thread's kernel id, once it runs.
    std::shared_ptr<std::atomic<pid_t>> thread_id_ = std::make_shared<std::atomic<pid_t>>(0);
};

}  // namespace quorin::test
