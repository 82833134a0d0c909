/*
 * Runs the voice audio for the window thread: it owns the process-wide audio host, builds the port
 * that starts engines and stops device tests, watches the running engine for failures once per
 * frame and schedules restarts. Device lists and device tests are run as audio jobs, and each job
 * hands back a step that is applied to the app later. Each step checks that the devices window it
 * was meant for is still the open one. The microphone and sound switches and the device save all
 * end by sending the resulting mute state to the session.
 */
#include "ui/voice_audio.h"

#include "audio/audio_engine.h"
#include "audio/cubeb_host.h"
#include "audio/device_choice.h"
#include "audio/devices_window.h"
#include "net/send_command.h"
#include "platform/files.h"
#include "ui/apply_events.h"

#include <memory>
#include <optional>
#include <utility>

namespace quorin {

// Built on the first call only. The pointer is released from its owner, so no destructor runs at
// exit and the host outlives every stream.
AudioHost& process_audio_host() {
    // Streams may still call into it while the process ends.
    static AudioHost* host = make_cubeb_host(cubeb_options_from_environment()).release();
    return *host;
}

// The lambdas hold `host` by reference, so the returned port is only usable while that host lives.
// The process host is never destroyed, which makes the default port usable for the whole run.
AudioPort audio_port_for(AudioHost& host) {
    AudioPort port;
    port.host = &host;
    port.stop_device_tests = [](DevicesWindow& window) { stop_device_tests(window); };
    port.start_engine = [&host](const AudioEngineRequest& request) -> Result<AudioEngineStart> {
        // A request with no playback target is refused as an error before any engine is started.
        if (!request.playback) return Error{std::string(kBothDevicesMissingText)};
        return start_audio_engine(host, request.voice_frames, request.playback, request.room, request.settings);
    };
    return port;
}

AudioPort default_audio_port() { return audio_port_for(process_audio_host()); }

// Takes at most one error per frame from the engine. On a failure it tears the engine down and
// forces the microphone off, then decides between an automatic restart and asking the user. Any
// pending restart then either waits, runs or is dropped.
void audio_upkeep(ClientApp& app, const AudioPort& audio, Clock::time_point now, const Repainter& repaint) {
    std::optional<std::string> error;
    if (app.voice.audio_engine) {
        check_engine_devices(*app.voice.audio_engine, now);
        error = app.voice.audio_engine->errors->take();
    }
    // Failure order: engine gone, playback leaves the voice room, and the current sound switch is
    // reapplied. The server is told the user is muted before any restart is tried.
    if (error) {
        app.voice.audio_panel.mic_off = true;
        app.voice.audio_engine.reset();
        if (app.link.session && app.link.session->playback) set_voice_room(*app.link.session->playback, std::nullopt);
        app.voice.effective_muted = true;
        if (app.link.session && app.link.session->playback) set_sound_off(*app.link.session->playback, app.voice.audio_panel.sound_off);
        send_command(app.link, commands::Mute{true});
        const auto& last = app.voice.audio_panel.last_audio_reconnect;
        // Automatic restarts are spaced by the time of the last restart that actually ran. With a
        // restart at t=0 s, a failure at t=3 s is under the 5 s spacing, so the user is asked to
        // reconnect instead. A failure at t=6 s schedules a restart for t=6.8 s.
        if (!last || now - *last >= kAudioRestartSpacing) {
            app.voice.audio_panel.audio_restart_at = now + kAudioRestartDelay;
            app.link.status_text = *error + ". Подбираем доступные устройства. Микрофон выключен.";
        } else {
            app.link.status_text = *error + ". Повтори подключение в настройках устройств.";
        }
        app.voice.audio_panel.audio_failure_text = app.link.status_text;
    }
    if (!app.voice.audio_panel.audio_restart_at) return;
    // A pending restart is dropped once the user is no longer in a voice room or a room request is
    // in flight. Without a room there is nothing to restart into.
    if (!app.voice.voice_room || app.voice.voice_request_pending) {
        app.voice.audio_panel.audio_restart_at.reset();
    } else if (now < *app.voice.audio_panel.audio_restart_at) {
        repaint.request_at(*app.voice.audio_panel.audio_restart_at);
    } else {
        // Recorded before the restart runs, so a failure of the new engine within 5 s falls into
        // the ask-the-user branch.
        app.voice.audio_panel.last_audio_reconnect = now;
        app.link.status_text = "Аудиоустройства переподключены. Микрофон выключен.";
        restart_audio(app, audio);
    }
}

namespace {

void read_device_lists(ClientApp& app, const AudioPort& audio) {
    // The device scan runs inside the job. The step it returns carries the result and, when
    // applied, moves the lists into whichever devices window is open. With no window open the
    // lists are dropped.
    run_audio_job(app, audio, [host = audio.host]() -> AudioJobs::Step {
        auto lists = std::make_shared<DeviceLists>(list_audio_devices(*host));
        return [lists](ClientApp& app) {
            if (auto& window = app.voice.audio_panel.devices_window) window->lists = std::move(*lists);
        };
    });
}

// Applies a finished test only if the same window, with the same ticket, is still open. A failed
// start shows its error text in the window's status line instead. The deadline counts from when
// the step is applied, not from when the stream started.
template <class Test>
void settle_device_test(ClientApp& app, std::uint64_t ticket, Result<Test>& test, Clock::time_point now,
                        std::chrono::seconds length, std::optional<Test> DevicesWindow::*slot) {
    auto& window = app.voice.audio_panel.devices_window;
    if (!window || window->ticket != ticket) return;
    if (!test) {
        window->status_line = test.error().text;
        return;
    }
    test->deadline = now + length;
    ((*window).*slot).emplace(std::move(*test));
}

}  // namespace

// The window opens at once with empty lists, and the lists are filled in later by the job. Without
// a host the window stays closed, because the reset has already happened.
void open_devices_window_soon(ClientApp& app, const AudioPort& audio) {
    // An open window goes first, so its tests stop before the new lists are read.
    app.voice.audio_panel.devices_window.reset();
    if (!audio.host) return;
    DevicesWindow window;
    window.chosen_input = app.voice.audio_panel.settings.input;
    window.chosen_output = app.voice.audio_panel.settings.output;
    // A fresh ticket ensures that test results begun for an earlier window are discarded by
    // settle_device_test.
    renew_ticket(window);
    app.voice.audio_panel.devices_window = std::move(window);
    read_device_lists(app, audio);
}

void refresh_devices_soon(ClientApp& app, const AudioPort& audio) {
    auto& window = app.voice.audio_panel.devices_window;
    if (!window || !audio.host) return;
    // Running tests stop and the old status line is cleared before the lists are read again.
    stop_device_tests(*window);
    window->status_line.reset();
    read_device_lists(app, audio);
}

void begin_device_test_soon(ClientApp& app, const CorePorts& ports, Direction direction) {
    const AudioPort& audio = ports.audio;
    auto& window = app.voice.audio_panel.devices_window;
    if (!window || !audio.host) return;
    stop_device_tests(*window);
    window->status_line.reset();
    // The ticket is taken after the stop. The job captures the chosen device and the ticket by
    // value, so changes made in the window while the job runs do not affect this test.
    const std::uint64_t ticket = window->ticket;
    if (direction == Direction::Input) {
        auto job = [host = audio.host, chosen = window->chosen_input, ticket, now = ports.now]() -> AudioJobs::Step {
            auto test = std::make_shared<Result<MicrophoneTest>>(start_microphone_test(*host, chosen));
            // The test's time runs from when the window thread takes it.
            return [test, ticket, now](ClientApp& app) {
                settle_device_test(app, ticket, *test, now(), kMicrophoneTestTime, &DevicesWindow::microphone_test);
            };
        };
        run_audio_job(app, audio, std::move(job));
    } else {
        auto job = [host = audio.host, chosen = window->chosen_output, ticket, now = ports.now]() -> AudioJobs::Step {
            auto test = std::make_shared<Result<SpeakerTest>>(start_speaker_test(*host, chosen));
            return [test, ticket, now](ClientApp& app) {
                settle_device_test(app, ticket, *test, now(), kSpeakerTestTime, &DevicesWindow::speaker_test);
            };
        };
        run_audio_job(app, audio, std::move(job));
    }
}

// Refused with a status message when sound is off or the engine has no working input, so `mic_off`
// only flips when the change can take effect.
void toggle_microphone(SessionLink& link, VoiceState& voice) {
    if (voice.audio_panel.sound_off) {
        link.status_text = std::string(kSoundOffForMicrophoneText);
        return;
    }
    if (!voice.audio_engine || !voice.audio_engine->input_ok) {
        link.status_text = std::string(kNoMicrophoneText);
        return;
    }
    voice.audio_panel.mic_off = !voice.audio_panel.mic_off;
    voice.effective_muted = voice.audio_panel.mic_off;
    set_microphone_muted(*voice.audio_engine, voice.effective_muted);
    // Sound is already known to be on here, so this only confirms playback as on before the new
    // mute state is sent.
    if (link.session && link.session->playback) set_sound_off(*link.session->playback, false);
    send_command(link, commands::Mute{voice.effective_muted});
}

// After the flip, the user stays muted unless an engine exists with a working input and both the
// sound and microphone switches are on. For example, turning sound back on while `mic_off` is true
// still sends Mute{true}.
void toggle_sound(SessionLink& link, VoiceState& voice) {
    voice.audio_panel.sound_off = !voice.audio_panel.sound_off;
    voice.effective_muted = !voice.audio_engine || voice.audio_panel.sound_off || voice.audio_panel.mic_off ||
                            !voice.audio_engine->input_ok;
    if (voice.audio_engine) set_microphone_muted(*voice.audio_engine, voice.effective_muted);
    if (link.session && link.session->playback) set_sound_off(*link.session->playback, voice.audio_panel.sound_off);
    send_command(link, commands::Mute{voice.effective_muted});
}

void save_devices(ClientApp& app, const AudioPort& audio) {
    auto& window = app.voice.audio_panel.devices_window;
    if (!window) return;
    AudioSettings settings{window->chosen_input, window->chosen_output};
    // The file is written before anything in memory changes. On failure the window stays open with
    // its choice, and the status line carries the failure prefix followed by the error text.
    if (auto saved = save_audio_settings(settings, app.settings_dir / "audio.json"); !saved) {
        window->status_line = std::string(kSaveDevicesFailedText) + saved.error().text;
        return;
    }
    app.voice.audio_panel.settings = std::move(settings);
    window.reset();
    // Restarts only inside a settled voice room, and always with the microphone off. Outside a
    // room the new devices take effect at the next engine start.
    if (app.voice.voice_room && !app.voice.voice_request_pending) {
        app.voice.audio_panel.mic_off = true;
        app.link.status_text = std::string(kDevicesAppliedText);
        restart_audio(app, audio);
    }
}

}  // namespace quorin
