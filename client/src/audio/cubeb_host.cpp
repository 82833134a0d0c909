#include "audio/cubeb_host.h"

#include <quorin/text.h>

#include <cubeb/cubeb.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <span>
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

struct Context {
    cubeb* handle = nullptr;
    // Set by a failed stream or listing: the next call opens a new context.
    std::atomic<bool> failed{false};
    ~Context() {
        if (handle) cubeb_destroy(handle);
    }
};

cubeb_device_type device_type(Direction direction) {
    return direction == Direction::Input ? CUBEB_DEVICE_TYPE_INPUT : CUBEB_DEVICE_TYPE_OUTPUT;
}

// One listing, released with the object.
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

SampleFormat sample_format(cubeb_device_fmt format) {
    switch (format) {
        case CUBEB_DEVICE_FMT_F32NE: return SampleFormat::F32;
        case CUBEB_DEVICE_FMT_S16NE: return SampleFormat::I16;
        default: return SampleFormat::Other;
    }
}

class CubebStream final : public AudioStream {
public:
    CubebStream(std::shared_ptr<Context> context, std::unique_ptr<StreamSink> sink, Direction direction,
                std::size_t channels)
        : context_(std::move(context)), sink_(std::move(sink)), direction_(direction), channels_(channels) {}

    ~CubebStream() override {
        if (!stream_) return;
        cubeb_stream_stop(stream_);
        cubeb_stream_destroy(stream_);
    }

    Status init(cubeb_devid device, const std::string& device_key, const StreamConfig& config) {
        cubeb_stream_params params{};
        params.format = config.format == SampleFormat::I16 ? CUBEB_SAMPLE_S16NE : CUBEB_SAMPLE_FLOAT32NE;
        params.rate = config.sample_rate;
        params.channels = config.channels;
        params.layout = CUBEB_LAYOUT_UNDEFINED;
        // A lost device must end the stream, not move it elsewhere unnoticed.
        params.prefs = device ? CUBEB_STREAM_PREF_DISABLE_DEVICE_SWITCHING : CUBEB_STREAM_PREF_NONE;
        uint32_t latency = 0;
        if (cubeb_get_min_latency(context_->handle, &params, &latency) != CUBEB_OK || latency == 0)
            latency = std::max<uint32_t>(config.sample_rate / 100, 1);
        const bool input = direction_ == Direction::Input;
        device_key_ = device_key;
        int code = cubeb_stream_init(context_->handle, &stream_, "Quorin", input ? device : nullptr,
                                     input ? &params : nullptr, input ? nullptr : device,
                                     input ? nullptr : &params, latency, data_callback, state_callback, this);
        if (code != CUBEB_OK) {
            stream_ = nullptr;
            return Error{cubeb_error_text(code)};
        }
        return {};
    }

    Status start() override {
        int code = cubeb_stream_start(stream_);
        if (code != CUBEB_OK) return Error{cubeb_error_text(code)};
        return {};
    }

    bool on_its_device() override {
        if (device_key_.empty()) return true;
        cubeb_device* current = nullptr;
        if (cubeb_stream_get_current_device(stream_, &current) != CUBEB_OK || current == nullptr) return true;
        const char* name = direction_ == Direction::Input ? current->input_name : current->output_name;
        const bool same = name == nullptr || device_key_ == name;
        cubeb_stream_device_destroy(stream_, current);
        return same;
    }

    Status pause() override {
        int code = cubeb_stream_stop(stream_);
        if (code != CUBEB_OK) return Error{cubeb_error_text(code)};
        return {};
    }

private:
    static long data_callback(cubeb_stream*, void* user, const void* input, void* output, long frames) {
        auto* self = static_cast<CubebStream*>(user);
        if (frames <= 0) return frames;
        const std::size_t count = static_cast<std::size_t>(frames) * self->channels_;
        void* samples = self->direction_ == Direction::Input ? const_cast<void*>(input) : output;
        if (samples) self->sink_->on_data(samples, count);
        return frames;
    }

    static void state_callback(cubeb_stream*, void* user, cubeb_state state) {
        auto* self = static_cast<CubebStream*>(user);
        if (state != CUBEB_STATE_ERROR) return;
        self->context_->failed.store(true);
        if (!self->error_reported.exchange(true)) self->sink_->on_error(kStreamStoppedText);
    }

    std::shared_ptr<Context> context_;
    std::unique_ptr<StreamSink> sink_;
    Direction direction_;
    std::size_t channels_;
    cubeb_stream* stream_ = nullptr;
    std::string device_key_;  // the library's id of the device opened; empty: its default route
    std::atomic<bool> error_reported{false};
};

class CubebHost final : public AudioHost {
public:
    explicit CubebHost(CubebOptions options) : options_(options) {}

    Result<std::vector<AudioDevice>> enumerate_devices(Direction direction) override {
        auto context = current();
        if (!context) return context.error();
        Collection collection((*context)->handle, direction);
        if (collection.code() != CUBEB_OK) {
            (*context)->failed.store(true);
            return Error{"не удалось получить список устройств: " + cubeb_error_text(collection.code())};
        }
        std::vector<AudioDevice> devices;
        for (const cubeb_device_info& info : collection.devices())
            if (offered(info, direction)) devices.push_back(device_of(info, direction));
        return devices;
    }

    std::optional<AudioDevice> default_device(Direction direction) override {
        auto context = current();
        if (!context) return std::nullopt;
        Collection collection((*context)->handle, direction);
        if (collection.code() != CUBEB_OK) {
            // A library that cannot list devices still has its default route.
            return AudioDevice{direction, "", std::nullopt};
        }
        for (const cubeb_device_info& info : collection.devices())
            if (info.device_id && info.preferred != CUBEB_DEVICE_PREF_NONE)
                // A monitor as the default input means the system has no microphone.
                return offered(info, direction) ? std::optional(device_of(info, direction)) : std::nullopt;
        return std::nullopt;
    }

    Result<StreamConfig> default_config(const AudioDevice& device) override {
        auto context = current();
        if (!context) return context.error();
        cubeb* handle = (*context)->handle;
        StreamConfig config;
        if (device.key.empty()) {
            uint32_t rate = 0;
            if (cubeb_get_preferred_sample_rate(handle, &rate) != CUBEB_OK || rate == 0) rate = 48000;
            config.format = SampleFormat::F32;
            config.sample_rate = rate;
            config.channels = device.direction == Direction::Input ? 1 : 2;
            return config;
        }
        Collection collection(handle, device.direction);
        if (collection.code() != CUBEB_OK) return Error{cubeb_error_text(collection.code())};
        const cubeb_device_info* info = collection.find(device.key);
        if (!info || !offered(*info, device.direction)) return Error{cubeb_error_text(CUBEB_ERROR_DEVICE_UNAVAILABLE)};
        config.format = sample_format(info->default_format);
        // cubeb opens 1 to 8 channels at 1 to 192 kHz.
        config.channels = std::clamp<uint32_t>(info->max_channels, 1, 8);
        config.sample_rate = info->default_rate;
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
        auto stream = std::make_unique<CubebStream>(*context, std::move(sink), device.direction, config.channels);
        if (device.key.empty()) {
            if (auto opened = stream->init(nullptr, "", config); !opened) return opened.error();
            return std::unique_ptr<AudioStream>(std::move(stream));
        }
        // The library's handle is valid while its listing is held.
        Collection collection((*context)->handle, device.direction);
        const cubeb_device_info* info = collection.find(device.key);
        if (!info || !offered(*info, device.direction)) return Error{cubeb_error_text(CUBEB_ERROR_DEVICE_UNAVAILABLE)};
        if (auto opened = stream->init(info->devid, device.key, config); !opened) return opened.error();
        return std::unique_ptr<AudioStream>(std::move(stream));
    }

private:
    bool offered(const cubeb_device_info& info, Direction direction) const {
        return info.device_id && (options_.monitor_inputs || !is_monitor(info, direction));
    }

    Result<std::shared_ptr<Context>> current() {
        if (context_ && !context_->failed.load()) return context_;
        auto context = std::make_shared<Context>();
        int code = cubeb_init(&context->handle, "Quorin", nullptr);
        if (code != CUBEB_OK || context->handle == nullptr) {
            context->handle = nullptr;
            context_.reset();
            return Error{"звуковая система недоступна: " + cubeb_error_text(code)};
        }
        context_ = std::move(context);
        return context_;
    }

    CubebOptions options_;
    std::shared_ptr<Context> context_;
};

}  // namespace

std::unique_ptr<AudioHost> make_cubeb_host(CubebOptions options) { return std::make_unique<CubebHost>(options); }

CubebOptions cubeb_options_from_environment() {
    const char* value = std::getenv("QUORIN_MONITOR_INPUTS");
    return CubebOptions{.monitor_inputs = value != nullptr && std::strcmp(value, "1") == 0};
}

}  // namespace quorin
