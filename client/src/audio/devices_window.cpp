/*
 * Runs the devices window's microphone and speaker tests on streams of their own. start_test
 * selects the chosen device and builds a started stream whose sink either meters the microphone
 * into a shared level word or plays the test tone; both sinks report errors into a shared slot.
 * The window thread starts a test through begin_microphone_test or begin_speaker_test. Each frame
 * it calls keep_device_tests to read the level and to end a test at its deadline or on its error.
 * begin_test, choose_device and refresh_device_lists all go through stop_device_tests, which drops
 * both tests and renews the ticket.
 */
#include "audio/devices_window.h"

#include <atomic>
#include <utility>

namespace quorin {

namespace {

// Reads the captured buffer as `count` samples of the format fixed at construction;
// SampleFormat::Other is ignored. It shares the level word and the error slot with its
// MicrophoneTest, which reads them on the window thread.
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
    // The text lands in the shared slot, where test_failure takes it on the next window frame.
    void on_error(std::string_view text) noexcept override { report_device_lost(*errors_, text); }

private:
    // A read-only view, since metering only reads the samples; ToneSink's view is writable because
    // it fills the buffer.
    template <class T>
    static std::span<const T> view(void* samples, std::size_t count) {
        return {static_cast<const T*>(samples), count};
    }
    SampleFormat format_;
    std::shared_ptr<LevelWord> level_;
    std::shared_ptr<AudioErrorSlot> errors_;
};

// Holds its own ToneState by value, made from the stream's actual channel count and sample rate.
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

// A test of the chosen device (none: the system's) with a started stream
// in its default configuration, whose sink `make_sink(test, config)` makes.
template <class Test, class MakeSink>
Result<Test> start_test(AudioHost& host, Direction direction, const std::optional<std::string>& chosen,
                        std::string_view format_text, MakeSink make_sink) {
    // The test is created before the stream so that make_sink can give the sink the test's shared
    // level and slot; the stream is then moved into the same test.
    Test test;
    auto device = select_device(host, direction, chosen);
    if (!device) return device.error();
    auto side = build_stream(host, *device, false, format_text,
                             [&](const StreamConfig& config) { return make_sink(test, config); }, true);
    if (!side) return side.error();
    // Only the stream is kept from the built side.
    test.stream = std::move(side->stream);
    return test;
}

// Whichever test runs stops and the status line clears; the new test
// runs until `deadline` or leaves its error in the line.
template <class Test, class Start>
void begin_test(DevicesWindow& window, std::optional<Test>& slot, Start start,
                std::chrono::steady_clock::time_point deadline) {
    // Both tests stop before a new one starts, so pressing a button again replaces the running
    // test with a fresh stream.
    stop_device_tests(window);
    window.status_line.reset();
    auto test = start();
    if (!test) {
        window.status_line = test.error().text;
        return;
    }
    // The deadline is set only for a test that started; a failed start leaves the slot empty.
    test->deadline = deadline;
    slot.emplace(std::move(*test));
}

// The text that ends a test, if any: its error, or its stream moved away.
std::optional<std::string> test_failure(AudioErrorSlot& errors, AudioStream* stream) {
    // An error reported by a callback is checked before the device-moved check.
    if (auto text = errors.take()) return text;
    if (stream && !stream->on_its_device()) {
        // A stream moved off its device is reported through the slot as the device lost and taken
        // straight back, so it ends the test like a callback's error.
        report_device_lost(errors, kDeviceMovedText);
        return errors.take();
    }
    return std::nullopt;
}

}  // namespace

void renew_ticket(DevicesWindow& window) {
    // One counter serves the whole process, so tickets never repeat across windows. The
    // pre-increment makes the first ticket 1, never the field's default of 0.
    static std::atomic<std::uint64_t> issued{0};
    window.ticket = ++issued;
}

DevicesWindow open_devices_window(AudioHost& host, const AudioSettings& settings) {
    // The initializers follow the field order: lists, both tests empty, the saved names, and no
    // status; the ticket stays 0.
    DevicesWindow window{list_audio_devices(host), {}, {}, settings.input, settings.output, {}};
    return window;
}

Result<MicrophoneTest> start_microphone_test(AudioHost& host, const std::optional<std::string>& chosen_input) {
    return start_test<MicrophoneTest>(host, Direction::Input, chosen_input, kMicrophoneFormatText,
                                      [](const MicrophoneTest& test, const StreamConfig& config) {
                                          // The sink copies the test's shared pointers, so it
                                          // keeps the level and the slot alive as long as the
                                          // stream does.
                                          return std::make_unique<MeterSink>(config.format, test.level, test.errors);
                                      });
}

Result<SpeakerTest> start_speaker_test(AudioHost& host, const std::optional<std::string>& chosen_output) {
    return start_test<SpeakerTest>(host, Direction::Output, chosen_output, kSpeakersFormatText,
                                   [](const SpeakerTest& test, const StreamConfig& config) {
                                       return std::make_unique<ToneSink>(
                                           config.format, make_tone_state(config.channels, config.sample_rate),
                                           test.errors);
                                   });
}

void stop_device_tests(DevicesWindow& window) {
    renew_ticket(window);
    window.microphone_test.reset();
    window.speaker_test.reset();
}

void begin_microphone_test(DevicesWindow& window, AudioHost& host, std::chrono::steady_clock::time_point now) {
    begin_test(window, window.microphone_test, [&] { return start_microphone_test(host, window.chosen_input); },
               now + kMicrophoneTestTime);
}

void begin_speaker_test(DevicesWindow& window, AudioHost& host, std::chrono::steady_clock::time_point now) {
    begin_test(window, window.speaker_test, [&] { return start_speaker_test(host, window.chosen_output); },
               now + kSpeakerTestTime);
}

void choose_device(DevicesWindow& window, Direction direction, std::optional<std::string> name) {
    auto& chosen = direction == Direction::Input ? window.chosen_input : window.chosen_output;
    // Picking the same device again changes nothing: a running test goes on and the status line
    // stays.
    if (chosen == name) return;
    chosen = std::move(name);
    stop_device_tests(window);
    window.status_line.reset();
}

void refresh_device_lists(DevicesWindow& window, AudioHost& host) {
    // The lists are replaced first, and the tests stop even when the listing failed.
    window.lists = list_audio_devices(host);
    stop_device_tests(window);
    window.status_line.reset();
}

std::optional<float> keep_device_tests(DevicesWindow& window, std::chrono::steady_clock::time_point now) {
    std::optional<float> level;
    if (auto& test = window.microphone_test) {
        // The level is taken before any ending check, so the last peak still comes back on the
        // frame the test ends.
        level = take_microphone_level(*test->level);
        auto failure = test_failure(*test->errors, test->stream.get());
        if (failure || now >= test->deadline) {
            // At the deadline `failure` is empty, so this clears the status line; on an error it
            // shows the text.
            window.status_line = std::move(failure);
            window.microphone_test.reset();
        }
    }
    if (auto& test = window.speaker_test) {
        // Checked independently of the microphone test; if both ended in one frame, the speaker's
        // outcome would be the one left in the line.
        auto failure = test_failure(*test->errors, test->stream.get());
        if (failure || now >= test->deadline) {
            window.status_line = std::move(failure);
            window.speaker_test.reset();
        }
    }
    // Empty when no microphone test existed at the start of this call.
    return level;
}

bool device_test_running(const DevicesWindow& window) {
    return window.microphone_test || window.speaker_test;
}

}  // namespace quorin
