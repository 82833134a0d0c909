/*
 * Runs posted jobs one at a time on a worker thread; each job returns a step, which is queued
 * under the same mutex, and the wake callback asks the window thread to call apply_finished. The
 * destructor drops waiting jobs and joins after any running job ends.
 */
#include "ui/audio_jobs.h"

#include <utility>

namespace quorin {

// thread_ is declared last, so every other member is built before work() starts.
AudioJobs::AudioJobs(std::function<void()> wake) : wake_(std::move(wake)), thread_([this] { work(); }) {}

AudioJobs::~AudioJobs() {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
        jobs_.clear();
    }
    wanted_.notify_all();
    thread_.join();
}

void AudioJobs::post(Job job) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    wanted_.notify_all();
}

void AudioJobs::apply_finished(ClientApp& app) {
    for (;;) {
        Step step;
        {
            std::lock_guard lock(mutex_);
            if (steps_.empty()) return;
            step = std::move(steps_.front());
            steps_.pop_front();
        }
        if (step) step(app);
    }
}

bool AudioJobs::busy() const {
    std::lock_guard lock(mutex_);
    return running_ || !jobs_.empty() || !steps_.empty();
}

bool AudioJobs::working() const {
    std::lock_guard lock(mutex_);
    return running_ || !jobs_.empty();
}

void AudioJobs::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wanted_.wait(lock, [&] { return closing_ || !jobs_.empty(); });
        if (closing_) return;
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        running_ = true;
        // The lock is released while the job runs, so post and busy never wait on it; running_
        // covers the gap where a job is neither queued nor stepped.
        lock.unlock();
        Step step = job();
        job = nullptr;
        lock.lock();
        running_ = false;
        steps_.push_back(std::move(step));
        lock.unlock();
        if (wake_) wake_();
        lock.lock();
    }
}

}  // namespace quorin
