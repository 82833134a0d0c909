/*
 * Runs a real session thread from a test and watches it from outside. start wraps the thread
 * starter so the new thread first stores its kernel id, and installs an on_exit that sets a shared
 * flag under a mutex. drain moves whatever the EventQueue holds into items, and wait_until repeats
 * that every millisecond until a predicate holds. wait_asleep reads the stored thread's current
 * system call from /proc. The lambdas capture shared_ptrs, so the flag, the id and the repaint
 * counter stay alive for the thread even if the probe goes first.
 */
#include "session_probe.h"

#include <quorin/version.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <thread>

namespace quorin::test {

// Fixed credentials with protocol 2 and the running client version; only register_ varies between
// calls.
commands::Auth test_auth(bool register_) {
    commands::Auth auth;
    auth.protocol = 2;
    auth.client_version = std::string(kClientVersion);
    auth.register_ = register_;
    auth.name = "tester";
    auth.password = "secret";
    return auth;
}

// An event gives its op name. Notices are matched in turn, and anything that is not Disconnected,
// Ended or Restart is taken as an Outage, so std::get throws bad_variant_access for any other
// notice type.
std::string describe(const EventQueueItem& item) {
    if (const auto* event = std::get_if<Event>(&item)) return std::string(event_op(*event));
    const auto& notice = std::get<SessionNotice>(item);
    if (const auto* n = std::get_if<notices::Disconnected>(&notice)) return "Disconnected(" + n->text + ")";
    if (const auto* n = std::get_if<notices::Ended>(&notice)) return "Ended(" + n->text + ")";
    if (const auto* n = std::get_if<notices::Restart>(&notice)) {
        return std::string("Restart(") + (n->register_ ? "register" : "sign in") + ")";
    }
    const auto& o = std::get<notices::Outage>(notice);
    // No kind gives "none", Pause gives "pause" and any other kind gives "update"; kind Pause with
    // started 5 reads "Outage(pause,5)".
    std::string kind = !o.kind ? "none" : *o.kind == OutageKind::Pause ? "pause" : "update";
    return "Outage(" + kind + "," + std::to_string(o.started) + ")";
}

std::string describe(const std::vector<EventQueueItem>& items) {
    std::string out;
    // Joined with single spaces and no leading one: two items read "welcome notice".
    for (const auto& item : items) out += (out.empty() ? "" : " ") + describe(item);
    return out;
}

SessionProbe::~SessionProbe() { handle.release(); }

// Sets only limits and the starter, then goes through the options overload, which adds the
// thread-id wrapper and on_exit.
void SessionProbe::start(const std::string& url, const std::string& pin, commands::Auth auth,
                         SessionLimits limits, ThreadStarter start_thread) {
    SessionOptions options;
    options.limits = limits;
    options.start_thread = std::move(start_thread);
    start(url, pin, std::move(auth), std::move(options));
}

void SessionProbe::start(const std::string& url, const std::string& pin, commands::Auth auth,
                         SessionOptions options) {
    // The thread as spawn_session would start it, first noting its id.
    options.start_thread = [id = thread_id_, start = std::move(options.start_thread)](std::function<void()> body) {
        std::function<void()> noted = [id, body = std::move(body)] {
            id->store(::gettid());
            body();
        };
        if (start)
            start(std::move(noted));
        else
            std::thread(std::move(noted)).detach();
    };
    // Replaces any on_exit the test put in options. done is set under the mutex before notify_all,
    // so wait_exit cannot miss it.
    options.on_exit = [flag = exit_] {
        std::lock_guard lock(flag->mutex);
        flag->done = true;
        flag->cv.notify_all();
    };
    // Each repaint request only bumps the shared counter.
    handle = spawn_session(url, pin, Command(std::move(auth)),
                           RepaintRequest([counter = repaints] { ++*counter; }), options);
}

void SessionProbe::drain() {
    EventQueueItem item;
    while (handle.events.try_receive(item) == QueueReceive::Item) items.push_back(std::move(item));
}

bool SessionProbe::wait_until(const std::function<bool(const std::vector<EventQueueItem>&)>& pred,
                              std::chrono::milliseconds timeout) {
    // The predicate is checked after each drain and before the deadline, so one that already holds
    // returns true even with a zero timeout.
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        drain();
        if (pred(items)) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

bool SessionProbe::wait_exit(std::chrono::milliseconds timeout) {
    std::unique_lock lock(exit_->mutex);
    // The predicate form also covers an exit that happened before the wait and any spurious
    // wakeups.
    return exit_->cv.wait_for(lock, timeout, [&] { return exit_->done; });
}

bool SessionProbe::wait_asleep(std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // The system call a sleeping thread waits in; "running" or -1 while
        // it runs.
        if (const pid_t id = thread_id_->load()) {
            // The file starts with the system call number. "running" fails the extraction and -1
            // parses as -1, and neither of these matches.
            std::ifstream in("/proc/self/task/" + std::to_string(id) + "/syscall");
            long number = -1;
            if (in >> number) {
#ifdef SYS_epoll_wait
                if (number == SYS_epoll_wait) return true;
#endif
                if (number == SYS_epoll_pwait) return true;
            }
        }
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Reads the flag without waiting.
bool SessionProbe::exited() {
    std::lock_guard lock(exit_->mutex);
    return exit_->done;
}

}  // namespace quorin::test
