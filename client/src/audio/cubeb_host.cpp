#include "audio/cubeb_host.h"

#include "audio/pulse_devices.h"

#include <cubeb/cubeb.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace quorin {

std::string cubeb_error_text(int code) {
    switch (code) {
        case CUBEB_OK: return "нет ошибки";
        case CUBEB_ERROR_INVALID_FORMAT: return "формат потока не поддерживается";
        case CUBEB_ERROR_INVALID_PARAMETER: return "неверные параметры потока";
        case CUBEB_ERROR_NOT_SUPPORTED: return "звуковая система этого не умеет";
        case CUBEB_ERROR_DEVICE_UNAVAILABLE: return "устройство недоступно";
        default: return "ошибка звуковой системы (код " + std::to_string(code) + ")";
    }
}

namespace {

using Steady = std::chrono::steady_clock;

// One thread of ours makes every library call that waits for the sound
// server, so a server that stopped answering costs a caller at most the
// limit: the caller then gets a failure and, while that call is still
// stuck, every later call fails at once instead of queueing behind it.
// Jobs own everything they touch (a caller that gave up may be gone).
class ServerThread {
public:
    explicit ServerThread(std::chrono::milliseconds limit) : shared_(std::make_shared<Shared>()), limit_(limit) {
        std::thread([shared = shared_] { work(*shared); }).detach();
    }
    ~ServerThread() {
        std::lock_guard lock(shared_->mutex);
        shared_->closing = true;
        shared_->wake.notify_all();
    }
    ServerThread(const ServerThread&) = delete;
    ServerThread& operator=(const ServerThread&) = delete;

    // False when the job did not finish within the limit (it still runs).
    bool run(std::function<void()> job) {
        auto ticket = submit(std::move(job));
        return ticket && wait(*ticket);
    }
    // Queues the job in order; none while a job is stuck.
    std::optional<std::uint64_t> submit(std::function<void()> job) {
        std::lock_guard lock(shared_->mutex);
        if (shared_->stalled) return std::nullopt;
        const std::uint64_t ticket = ++shared_->posted;
        shared_->jobs.push_back(std::move(job));
        shared_->wake.notify_all();
        return ticket;
    }
    // False when the submitted job did not finish within the limit.
    bool wait(std::uint64_t ticket) {
        std::unique_lock lock(shared_->mutex);
        if (shared_->done_cv.wait_for(lock, limit_, [&] { return shared_->done >= ticket; })) return true;
        shared_->stalled = true;
        return false;
    }
    // Runs the job some time later; never waits.
    void post(std::function<void()> job) {
        std::lock_guard lock(shared_->mutex);
        ++shared_->posted;
        shared_->jobs.push_back(std::move(job));
        shared_->wake.notify_all();
    }

private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable wake;
        std::condition_variable done_cv;
        std::deque<std::function<void()>> jobs;
        std::uint64_t posted = 0;
        std::uint64_t done = 0;
        bool stalled = false;  // a job outlived its caller's limit and has not ended
        bool closing = false;
    };

    static void work(Shared& shared) {
        std::unique_lock lock(shared.mutex);
        for (;;) {
            shared.wake.wait(lock, [&] { return !shared.jobs.empty() || shared.closing; });
            if (shared.jobs.empty()) return;
            auto job = std::move(shared.jobs.front());
            shared.jobs.pop_front();
            lock.unlock();
            job();
            job = nullptr;
            lock.lock();
            ++shared.done;
            shared.stalled = false;
            shared.done_cv.notify_all();
        }
    }

    std::shared_ptr<Shared> shared_;
    std::chrono::milliseconds limit_;
};

// Objects the library may still use after we gave up on it: kept for the
// life of the process (reachable, so no leak checker counts them).
void leave_to_library(std::shared_ptr<void> object) {
    static std::mutex mutex;
    static auto* kept = new std::vector<std::shared_ptr<void>>;
    std::lock_guard lock(mutex);
    kept->push_back(std::move(object));
}

struct Context {
    cubeb* handle = nullptr;
    // Set by a failed stream or listing: the next call opens a new context.
    std::atomic<bool> failed{false};
    // Set when a call on it ran out of time: the library may still be
    // inside it, so it is never destroyed (a leak rather than a crash).
    std::atomic<bool> abandoned{false};
    ~Context() {
        if (handle && !abandoned.load()) cubeb_destroy(handle);
    }
};

// A sink's loopback ("Monitor of …") is offered as a microphone only when
// the options say so.
bool offered(const PulseDevice& device, const CubebOptions& options) {
    return options.monitor_inputs || !device.monitor;
}

// cubeb's PulseAudio streams take the server's device name as their id;
// another backend's ids are of its own.
bool names_are_ids(cubeb* context) {
    const char* backend = cubeb_get_backend_id(context);
    return backend != nullptr && std::strcmp(backend, "pulse") == 0;
}

// What the library's callbacks and the server thread use of a stream; it
// lives until the server thread has destroyed the library's stream.
struct StreamCore {
    std::shared_ptr<Context> context;
    std::shared_ptr<PulseDevices> pulse;
    std::chrono::milliseconds limit{};
    std::unique_ptr<StreamSink> sink;
    Direction direction = Direction::Input;
    std::size_t channels = 1;
    cubeb_stream* stream = nullptr;
    // The library's id of the device it plays on (set on the server thread
    // after opening); empty: its default route.
    std::string device_key;
    std::uint32_t device_index = 0;  // the server's number for that device
    std::atomic<bool> error_reported{false};
    std::atomic<bool> moved{false};     // set by the server thread's checks
    std::atomic<bool> checking{false};  // a check is queued or running

    static long data_callback(cubeb_stream*, void* user, const void* input, void* output, long frames) {
        auto* self = static_cast<StreamCore*>(user);
        if (frames <= 0) return frames;
        const std::size_t count = static_cast<std::size_t>(frames) * self->channels;
        void* samples = self->direction == Direction::Input ? const_cast<void*>(input) : output;
        if (samples) self->sink->on_data(samples, count);
        return frames;
    }

    static void state_callback(cubeb_stream*, void* user, cubeb_state state) {
        auto* self = static_cast<StreamCore*>(user);
        if (state != CUBEB_STATE_ERROR) return;
        self->context->failed.store(true);
        self->report_error(kStreamStoppedText);
    }

    void report_error(std::string_view text) {
        if (!error_reported.exchange(true)) sink->on_error(text);
    }

    // Server thread.
    int init(cubeb_devid device, const StreamConfig& config) {
        cubeb_stream_params params{};
        params.format = config.format == SampleFormat::I16 ? CUBEB_SAMPLE_S16NE : CUBEB_SAMPLE_FLOAT32NE;
        params.rate = config.sample_rate;
        params.channels = config.channels;
        params.layout = CUBEB_LAYOUT_UNDEFINED;
        // A lost device must end the stream, not move it elsewhere unnoticed.
        params.prefs = device ? CUBEB_STREAM_PREF_DISABLE_DEVICE_SWITCHING : CUBEB_STREAM_PREF_NONE;
        uint32_t latency = 0;
        if (cubeb_get_min_latency(context->handle, &params, &latency) != CUBEB_OK || latency == 0)
            latency = std::max<uint32_t>(config.sample_rate / 100, 1);
        const bool input = direction == Direction::Input;
        int code = cubeb_stream_init(context->handle, &stream, "Quorin", input ? device : nullptr,
                                     input ? &params : nullptr, input ? nullptr : device, input ? nullptr : &params,
                                     latency, data_callback, state_callback, this);
        if (code != CUBEB_OK) stream = nullptr;
        return code;
    }

    // Server thread: false once the stream was moved off its device because
    // the device is gone, or is gone and was made again under its name (a
    // fast replug, a card's profile switch: the index differs). A move while
    // the device is still there is the user's (a mixer moved it): the stream
    // then belongs to its new device.
    bool on_device() {
        cubeb_device* current = nullptr;
        if (cubeb_stream_get_current_device(stream, &current) != CUBEB_OK || current == nullptr) return true;
        const char* name = direction == Direction::Input ? current->input_name : current->output_name;
        std::optional<std::string> moved_to;
        if (name != nullptr && device_key != name) moved_to = name;
        cubeb_stream_device_destroy(stream, current);
        if (!moved_to) return true;
        auto listed = pulse->list(direction, Steady::now() + limit);
        if (!listed) return true;  // asked again at the next check
        const PulseDevice* left = listed->find(device_key);
        if (!left || left->index != device_index) return false;
        // Where it went may be gone again already: the next check looks anew.
        if (const PulseDevice* now_on = listed->find(*moved_to)) {
            device_key = now_on->name;
            device_index = now_on->index;
        }
        return true;
    }
};

// A call on the context ran out of time: the next call opens a new one,
// and this one is never destroyed.
void abandon(const std::shared_ptr<Context>& context) {
    context->failed.store(true);
    if (!context->abandoned.exchange(true)) leave_to_library(context);
}

class CubebStream final : public AudioStream {
public:
    CubebStream(std::shared_ptr<StreamCore> core, std::shared_ptr<ServerThread> server)
        : core_(std::move(core)), server_(std::move(server)), opened_on_device_(!core_->device_key.empty()) {}

    // Stopping waits for the server, so it happens on the server thread;
    // the sink goes with the core once the library's stream is gone.
    ~CubebStream() override {
        server_->post([core = std::move(core_)]() mutable {
            if (!core->stream) return;
            if (core->context->abandoned.load()) {
                // Its callbacks may still come.
                leave_to_library(std::move(core));
                return;
            }
            cubeb_stream_stop(core->stream);
            cubeb_stream_destroy(core->stream);
            core->stream = nullptr;
        });
    }

    Status start() override { return call(cubeb_stream_start); }
    Status pause() override { return call(cubeb_stream_stop); }
    Status start_without_waiting() override {
        call_later(cubeb_stream_start);
        return {};
    }
    Status pause_without_waiting() override {
        call_later(cubeb_stream_stop);
        return {};
    }

    // The latest answer of the server thread; asks it again in passing.
    bool on_its_device() override {
        if (!opened_on_device_) return true;
        if (!core_->checking.exchange(true)) {
            server_->post([core = core_] {
                if (!core->context->abandoned.load() && !core->on_device()) core->moved.store(true);
                core->checking.store(false);
            });
        }
        return !core_->moved.load();
    }

private:
    Status call(int (*operation)(cubeb_stream*)) {
        auto code = std::make_shared<int>(CUBEB_ERROR);
        bool finished = server_->run([core = core_, operation, code] {
            if (!core->context->abandoned.load()) *code = operation(core->stream);
        });
        if (!finished) {
            abandon(core_->context);
            return Error{std::string(kNoAnswerText)};
        }
        if (*code != CUBEB_OK) return Error{cubeb_error_text(*code)};
        return {};
    }

    // Queued in order behind earlier calls; a thread of its own waits out
    // the limit, and a failure ends the stream through its sink.
    void call_later(int (*operation)(cubeb_stream*)) {
        auto ticket = server_->submit([core = core_, operation] {
            if (!core->stream || core->context->abandoned.load()) return;
            if (int code = operation(core->stream); code != CUBEB_OK) core->report_error(cubeb_error_text(code));
        });
        if (!ticket) {
            core_->report_error(kNoAnswerText);
            return;
        }
        std::thread([core = core_, server = server_, ticket = *ticket] {
            if (server->wait(ticket)) return;
            abandon(core->context);
            core->report_error(kNoAnswerText);
        }).detach();
    }

    std::shared_ptr<StreamCore> core_;
    std::shared_ptr<ServerThread> server_;
    bool opened_on_device_;  // not on the library's default route
};

AudioDevice audio_device(const PulseDevice& device, Direction direction) {
    return AudioDevice{direction, device.name, device.description};
}

class CubebHost final : public AudioHost {
public:
    explicit CubebHost(CubebOptions options)
        : options_(options),
          server_(std::make_shared<ServerThread>(options.call_limit)),
          pulse_(std::make_shared<PulseDevices>()) {}

    Result<std::vector<AudioDevice>> enumerate_devices(Direction direction) override {
        auto listed = list(direction);
        if (!listed) return listed.error();
        std::vector<AudioDevice> devices;
        for (const PulseDevice& entry : listed->devices)
            if (offered(entry, options_)) devices.push_back(audio_device(entry, direction));
        return devices;
    }

    std::optional<AudioDevice> default_device(Direction direction) override {
        auto listed = list(direction);
        if (!listed) {
            // A server that does not answer has nothing; without a sound
            // server to ask, the library may still have its default route.
            if (listed.error().text == kNoAnswerText) return std::nullopt;
            return AudioDevice{direction, "", std::nullopt};
        }
        const PulseDevice* preferred = listed->find(listed->default_name);
        // A monitor as the default input means the system has no microphone.
        if (!preferred || !offered(*preferred, options_)) return std::nullopt;
        return audio_device(*preferred, direction);
    }

    Result<StreamConfig> default_config(const AudioDevice& device) override {
        StreamConfig config;
        if (device.key.empty()) {
            auto context = current();
            if (!context) return context.error();
            auto rate = std::make_shared<uint32_t>(0);
            if (!run_on(*context, [context = *context, rate] {
                    if (cubeb_get_preferred_sample_rate(context->handle, rate.get()) != CUBEB_OK) *rate = 0;
                }))
                return Error{std::string(kNoAnswerText)};
            config.format = SampleFormat::F32;
            config.sample_rate = *rate == 0 ? 48000 : *rate;
            config.channels = device.direction == Direction::Input ? 1 : 2;
            return config;
        }
        auto listed = list(device.direction);
        if (!listed) return listed.error();
        const PulseDevice* entry = listed->find(device.key);
        if (!entry || !offered(*entry, options_)) return Error{cubeb_error_text(CUBEB_ERROR_DEVICE_UNAVAILABLE)};
        config.format = entry->format;
        // cubeb opens 1 to 8 channels at 1 to 192 kHz.
        config.channels = std::clamp<uint32_t>(entry->channels, 1, 8);
        config.sample_rate = entry->rate;
        if (config.sample_rate < 1000 || config.sample_rate > 192000)
            return Error{cubeb_error_text(CUBEB_ERROR_INVALID_FORMAT)};
        return config;
    }

    Result<std::unique_ptr<AudioStream>> open_stream(const AudioDevice& device, const StreamConfig& config,
                                                     std::unique_ptr<StreamSink> sink) override {
        if (config.format != SampleFormat::F32 && config.format != SampleFormat::I16)
            return Error{cubeb_error_text(CUBEB_ERROR_INVALID_FORMAT)};
        auto context = current();
        if (!context) return context.error();
        auto core = std::make_shared<StreamCore>();
        core->context = *context;
        core->pulse = pulse_;
        core->limit = options_.call_limit;
        core->sink = std::move(sink);
        core->direction = device.direction;
        core->channels = config.channels;
        core->device_key = device.key;
        auto code = std::make_shared<int>(CUBEB_ERROR);
        auto failure = std::make_shared<std::optional<Error>>();
        const CubebOptions options = options_;
        const auto deadline = listing_deadline();
        const bool finished = run_on(*context, [core, code, failure, config, options, deadline] {
            if (core->device_key.empty()) {
                *code = core->init(nullptr, config);
                return;
            }
            // The device is looked up first: its index tells a later move
            // from the device made again under its name.
            auto listed = core->pulse->list(core->direction, deadline);
            if (!listed) {
                *failure = listed.error();
                return;
            }
            const PulseDevice* entry = listed->find(core->device_key);
            if (!entry || !offered(*entry, options) || !names_are_ids(core->context->handle)) {
                *code = CUBEB_ERROR_DEVICE_UNAVAILABLE;
                return;
            }
            core->device_index = entry->index;
            *code = core->init(core->device_key.c_str(), config);
        });
        if (!finished) return Error{std::string(kNoAnswerText)};
        if (*failure) return **failure;
        if (*code != CUBEB_OK) return Error{cubeb_error_text(*code)};
        return std::unique_ptr<AudioStream>(std::make_unique<CubebStream>(std::move(core), server_));
    }

private:
    // Runs the job on the server thread; on a time-out the context is
    // given up for good.
    bool run_on(const std::shared_ptr<Context>& context, std::function<void()> job) {
        if (server_->run(std::move(job))) return true;
        abandon(context);
        return false;
    }

    // A listing's own time-out falls inside the server thread's limit, so
    // that it, not the wait for it, tells the caller.
    Steady::time_point listing_deadline() const { return Steady::now() + options_.call_limit * 4 / 5; }

    // No cubeb context is needed: the listing has a connection of its own.
    Result<PulseListing> list(Direction direction) {
        auto out = std::make_shared<Result<PulseListing>>(Error{});
        if (!server_->run([pulse = pulse_, out, direction, deadline = listing_deadline()] {
                *out = pulse->list(direction, deadline);
            }))
            return Error{std::string(kNoAnswerText)};
        // A server that went away and came back is found again by a new context.
        if (!*out && out->error().text != kNoAnswerText && context_) context_->failed.store(true);
        return std::move(*out);
    }

    Result<std::shared_ptr<Context>> current() {
        if (context_ && !context_->failed.load()) return context_;
        auto context = std::make_shared<Context>();
        auto code = std::make_shared<int>(CUBEB_ERROR);
        if (!server_->run([context, code] { *code = cubeb_init(&context->handle, "Quorin", nullptr); })) {
            // cubeb_init may still fill in the handle.
            abandon(context);
            context_.reset();
            return Error{std::string(kNoAnswerText)};
        }
        if (*code != CUBEB_OK || context->handle == nullptr) {
            context->handle = nullptr;
            context_.reset();
            return Error{"звуковая система недоступна: " + cubeb_error_text(*code)};
        }
        context_ = std::move(context);
        return context_;
    }

    CubebOptions options_;
    std::shared_ptr<ServerThread> server_;
    std::shared_ptr<PulseDevices> pulse_;  // server thread
    std::shared_ptr<Context> context_;     // window thread
};

}  // namespace

std::unique_ptr<AudioHost> make_cubeb_host(CubebOptions options) { return std::make_unique<CubebHost>(options); }

CubebOptions cubeb_options_from_environment() {
    const char* value = std::getenv("QUORIN_MONITOR_INPUTS");
    return CubebOptions{.monitor_inputs = value != nullptr && std::strcmp(value, "1") == 0};
}

}  // namespace quorin
