// Audio work that may wait for the sound server (opening streams, listing
// devices) runs on a thread of its own, so a server that stopped answering
// never holds the window; each finished job hands back a step that the
// window thread applies to the client state.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace quorin {

struct ClientApp;

class AudioJobs {
public:
    using Step = std::function<void(ClientApp&)>;
    using Job = std::function<Step()>;

    // `wake` asks the window thread for a frame; called on the work thread.
    explicit AudioJobs(std::function<void()> wake);
    // Waits for the job that runs (the host bounds its calls); queued jobs
    // are dropped.
    ~AudioJobs();
    AudioJobs(const AudioJobs&) = delete;
    AudioJobs& operator=(const AudioJobs&) = delete;

    void post(Job job);
    // The steps of finished jobs, in the order the jobs were posted.
    void apply_finished(ClientApp& app);
    // A job waits, runs or has a step not yet applied.
    bool busy() const;
    // A job waits or runs.
    bool working() const;

private:
    void work();

    std::function<void()> wake_;
    mutable std::mutex mutex_;
    std::condition_variable wanted_;
    std::deque<Job> jobs_;
    std::deque<Step> steps_;
    bool running_ = false;
    bool closing_ = false;
    std::thread thread_;
};

}  // namespace quorin
