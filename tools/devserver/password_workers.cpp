/*
 * Runs password hashing on two worker threads and hands each result back through `done`, posted to
 * the hub's executor. `submit` queues a job under the mutex into the sign-in or registration
 * deque, with per-kind caps that count jobs both waiting and hashing. `work` takes sign-ins first
 * and lets only one registration hash at a time, so the other thread stays free for sign-ins.
 * Registration places are counted per client: `make_room_for` may evict another client's newest
 * waiting job, which is answered with nullopt, and `next_registration` picks the oldest job of the
 * least-loaded client.
 */
#include "password_workers.h"

#include <system_error>

#include <boost/asio/post.hpp>
#include <openssl/crypto.h>

namespace devserver {

quorin::Result<std::unique_ptr<PasswordWorkers>> PasswordWorkers::start(
    boost::asio::any_io_executor hub_executor) {
    std::unique_ptr<PasswordWorkers> workers(new PasswordWorkers(std::move(hub_executor)));
    try {
        // If the second thread fails to start, stop_threads joins the first. Each lambda holds a
        // raw pointer, so the object must outlive its threads, and the destructor's join provides
        // that.
        for (int i = 0; i < 2; ++i) workers->threads_.emplace_back([w = workers.get()] { w->work(); });
    } catch (const std::system_error& e) {
        workers->stop_threads();
        return quorin::Error{std::string("Не удалось запустить потоки паролей: ") + e.what()};
    }
    return workers;
}

PasswordWorkers::~PasswordWorkers() { stop_threads(); }

void PasswordWorkers::stop_threads() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // Queued jobs are dropped without their done being called. A thread that is mid-hash posts
        // its result first and then exits at the stopping_ check.
        sign_ins_.clear();
        registrations_.clear();
    }
    ready_.notify_all();
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
}

bool PasswordWorkers::submit(Kind kind, std::string client, std::string password, std::string salt_hex,
                             std::uint32_t iterations, Done done) {
    {
        std::lock_guard lock(mutex_);
        const bool registration = kind == Kind::registration;
        std::size_t& pending = registration ? registrations_pending_ : sign_ins_pending_;
        // The pending counts include running jobs. With four registrations waiting or hashing, a
        // fifth is refused unless make_room_for evicts one; sign-ins are never evicted.
        const bool full = pending >= (registration ? max_registrations_pending : max_sign_ins_pending);
        if (full && !(registration && make_room_for(client))) {
            // The refused password is wiped before this parameter is destroyed.
            OPENSSL_cleanse(password.data(), password.size());
            return false;
        }
        ++pending;
        if (registration) ++registrations_by_client_[client];
        (registration ? registrations_ : sign_ins_)
            .push_back(Job{kind, std::move(client), std::move(password), std::move(salt_hex), iterations,
                           std::move(done)});
    }
    ready_.notify_one();
    return true;
}

bool PasswordWorkers::make_room_for(const std::string& client) {
    auto held = [&](const std::string& who) {
        auto it = registrations_by_client_.find(who);
        return it == registrations_by_client_.end() ? std::size_t{0} : it->second;
    };
    auto newest = registrations_.end();
    for (auto it = registrations_.begin(); it != registrations_.end(); ++it)
        if (newest == registrations_.end() || held(it->client) >= held(newest->client)) newest = it;
    // If A holds 3 and newcomer B holds 0, then 0+1 < 3 and A's newest job is evicted. If A holds
    // 2 and B holds 1, then 2 >= 2 and the request is refused.
    if (newest == registrations_.end() || held(client) + 1 >= held(newest->client)) return false;
    Job out = std::move(*newest);
    registrations_.erase(newest);
    OPENSSL_cleanse(out.password.data(), out.password.size());
    --registrations_pending_;
    if (--registrations_by_client_[out.client] == 0) registrations_by_client_.erase(out.client);
    // The evicted job's callback gets nullopt on the hub's thread, and the caller's ++pending
    // takes the freed place.
    boost::asio::post(hub_executor_, [done = std::move(out.done)]() mutable { done(std::nullopt); });
    return true;
}

std::deque<PasswordWorkers::Job>::iterator PasswordWorkers::next_registration() {
    auto best = registrations_.begin();
    for (auto it = registrations_.begin(); it != registrations_.end(); ++it)
        if (registrations_by_client_[it->client] < registrations_by_client_[best->client]) best = it;
    return best;
}

void PasswordWorkers::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ready_.wait(lock, [&] {
            return stopping_ || !sign_ins_.empty() || (!registrations_.empty() && !registration_running_);
        });
        if (stopping_) return;
        // Sign-ins first: someone who has an account is waiting to chat.
        const bool registration = sign_ins_.empty();
        std::deque<Job>& from = registration ? registrations_ : sign_ins_;
        auto chosen = registration ? next_registration() : from.begin();
        Job job = std::move(*chosen);
        from.erase(chosen);
        // While this flag is set, the wait predicate keeps the other thread off registrations; it
        // is cleared after hashing.
        if (registration) registration_running_ = true;
        lock.unlock();

        std::string hash = hash_password(job.password, job.salt_hex, job.iterations);
        OPENSSL_cleanse(job.password.data(), job.password.size());

        lock.lock();
        // Freed before the answer goes out, so the next auth finds the room.
        if (registration) {
            registration_running_ = false;
            --registrations_pending_;
            if (--registrations_by_client_[job.client] == 0) registrations_by_client_.erase(job.client);
        } else {
            --sign_ins_pending_;
        }
        lock.unlock();
        // The other thread may wait for this registration to end.
        if (registration) ready_.notify_all();
        boost::asio::post(hub_executor_, [done = std::move(job.done), hash = std::move(hash)]() mutable {
            done(std::move(hash));
        });
        lock.lock();
    }
}

}  // namespace devserver
