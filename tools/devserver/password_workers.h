// Password hashing on two threads of its own, so that a sign-in or a
// registration never holds up the network thread. Registrations may take
// only one of the two, so a flood of them leaves a thread for sign-ins, and
// only a few may wait at a time: beyond that the hub refuses them as busy.
// The few places are shared by client address: a client holding more of
// them than another gives up its newest waiting one to a newcomer, and the
// client with the fewest is hashed first, so one flooding client cannot
// keep everybody else out.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include <quorin/result.h>

#include "chat_hub.h"

namespace devserver {

// Registrations hashed or waiting at once, over the whole server.
inline constexpr std::size_t max_registrations_pending = 4;
// Sign-ins hashed or waiting at once.
inline constexpr std::size_t max_sign_ins_pending = 64;

class PasswordWorkers final : public PasswordHasher {
public:
    // `hub_executor` runs the `done` callbacks: the hub's thread.
    static quorin::Result<std::unique_ptr<PasswordWorkers>> start(boost::asio::any_io_executor hub_executor);
    // Drops what waits and joins: a hash already started is finished first.
    ~PasswordWorkers() override;

    bool submit(Kind kind, std::string client, std::string password, std::string salt_hex,
                std::uint32_t iterations, Done done) override;

private:
    struct Job {
        Kind kind;
        std::string client;
        std::string password;
        std::string salt_hex;
        std::uint32_t iterations;
        Done done;
    };

    explicit PasswordWorkers(boost::asio::any_io_executor hub_executor)
        : hub_executor_(std::move(hub_executor)) {}
    void work();
    void stop_threads();
    // Puts out the newest waiting registration of the client holding the
    // most places when that is more than `client` would hold with one more;
    // false when there is no such registration. Under the mutex.
    bool make_room_for(const std::string& client);
    // The next registration to hash: the oldest of the client holding the
    // fewest places. Under the mutex, with registrations waiting.
    std::deque<Job>::iterator next_registration();

    boost::asio::any_io_executor hub_executor_;
    std::mutex mutex_;  // guards everything below
    std::condition_variable ready_;
    std::deque<Job> sign_ins_;
    std::deque<Job> registrations_;
    std::size_t sign_ins_pending_ = 0;       // waiting or being hashed
    std::size_t registrations_pending_ = 0;  // waiting or being hashed
    std::map<std::string, std::size_t> registrations_by_client_;  // waiting or being hashed
    bool registration_running_ = false;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace devserver
