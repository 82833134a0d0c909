// The open microphone and speaker streams of one stay in a voice room.
// Dropping the engine drops both streams, which stops them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <quorin/result.h>

#include "audio/audio_host.h"
#include "audio/audio_settings.h"
#include "audio/capture.h"
#include "audio/playback.h"
#include "audio/voice_frame_queue.h"

namespace quorin {

// One failure text from any stream's error callback, taken by the window.
class AudioErrorSlot {
public:
    // A newer text replaces an older one.
    void put(std::string text);
    std::optional<std::string> take();

private:
    std::mutex mutex_;
    std::optional<std::string> text_;
};

// What a stream builder gives: the stream, the device's display name, the
// configuration it was opened with and whether the device was a fallback.
struct StreamSide {
    std::unique_ptr<AudioStream> stream;
    std::string device_name;
    StreamConfig config;
    bool fell_back = false;
};
using CaptureSide = StreamSide;
using PlaybackSide = StreamSide;

struct CaptureParams {
    VoiceFrameSender queue;
    std::shared_ptr<TransmitCounter> transmit;
    std::shared_ptr<AudioErrorSlot> errors;
    std::uint64_t room = 0;
};

struct PlaybackParams {
    std::shared_ptr<PlaybackState> playback;
    std::shared_ptr<AudioErrorSlot> errors;
};

struct AudioEngine {
    std::optional<CaptureSide> capture;    // none: no microphone could be opened
    std::optional<PlaybackSide> playback;  // none: no output device could be opened
    std::shared_ptr<TransmitCounter> transmit = std::make_shared<TransmitCounter>(0);
    std::shared_ptr<AudioErrorSlot> errors = std::make_shared<AudioErrorSlot>();
    bool input_ok = false;
    bool mic_fell_back = false;
    std::optional<std::chrono::steady_clock::time_point> devices_checked_at;
};

struct AudioEngineStart {
    AudioEngine engine;
    std::optional<std::string> status;  // the notes of what was settled for
};

inline constexpr std::string_view kSystemDeviceName = "Системное устройство";
inline constexpr std::string_view kBothDevicesMissingText =
    "Микрофон и устройство вывода звука недоступны. Проверь подключение и настройки звука Windows.";
inline constexpr std::string_view kMicrophoneMissingText =
    "Микрофон не найден или недоступен. Ты можешь слушать комнату. Чтобы говорить, подключи микрофон и "
    "выбери его в «Устройствах».";
inline constexpr std::string_view kSpeakersMissingText =
    "Устройство вывода звука недоступно. Проверь настройки звука Windows.";
inline constexpr std::string_view kMicrophoneManualText = "Для передачи голоса включи микрофон вручную.";
inline constexpr std::string_view kMicrophoneFormatText = "Формат микрофона не поддерживается";
inline constexpr std::string_view kSpeakersFormatText = "Формат динамиков не поддерживается";

// Makes the sink of a stream opened in `config`.
using MakeStreamSink = std::function<std::unique_ptr<StreamSink>(const StreamConfig& config)>;

// A stream on `device` in its default configuration, feeding or fed by the
// sink `make_sink` makes, started when `start`; a configuration of no
// sample format the program knows gives `format_text`.
Result<StreamSide> build_stream(AudioHost& host, const AudioDevice& device, bool fell_back,
                                std::string_view format_text, const MakeStreamSink& make_sink, bool start);
// A paused capture stream feeding capture_voice_frames.
Result<CaptureSide> build_capture_stream(AudioHost& host, const AudioDevice& device,
                                         const CaptureParams& params, bool fell_back);
// A started playback stream fed by mix_playback.
Result<PlaybackSide> build_playback_stream(AudioHost& host, const AudioDevice& device,
                                           const PlaybackParams& params, bool fell_back);

// Opens both sides with fallback; fails only when neither opens. Starts muted.
Result<AudioEngineStart> start_audio_engine(AudioHost& host, const VoiceFrameSender& queue,
                                            std::shared_ptr<PlaybackState> playback, std::uint64_t room,
                                            const AudioSettings& settings);

// Starts or stops transmitting; failures go into the engine's error slot.
void set_microphone_muted(AudioEngine& engine, bool muted);

// A stream moved off a device that is gone counts as the device lost. Asks the
// library at most every kDeviceCheckInterval.
inline constexpr std::chrono::milliseconds kDeviceCheckInterval{250};
inline constexpr std::string_view kDeviceMovedText = "устройство убрано из системы";
void check_engine_devices(AudioEngine& engine, std::chrono::steady_clock::time_point now);

// Every stream's error callback: "Аудиоустройство отключилось: " + text.
void report_device_lost(AudioErrorSlot& slot, std::string_view error);

}  // namespace quorin
