#include "password_workers.h"

#include <system_error>

#include <boost/asio/post.hpp>
#include <openssl/crypto.h>

namespace devserver {

quorin::Result<std::unique_ptr<PasswordWorkers>> PasswordWorkers::start(
    boost::asio::any_io_executor hub_executor) {
    std::unique_ptr<PasswordWorkers> workers(new PasswordWorkers(std::move(hub_executor)));
    try {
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
        sign_ins_.clear();
        registrations_.clear();
    }
    ready_.notify_all();
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
}

bool PasswordWorkers::submit(Kind kind, std::string password, std::string salt_hex,
                             std::uint32_t iterations, std::function<void(std::string)> done) {
    {
        std::lock_guard lock(mutex_);
        const bool registration = kind == Kind::registration;
        std::size_t& pending = registration ? registrations_pending_ : sign_ins_pending_;
        if (pending >= (registration ? max_registrations_pending : max_sign_ins_pending)) {
            OPENSSL_cleanse(password.data(), password.size());
            return false;
        }
        ++pending;
        (registration ? registrations_ : sign_ins_)
            .push_back(Job{kind, std::move(password), std::move(salt_hex), iterations, std::move(done)});
    }
    ready_.notify_one();
    return true;
}

void PasswordWorkers::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ready_.wait(lock, [&] {
            return stopping_ || !sign_ins_.empty() || (!registrations_.empty() && !registration_running_);
        });
        if (stopping_) return;
        // Sign-ins first: someone who has an account is waiting to chat.
        std::deque<Job>& from = sign_ins_.empty() ? registrations_ : sign_ins_;
        Job job = std::move(from.front());
        from.pop_front();
        const bool registration = job.kind == Kind::registration;
        if (registration) registration_running_ = true;
        lock.unlock();

        std::string hash = hash_password(job.password, job.salt_hex, job.iterations);
        OPENSSL_cleanse(job.password.data(), job.password.size());

        lock.lock();
        // Freed before the answer goes out, so the next auth finds the room.
        if (registration) {
            registration_running_ = false;
            --registrations_pending_;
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
