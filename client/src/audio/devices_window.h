// The voice devices window's record with its microphone and speaker tests:
// the chosen names, the device lists, and test streams of their own beside
// any voice engine. Releasing a test stops its stream.
#pragma once

#include "audio/audio_engine.h"
#include "audio/audio_host.h"
#include "audio/audio_settings.h"
#include "audio/device_choice.h"
#include "audio/test_signals.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <quorin/result.h>

namespace quorin {

struct MicrophoneTest {
    // Declared first so that it goes last: the stream's callbacks use the
    // level and the slot until the stream is released.
    std::shared_ptr<LevelWord> level = std::make_shared<LevelWord>(0);
    std::shared_ptr<AudioErrorSlot> errors = std::make_shared<AudioErrorSlot>();
    std::unique_ptr<AudioStream> stream;
    std::chrono::steady_clock::time_point deadline{};
};

struct SpeakerTest {
    std::shared_ptr<AudioErrorSlot> errors = std::make_shared<AudioErrorSlot>();
    std::unique_ptr<AudioStream> stream;
    std::chrono::steady_clock::time_point deadline{};
};

struct DevicesWindow {
    DeviceLists lists;
    std::optional<MicrophoneTest> microphone_test;
    std::optional<SpeakerTest> speaker_test;
    std::optional<std::string> chosen_input;
    std::optional<std::string> chosen_output;
    std::optional<std::string> status_line;
    // Renewed whenever the tests stop, so a test opened elsewhere in the
    // meantime is dropped; unique in the process.
    std::uint64_t ticket = 0;
};

void renew_ticket(DevicesWindow& window);

inline constexpr std::chrono::seconds kMicrophoneTestTime{5};
inline constexpr std::chrono::seconds kSpeakerTestTime{1};
// While a test runs the window is drawn at least this often.
inline constexpr std::chrono::milliseconds kDeviceTestRepaint{60};

inline constexpr std::string_view kSaveDevicesFailedText = "Не удалось сохранить устройства: ";

// The settings' names, fresh device lists, no tests.
DevicesWindow open_devices_window(AudioHost& host, const AudioSettings& settings);

// A started stream on the chosen device (none: the system's) with the meter
// or the tone; the error is the text the status line shows. The caller sets
// the deadline.
Result<MicrophoneTest> start_microphone_test(AudioHost& host, const std::optional<std::string>& chosen_input);
Result<SpeakerTest> start_speaker_test(AudioHost& host, const std::optional<std::string>& chosen_output);

// Drops the microphone test, then the speaker test, and renews the ticket;
// the status line stays.
void stop_device_tests(DevicesWindow& window);

// The test buttons: whichever test runs stops, the status line clears, and
// the new test starts with its deadline or leaves its error in the line.
void begin_microphone_test(DevicesWindow& window, AudioHost& host, std::chrono::steady_clock::time_point now);
void begin_speaker_test(DevicesWindow& window, AudioHost& host, std::chrono::steady_clock::time_point now);

// A changed choice or fresh lists end the tests and clear the status line.
void choose_device(DevicesWindow& window, Direction direction, std::optional<std::string> name);
void refresh_device_lists(DevicesWindow& window, AudioHost& host);

// One frame's upkeep of the running tests outside a voice room: the
// microphone's peak since the previous frame (none without a microphone
// test); a test ends at its deadline (status line cleared) or with its
// error (status line set). A stream the sound system moved off its device
// counts as the device lost.
std::optional<float> keep_device_tests(DevicesWindow& window, std::chrono::steady_clock::time_point now);

bool device_test_running(const DevicesWindow& window);

}  // namespace quorin
