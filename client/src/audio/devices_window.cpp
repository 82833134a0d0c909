#include "audio/devices_window.h"

#include <atomic>
#include <utility>

namespace quorin {

namespace {

class MeterSink final : public StreamSink {
public:
    MeterSink(SampleFormat format, std::shared_ptr<LevelWord> level, std::shared_ptr<AudioErrorSlot> errors)
        : format_(format), level_(std::move(level)), errors_(std::move(errors)) {}
    void on_data(void* samples, std::size_t count) noexcept override {
        switch (format_) {
            case SampleFormat::F32: meter_microphone_level(*level_, view<float>(samples, count)); break;
            case SampleFormat::I32: meter_microphone_level(*level_, view<std::int32_t>(samples, count)); break;
            case SampleFormat::I16: meter_microphone_level(*level_, view<std::int16_t>(samples, count)); break;
            case SampleFormat::U16: meter_microphone_level(*level_, view<std::uint16_t>(samples, count)); break;
            case SampleFormat::Other: break;
        }
    }
    void on_error(std::string_view text) noexcept override { report_device_lost(*errors_, text); }

private:
    template <class T>
    static std::span<const T> view(void* samples, std::size_t count) {
        return {static_cast<const T*>(samples), count};
    }
    SampleFormat format_;
    std::shared_ptr<LevelWord> level_;
    std::shared_ptr<AudioErrorSlot> errors_;
};

class ToneSink final : public StreamSink {
public:
    ToneSink(SampleFormat format, ToneState tone, std::shared_ptr<AudioErrorSlot> errors)
        : format_(format), tone_(tone), errors_(std::move(errors)) {}
    void on_data(void* samples, std::size_t count) noexcept override {
        switch (format_) {
            case SampleFormat::F32: play_test_tone(tone_, view<float>(samples, count)); break;
            case SampleFormat::I32: play_test_tone(tone_, view<std::int32_t>(samples, count)); break;
            case SampleFormat::I16: play_test_tone(tone_, view<std::int16_t>(samples, count)); break;
            case SampleFormat::U16: play_test_tone(tone_, view<std::uint16_t>(samples, count)); break;
            case SampleFormat::Other: break;
        }
    }
    void on_error(std::string_view text) noexcept override { report_device_lost(*errors_, text); }

private:
    template <class T>
    static std::span<T> view(void* samples, std::size_t count) {
        return {static_cast<T*>(samples), count};
    }
    SampleFormat format_;
    ToneState tone_;
    std::shared_ptr<AudioErrorSlot> errors_;
};

// The device's default configuration and a started stream on it.
template <class MakeSink>
Result<std::unique_ptr<AudioStream>> start_test_stream(AudioHost& host, Direction direction,
                                                       const std::optional<std::string>& chosen,
                                                       std::string_view format_text, MakeSink make_sink) {
    auto device = select_device(host, direction, chosen);
    if (!device) return device.error();
    auto config = host.default_config(*device);
    if (!config) return config.error();
    if (config->format == SampleFormat::Other) return Error{std::string(format_text)};
    auto stream = host.open_stream(*device, *config, make_sink(*config));
    if (!stream) return stream.error();
    if (auto started = (*stream)->start(); !started) return started.error();
    return std::move(*stream);
}

// The text that ends a test, if any: its error, or its stream moved away.
std::optional<std::string> test_failure(AudioErrorSlot& errors, AudioStream* stream) {
    if (auto text = errors.take()) return text;
    if (stream && !stream->on_its_device()) {
        report_device_lost(errors, kDeviceMovedText);
        return errors.take();
    }
    return std::nullopt;
}

}  // namespace

void renew_ticket(DevicesWindow& window) {
    static std::atomic<std::uint64_t> issued{0};
    window.ticket = ++issued;
}

DevicesWindow open_devices_window(AudioHost& host, const AudioSettings& settings) {
    DevicesWindow window{list_audio_devices(host), {}, {}, settings.input, settings.output, {}};
    return window;
}

Result<MicrophoneTest> start_microphone_test(AudioHost& host, const std::optional<std::string>& chosen_input) {
    MicrophoneTest test;
    auto stream = start_test_stream(host, Direction::Input, chosen_input, kMicrophoneFormatText,
                                    [&](const StreamConfig& config) {
                                        return std::make_unique<MeterSink>(config.format, test.level, test.errors);
                                    });
    if (!stream) return stream.error();
    test.stream = std::move(*stream);
    return test;
}

Result<SpeakerTest> start_speaker_test(AudioHost& host, const std::optional<std::string>& chosen_output) {
    SpeakerTest test;
    auto stream = start_test_stream(host, Direction::Output, chosen_output, kSpeakersFormatText,
                                    [&](const StreamConfig& config) {
                                        return std::make_unique<ToneSink>(
                                            config.format, make_tone_state(config.channels, config.sample_rate),
                                            test.errors);
                                    });
    if (!stream) return stream.error();
    test.stream = std::move(*stream);
    return test;
}

void stop_device_tests(DevicesWindow& window) {
    renew_ticket(window);
    window.microphone_test.reset();
    window.speaker_test.reset();
}

void begin_microphone_test(DevicesWindow& window, AudioHost& host, std::chrono::steady_clock::time_point now) {
    stop_device_tests(window);
    window.status_line.reset();
    auto test = start_microphone_test(host, window.chosen_input);
    if (!test) {
        window.status_line = test.error().text;
        return;
    }
    test->deadline = now + kMicrophoneTestTime;
    window.microphone_test.emplace(std::move(*test));
}

void begin_speaker_test(DevicesWindow& window, AudioHost& host, std::chrono::steady_clock::time_point now) {
    stop_device_tests(window);
    window.status_line.reset();
    auto test = start_speaker_test(host, window.chosen_output);
    if (!test) {
        window.status_line = test.error().text;
        return;
    }
    test->deadline = now + kSpeakerTestTime;
    window.speaker_test.emplace(std::move(*test));
}

void choose_device(DevicesWindow& window, Direction direction, std::optional<std::string> name) {
    auto& chosen = direction == Direction::Input ? window.chosen_input : window.chosen_output;
    if (chosen == name) return;
    chosen = std::move(name);
    stop_device_tests(window);
    window.status_line.reset();
}

void refresh_device_lists(DevicesWindow& window, AudioHost& host) {
    window.lists = list_audio_devices(host);
    stop_device_tests(window);
    window.status_line.reset();
}

std::optional<float> keep_device_tests(DevicesWindow& window, std::chrono::steady_clock::time_point now) {
    std::optional<float> level;
    if (auto& test = window.microphone_test) {
        level = take_microphone_level(*test->level);
        auto failure = test_failure(*test->errors, test->stream.get());
        if (failure || now >= test->deadline) {
            window.status_line = std::move(failure);
            window.microphone_test.reset();
        }
    }
    if (auto& test = window.speaker_test) {
        auto failure = test_failure(*test->errors, test->stream.get());
        if (failure || now >= test->deadline) {
            window.status_line = std::move(failure);
            window.speaker_test.reset();
        }
    }
    return level;
}

bool device_test_running(const DevicesWindow& window) {
    return window.microphone_test || window.speaker_test;
}

}  // namespace quorin
