// A name lookup for tests that hangs for one name like a resolver whose
// servers do not answer, until the test lets it go (or, should a test fail
// to, until a long time has passed), and answers every other name at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/name_lookup.h"

namespace quorin::test {

inline NameLookupResult loopback_answer(unsigned short port) {
    return NameLookupResult{{}, {boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port)}};
}

// Hangs in every lookup of `host` until release(); every name is answered
// with 127.0.0.1 and `port`. The lookups may outlive the test's objects:
// they hold only the shared state.
class HeldLookup {
public:
    HeldLookup(std::string host, unsigned short port) : state_(std::make_shared<State>()) {
        state_->host = std::move(host);
        state_->port = port;
    }
    ~HeldLookup() {
        release();
        // The hanging lookups end before the test does.
        std::unique_lock lock(state_->mutex);
        state_->changed.wait_for(lock, std::chrono::seconds(60), [&] { return state_->hanging == 0; });
    }
    HeldLookup(const HeldLookup&) = delete;
    HeldLookup& operator=(const HeldLookup&) = delete;

    NameLookup lookup() {
        return [state = state_](const std::string& host, const std::string& port) {
            std::unique_lock lock(state->mutex);
            state->asked.push_back(host + ":" + port);
            if (host == state->host) {
                ++state->hanging;
                ++state->started;
                state->changed.notify_all();
                // Longer than any test waits for an attempt to end.
                state->changed.wait_for(lock, std::chrono::seconds(60), [&] { return state->released; });
                --state->hanging;
                state->changed.notify_all();
            }
            return loopback_answer(state->port);
        };
    }
    void release() {
        std::lock_guard lock(state_->mutex);
        state_->released = true;
        state_->changed.notify_all();
    }
    // Lookups of the held name that have begun and not yet returned.
    int hanging() {
        std::lock_guard lock(state_->mutex);
        return state_->hanging;
    }
    int started() {
        std::lock_guard lock(state_->mutex);
        return state_->started;
    }
    // "host:port" of every lookup, in order.
    std::vector<std::string> asked() {
        std::lock_guard lock(state_->mutex);
        return state_->asked;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::string host;
        unsigned short port = 0;
        bool released = false;
        int hanging = 0;
        int started = 0;
        std::vector<std::string> asked;
    };
    std::shared_ptr<State> state_;
};

}  // namespace quorin::test
