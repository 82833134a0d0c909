/*
 * Builds and runs the microphone and speaker streams of a voice room. build_stream opens a stream
 * in a device's default configuration and gives it a StreamWorkSink. The sink's on_data views each
 * raw buffer in the stream's sample format and passes it to capture_voice_frames or mix_playback.
 * Its on_error writes into the shared AudioErrorSlot. start_audio_engine opens both sides, keeps
 * whichever opened and gathers notes on what was missing or replaced; afterwards
 * set_microphone_muted switches transmission through the shared transmit counter, and
 * check_engine_devices, called repeatedly with the current time, reports a stream that has left
 * its device.
 */
#include "audio/audio_engine.h"

#include "audio/device_choice.h"

#include <span>
#include <utility>
#include <vector>

namespace quorin {

namespace {

// Starting or stopping the capture stream failed; the reason follows.
constexpr std::string_view kMicrophoneErrorText = "Ошибка микрофона: ";

}  // namespace

// Called from stream callbacks on audio threads while the window takes from another thread, hence
// the lock; only the latest text is kept until taken.
void AudioErrorSlot::put(std::string text) {
    std::lock_guard lock(mutex_);
    text_ = std::move(text);
}

// Hands out the pending text and leaves the slot empty, so each failure is taken once.
std::optional<std::string> AudioErrorSlot::take() {
    std::lock_guard lock(mutex_);
    return std::exchange(text_, std::nullopt);
}

void report_device_lost(AudioErrorSlot& slot, std::string_view error) {
    std::string text = "Аудиоустройство отключилось: ";
    text += error;
    slot.put(std::move(text));
}

namespace {

// Calls `callback(state, span of T)` with the buffer viewed in its format.
template <class Span, class State, class Callback>
void dispatch(SampleFormat format, State& state, void* samples, std::size_t count, Callback callback) {
    // An Other format leaves the buffer untouched; build_stream returns an error for such a
    // configuration before any sink is made.
    switch (format) {
        case SampleFormat::F32: callback(state, Span::template of<float>(samples, count)); break;
        case SampleFormat::I32: callback(state, Span::template of<std::int32_t>(samples, count)); break;
        case SampleFormat::I16: callback(state, Span::template of<std::int16_t>(samples, count)); break;
        case SampleFormat::U16: callback(state, Span::template of<std::uint16_t>(samples, count)); break;
        case SampleFormat::Other: break;
    }
}

struct InputSpan {
    template <class T>
    static std::span<const T> of(void* samples, std::size_t count) {
        return {static_cast<const T*>(samples), count};
    }
};
struct OutputSpan {
    template <class T>
    static std::span<T> of(void* samples, std::size_t count) {
        return {static_cast<T*>(samples), count};
    }
};

// What a stream does with each buffer: capture reads it, playback fills it.
struct CaptureWork {
    using State = CaptureState;
    using View = InputSpan;
    template <class Samples>
    static void run(State& state, Samples samples) { capture_voice_frames(state, samples); }
};
struct PlaybackWork {
    using State = MixerState;
    using View = OutputSpan;
    template <class Samples>
    static void run(State& state, Samples samples) { mix_playback(state, samples); }
};

template <class Work>
class StreamWorkSink final : public StreamSink {
public:
    // The sink owns its state, so the state lives as long as the stream; the error slot is shared
    // with the engine, which reads it.
    StreamWorkSink(typename Work::State state, SampleFormat format, std::shared_ptr<AudioErrorSlot> errors)
        : state_(std::move(state)), format_(format), errors_(std::move(errors)) {}
    void on_data(void* samples, std::size_t count) noexcept override {
        dispatch<typename Work::View>(format_, state_, samples, count,
                                      [](typename Work::State& s, auto view) { Work::run(s, view); });
    }
    void on_error(std::string_view text) noexcept override { report_device_lost(*errors_, text); }

private:
    typename Work::State state_;
    SampleFormat format_;
    std::shared_ptr<AudioErrorSlot> errors_;
};

// A device without a name is shown under kSystemDeviceName.
std::string display_name(const AudioDevice& device) {
    return device.name ? *device.name : std::string(kSystemDeviceName);
}

std::string fallback_note(std::string_view label, const std::string& device_name) {
    std::string note(label);
    note += ": выбрано запасное устройство «";
    note += device_name;
    note += "».";
    return note;
}

}  // namespace

Result<StreamSide> build_stream(AudioHost& host, const AudioDevice& device, bool fell_back,
                                std::string_view format_text, const MakeStreamSink& make_sink, bool start) {
    StreamSide side;
    // Name and fallback flag are set first; on any later failure the side is dropped and only the
    // error is returned.
    side.device_name = display_name(device);
    side.fell_back = fell_back;
    auto config = host.default_config(device);
    if (!config) return config.error();
    side.config = *config;
    if (config->format == SampleFormat::Other) return Error{std::string(format_text)};
    // The sink is made from the same configuration the stream opens with, so its channel count,
    // rate and format match the buffers it will get.
    auto stream = host.open_stream(device, *config, make_sink(*config));
    if (!stream) return stream.error();
    if (start) {
        if (auto started = (*stream)->start(); !started) return started.error();
    }
    side.stream = std::move(*stream);
    return side;
}

Result<CaptureSide> build_capture_stream(AudioHost& host, const AudioDevice& device, const CaptureParams& params,
                                         bool fell_back) {
    // Paused until the microphone is switched on.
    return build_stream(host, device, fell_back, kMicrophoneFormatText, [&](const StreamConfig& config) {
        return std::make_unique<StreamWorkSink<CaptureWork>>(
            make_capture_state(params.transmit, params.queue, config.channels, config.sample_rate, params.room),
            config.format, params.errors);
    }, false);
}

Result<PlaybackSide> build_playback_stream(AudioHost& host, const AudioDevice& device, const PlaybackParams& params,
                                           bool fell_back) {
    return build_stream(host, device, fell_back, kSpeakersFormatText, [&](const StreamConfig& config) {
        return std::make_unique<StreamWorkSink<PlaybackWork>>(
            make_mixer_state(params.playback, config.channels, config.sample_rate), config.format, params.errors);
    }, true);
}

Result<AudioEngineStart> start_audio_engine(AudioHost& host, const VoiceFrameSender& queue,
                                            std::shared_ptr<PlaybackState> playback, std::uint64_t room,
                                            const AudioSettings& settings) {
    AudioEngineStart start;
    AudioEngine& engine = start.engine;
    // Both parameter sets share the engine's error slot, and capture shares its transmit counter,
    // so the capture callback and set_microphone_muted read the same counter.
    auto input = open_input(host, settings.input, true, CaptureParams{queue, engine.transmit, engine.errors, room});
    auto output = open_output(host, settings.output, true, PlaybackParams{std::move(playback), engine.errors});
    // Either side alone is enough; only with neither does the start fail.
    if (!input && !output) return Error{std::string(kBothDevicesMissingText)};

    std::vector<std::string> notes;
    if (!input)
        notes.emplace_back(kMicrophoneMissingText);
    else if (input->fell_back)
        notes.push_back(fallback_note("Микрофон", input->device_name));
    if (!output)
        notes.emplace_back(kSpeakersMissingText);
    else if (output->fell_back)
        notes.push_back(fallback_note("Динамики", output->device_name));
    // The manual note comes last. For example, a fallback microphone and missing speakers give the
    // microphone's fallback note, then the speakers' missing note, then this one, joined by single
    // spaces into status.
    if (input && input->fell_back) notes.emplace_back(kMicrophoneManualText);

    engine.input_ok = input.ok();
    engine.mic_fell_back = input && input->fell_back;
    if (input) engine.capture = std::move(*input);
    if (output) engine.playback = std::move(*output);
    for (const std::string& note : notes) {
        if (start.status)
            *start.status += ' ' + note;
        else
            start.status = note;
    }
    return start;
}

void set_microphone_muted(AudioEngine& engine, bool muted) {
    if (!engine.capture || !engine.capture->stream) return;
    // An odd counter means transmitting. For example, at 0 a call with muted=false goes on, starts
    // the stream and raises the counter to 1; a second identical call stops here, since 1 is odd
    // and muted is false.
    const bool transmitting = engine.transmit->load() % 2 == 1;
    if (transmitting != muted) return;
    if (muted) {
        // The callback stops sending at once, even if the pause fails.
        engine.transmit->fetch_add(1);
        if (auto paused = engine.capture->stream->pause_without_waiting(); !paused)
            engine.errors->put(std::string(kMicrophoneErrorText) + paused.error().text);
    } else {
        // On unmute the stream starts first and the counter rises only after success, so a failed
        // start leaves the counter even and the callback silent.
        if (auto played = engine.capture->stream->start_without_waiting(); !played) {
            engine.errors->put(std::string(kMicrophoneErrorText) + played.error().text);
            return;
        }
        engine.transmit->fetch_add(1);
    }
}

void check_engine_devices(AudioEngine& engine, std::chrono::steady_clock::time_point now) {
    // The first call always checks; later calls within kDeviceCheckInterval return at once, so one
    // made 100 ms after a check asks nothing.
    if (engine.devices_checked_at && now - *engine.devices_checked_at < kDeviceCheckInterval) return;
    engine.devices_checked_at = now;
    // Capture is checked before playback, and only the first stream found off its device is
    // reported, so one check puts at most one text in the slot.
    for (auto* side : {&engine.capture, &engine.playback}) {
        if (*side && (*side)->stream && !(*side)->stream->on_its_device()) {
            report_device_lost(*engine.errors, kDeviceMovedText);
            return;
        }
    }
}

}  // namespace quorin
