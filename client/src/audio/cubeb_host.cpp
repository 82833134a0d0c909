#include "audio/cubeb_host.h"

#include <quorin/text.h>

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
#include <span>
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

constexpr std::string_view kNoAnswerText = "звуковая система не отвечает";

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

cubeb_device_type device_type(Direction direction) {
    return direction == Direction::Input ? CUBEB_DEVICE_TYPE_INPUT : CUBEB_DEVICE_TYPE_OUTPUT;
}

// One listing, released with the object. Server thread only.
class Collection {
public:
    Collection(cubeb* context, Direction direction) : context_(context) {
        code_ = cubeb_enumerate_devices(context, device_type(direction), &collection_);
    }
    ~Collection() {
        if (code_ == CUBEB_OK) cubeb_device_collection_destroy(context_, &collection_);
    }
    Collection(const Collection&) = delete;
    Collection& operator=(const Collection&) = delete;

    int code() const { return code_; }
    std::span<const cubeb_device_info> devices() const {
        if (code_ != CUBEB_OK || collection_.device == nullptr) return {};
        return {collection_.device, collection_.count};
    }
    const cubeb_device_info* find(const std::string& key) const {
        for (const cubeb_device_info& info : devices())
            if (info.device_id && key == info.device_id) return &info;
        return nullptr;
    }

private:
    cubeb* context_;
    cubeb_device_collection collection_{};
    int code_ = CUBEB_ERROR;
};

AudioDevice device_of(const cubeb_device_info& info, Direction direction) {
    AudioDevice device;
    device.direction = direction;
    device.key = info.device_id;
    // A name that is not UTF-8 cannot be shown, saved or matched.
    if (info.friendly_name && is_valid_utf8(info.friendly_name)) device.name = info.friendly_name;
    return device;
}

// PulseAudio (and PipeWire's server for it) names a sink's loopback source
// "<sink>.monitor"; cubeb does not pass on which source is one.
bool is_monitor(const cubeb_device_info& info, Direction direction) {
    if (direction != Direction::Input || info.device_id == nullptr) return false;
    const std::string_view key = info.device_id;
    constexpr std::string_view suffix = ".monitor";
    return key.size() > suffix.size() && key.substr(key.size() - suffix.size()) == suffix;
}

bool offered(const cubeb_device_info& info, Direction direction, const CubebOptions& options) {
    return info.device_id && (options.monitor_inputs || !is_monitor(info, direction));
}

SampleFormat sample_format(cubeb_device_fmt format) {
    switch (format) {
        case CUBEB_DEVICE_FMT_F32NE: return SampleFormat::F32;
        case CUBEB_DEVICE_FMT_S16NE: return SampleFormat::I16;
        default: return SampleFormat::Other;
    }
}

// What the library's callbacks and the server thread use of a stream; it
// lives until the server thread has destroyed the library's stream.
struct StreamCore {
    std::shared_ptr<Context> context;
    std::unique_ptr<StreamSink> sink;
    Direction direction = Direction::Input;
    std::size_t channels = 1;
    cubeb_stream* stream = nullptr;
    // The library's id of the device it plays on (set on the server thread
    // after opening); empty: its default route.
    std::string device_key;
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
    // the device is gone. A move while the device is still listed is the
    // user's (a mixer moved it): the stream then belongs to its new device.
    bool on_device() {
        cubeb_device* current = nullptr;
        if (cubeb_stream_get_current_device(stream, &current) != CUBEB_OK || current == nullptr) return true;
        const char* name = direction == Direction::Input ? current->input_name : current->output_name;
        std::optional<std::string> moved_to;
        if (name != nullptr && device_key != name) moved_to = name;
        cubeb_stream_device_destroy(stream, current);
        if (!moved_to) return true;
        Collection collection(context->handle, direction);
        if (collection.code() != CUBEB_OK) return true;  // asked again at the next check
        if (!collection.find(device_key)) return false;
        device_key = std::move(*moved_to);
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

// A listing copied out of the library.
struct ListedDevice {
    AudioDevice device;
    bool preferred = false;
    bool offered = false;
    SampleFormat format = SampleFormat::Other;
    std::uint32_t max_channels = 0;
    std::uint32_t default_rate = 0;
};

class CubebHost final : public AudioHost {
public:
    explicit CubebHost(CubebOptions options)
        : options_(options), server_(std::make_shared<ServerThread>(options.call_limit)) {}

    Result<std::vector<AudioDevice>> enumerate_devices(Direction direction) override {
        auto listed = list(direction);
        if (!listed) return listed.error();
        std::vector<AudioDevice> devices;
        for (const ListedDevice& entry : *listed)
            if (entry.offered) devices.push_back(entry.device);
        return devices;
    }

    std::optional<AudioDevice> default_device(Direction direction) override {
        auto listed = list(direction);
        if (!listed) {
            // A library that cannot list devices still has its default
            // route; a server that does not answer has nothing.
            if (!context_ || context_->abandoned.load()) return std::nullopt;
            return AudioDevice{direction, "", std::nullopt};
        }
        for (const ListedDevice& entry : *listed)
            if (entry.preferred)
                // A monitor as the default input means the system has no microphone.
                return entry.offered ? std::optional(entry.device) : std::nullopt;
        return std::nullopt;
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
        auto entry = std::find_if(listed->begin(), listed->end(),
                                  [&](const ListedDevice& e) { return e.offered && e.device.key == device.key; });
        if (entry == listed->end()) return Error{cubeb_error_text(CUBEB_ERROR_DEVICE_UNAVAILABLE)};
        config.format = entry->format;
        // cubeb opens 1 to 8 channels at 1 to 192 kHz.
        config.channels = std::clamp<uint32_t>(entry->max_channels, 1, 8);
        config.sample_rate = entry->default_rate;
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
        core->sink = std::move(sink);
        core->direction = device.direction;
        core->channels = config.channels;
        core->device_key = device.key;
        auto code = std::make_shared<int>(CUBEB_ERROR);
        const CubebOptions options = options_;
        const bool finished = run_on(*context, [core, code, config, options] {
            if (core->device_key.empty()) {
                *code = core->init(nullptr, config);
                return;
            }
            // The library's handle is valid while its listing is held.
            Collection collection(core->context->handle, core->direction);
            const cubeb_device_info* info = collection.find(core->device_key);
            if (!info || !offered(*info, core->direction, options))
                *code = CUBEB_ERROR_DEVICE_UNAVAILABLE;
            else
                *code = core->init(info->devid, config);
        });
        if (!finished) return Error{std::string(kNoAnswerText)};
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

    Result<std::vector<ListedDevice>> list(Direction direction) {
        auto context = current();
        if (!context) return context.error();
        auto out = std::make_shared<Result<std::vector<ListedDevice>>>(Error{});
        const CubebOptions options = options_;
        if (!run_on(*context, [context = *context, out, direction, options] {
                Collection collection(context->handle, direction);
                if (collection.code() != CUBEB_OK) {
                    context->failed.store(true);
                    *out = Error{"не удалось получить список устройств: " + cubeb_error_text(collection.code())};
                    return;
                }
                std::vector<ListedDevice> listed;
                for (const cubeb_device_info& info : collection.devices()) {
                    if (!info.device_id) continue;
                    listed.push_back(ListedDevice{device_of(info, direction),
                                                  info.preferred != CUBEB_DEVICE_PREF_NONE,
                                                  offered(info, direction, options), sample_format(info.default_format),
                                                  info.max_channels, info.default_rate});
                }
                *out = std::move(listed);
            }))
            return Error{std::string(kNoAnswerText)};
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
    std::shared_ptr<Context> context_;  // window thread
};

}  // namespace

std::unique_ptr<AudioHost> make_cubeb_host(CubebOptions options) { return std::make_unique<CubebHost>(options); }

CubebOptions cubeb_options_from_environment() {
    const char* value = std::getenv("QUORIN_MONITOR_INPUTS");
    return CubebOptions{.monitor_inputs = value != nullptr && std::strcmp(value, "1") == 0};
}

}  // namespace quorin
