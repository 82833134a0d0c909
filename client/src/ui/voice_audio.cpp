#include "ui/voice_audio.h"

#include "audio/audio_engine.h"
#include "audio/cubeb_host.h"
#include "net/send_command.h"
#include "platform/files.h"

#include <utility>

namespace quorin {

AudioHost& process_audio_host() {
    // Streams may still call into it while the process ends.
    static AudioHost* host = make_cubeb_host(cubeb_options_from_environment()).release();
    return *host;
}

AudioPort audio_port_for(AudioHost& host) {
    AudioPort port;
    port.host = &host;
    port.stop_device_tests = [](DevicesWindow& window) { stop_device_tests(window); };
    port.start_engine = [&host](ClientApp& app, std::uint64_t room) -> Result<AudioEngineStart> {
        if (!app.session || !app.session->playback) return Error{std::string(kBothDevicesMissingText)};
        return start_audio_engine(host, app.session->voice_frames, app.session->playback, room,
                                  app.audio_panel.settings);
    };
    return port;
}

AudioPort default_audio_port() { return audio_port_for(process_audio_host()); }

void audio_upkeep(ClientApp& app, const AudioPort& audio) {
    const Clock::time_point now = app.now();
    std::optional<std::string> error;
    if (app.audio_engine) {
        check_engine_devices(*app.audio_engine, now);
        error = app.audio_engine->errors->take();
    }
    if (error) {
        app.audio_panel.mic_off = true;
        app.audio_engine.reset();
        if (app.session && app.session->playback) set_voice_room(*app.session->playback, std::nullopt);
        app.effective_muted = true;
        if (app.session && app.session->playback) set_sound_off(*app.session->playback, app.audio_panel.sound_off);
        send_command(app, commands::Mute{true});
        const auto& last = app.audio_panel.last_audio_reconnect;
        if (!last || now - *last >= kAudioRestartSpacing) {
            app.audio_panel.audio_restart_at = now + kAudioRestartDelay;
            app.status_text = *error + ". Подбираем доступные устройства. Микрофон выключен.";
        } else {
            app.status_text = *error + ". Повтори подключение в настройках устройств.";
        }
    }
    if (!app.audio_panel.audio_restart_at) return;
    if (!app.voice_room || app.voice_request_pending) {
        app.audio_panel.audio_restart_at.reset();
    } else if (now < *app.audio_panel.audio_restart_at) {
        app.repaint.request_at(*app.audio_panel.audio_restart_at);
    } else {
        app.audio_panel.last_audio_reconnect = now;
        app.status_text = "Аудиоустройства переподключены. Микрофон выключен.";
        restart_audio(app, audio);
    }
}

void toggle_microphone(ClientApp& app) {
    if (app.audio_panel.sound_off) {
        app.status_text = std::string(kSoundOffForMicrophoneText);
        return;
    }
    if (!app.audio_engine || !app.audio_engine->input_ok) {
        app.status_text = std::string(kNoMicrophoneText);
        return;
    }
    app.audio_panel.mic_off = !app.audio_panel.mic_off;
    app.effective_muted = app.audio_panel.mic_off;
    set_microphone_muted(*app.audio_engine, app.effective_muted);
    if (app.session && app.session->playback) set_sound_off(*app.session->playback, false);
    send_command(app, commands::Mute{app.effective_muted});
}

void toggle_sound(ClientApp& app) {
    app.audio_panel.sound_off = !app.audio_panel.sound_off;
    app.effective_muted = !app.audio_engine || app.audio_panel.sound_off || app.audio_panel.mic_off ||
                          !app.audio_engine->input_ok;
    if (app.audio_engine) set_microphone_muted(*app.audio_engine, app.effective_muted);
    if (app.session && app.session->playback) set_sound_off(*app.session->playback, app.audio_panel.sound_off);
    send_command(app, commands::Mute{app.effective_muted});
}

void save_devices(ClientApp& app, const AudioPort& audio) {
    auto& window = app.audio_panel.devices_window;
    if (!window) return;
    AudioSettings settings{window->chosen_input, window->chosen_output};
    if (auto saved = save_audio_settings(settings, app.settings_dir / "audio.json"); !saved) {
        window->status_line = std::string(kSaveDevicesFailedText) + saved.error().text;
        return;
    }
    app.audio_panel.settings = std::move(settings);
    window.reset();
    if (app.voice_room && !app.voice_request_pending) {
        app.audio_panel.mic_off = true;
        app.status_text = std::string(kDevicesAppliedText);
        restart_audio(app, audio);
    }
}

}  // namespace quorin
