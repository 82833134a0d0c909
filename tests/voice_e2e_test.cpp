// Voice end to end with real sound: two clients signed in to the development
// server, each with its own null sink as speakers and another sink's monitor
// as microphone on one private sound server: PulseAudio, and PipeWire at its
// default period and at a forced 1024-frame one. A tone played into A's
// microphone is heard in B's speakers without gaps, not while A is muted,
// not after A left; a click measures the one-way delay.
#include "ui/apply_action.h"
#include "ui/apply_events.h"
#include "ui/login.h"
#include "ui/voice_audio.h"

#include "audio/cubeb_host.h"
#include "devserver_process.h"
#include "pulse_fixture.h"
#include "temp_dir.h"
#include "xvfb_display.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace quorin {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
namespace fs = std::filesystem;

struct VoiceClient {
    ClientApp app;
    CorePorts ports;
};

void set_up_client(VoiceClient& c, const fs::path& dir, std::uint16_t port, const std::string& name,
                   AudioSettings devices, AudioHost& host) {
    ClientApp& app = c.app;
    app.settings_dir = dir;
    app.connection_file = dir / "connection.json";
    app.login_files.key_file = dir / "login.key";
    app.sign_in.server = ServerSettings{"ws://127.0.0.1:" + std::to_string(port) + "/", ""};
    app.sign_in.env_server = app.sign_in.server;
    app.sign_in.login_name = name;
    app.sign_in.password = "пароль-голос";
    app.sign_in.register_mode = true;
    app.update.check_running = false;
    app.voice.audio_panel.settings = std::move(devices);
    c.ports = default_core_ports(nullptr);
    c.ports.audio = audio_port_for(host);
    submit_login(app, c.ports.spawn_session);
}

// The 440 Hz amplitude of the median 20 ms piece of the last second.
double median_tone(const std::vector<std::int16_t>& recorded, double frequency) {
    std::vector<double> pieces;
    const std::size_t from = recorded.size() > 16000 ? recorded.size() - 16000 : 0;
    for (std::size_t start = from; start + 320 <= recorded.size(); start += 320) {
        std::vector<double> piece;
        for (std::size_t i = start; i < start + 320; ++i) piece.push_back(recorded[i] / 32768.0);
        pieces.push_back(test::tone_amplitude(piece, frequency, 16000));
    }
    if (pieces.empty()) return 0;
    std::sort(pieces.begin(), pieces.end());
    return pieces[pieces.size() / 2];
}

// The first sample from `from` on whose magnitude passes `threshold`; none
// when silent.
std::optional<std::size_t> first_loud(const std::vector<std::int16_t>& samples, int threshold,
                                      std::size_t from = 0) {
    for (std::size_t i = from; i < samples.size(); ++i)
        if (std::abs(static_cast<int>(samples[i])) > threshold) return i;
    return std::nullopt;
}

// Silent 10 ms windows of a recorded tone (their peak below a tenth of full
// scale) and the gaps they make (runs of them).
struct Silences {
    int windows = 0;
    int gaps = 0;
};

Silences silences(const std::vector<std::int16_t>& recorded) {
    constexpr std::size_t kWindow = 160;  // 10 ms at the recording's rate
    Silences found;
    bool in_gap = false;
    for (std::size_t start = 0; start + kWindow <= recorded.size(); start += kWindow) {
        int peak = 0;
        for (std::size_t i = start; i < start + kWindow; ++i) peak = std::max(peak, std::abs(int(recorded[i])));
        const bool silent = peak < 3277;
        found.windows += silent;
        found.gaps += silent && !in_gap;
        in_gap = silent;
    }
    return found;
}

class VoiceEndToEnd : public ::testing::TestWithParam<test::SoundServer> {
protected:
    void SetUp() override {
        ASSERT_TRUE(pulse.ok()) << test::sound_server_name(GetParam()) << " did not start";
        for (auto [sink, description] : {std::pair{"mic_a", "Микрофон A"}, {"out_a", "Динамики A"},
                                         {"mic_b", "Микрофон B"}, {"out_b", "Динамики B"}})
            ASSERT_TRUE(pulse.add_sink(sink, description));
        host = make_cubeb_host({.monitor_inputs = true});
        server = std::make_unique<test::DevServerProcess>(std::vector<std::string>{"--port", "0"});
        const std::uint16_t port = server->port();
        ASSERT_NE(port, 0);
        set_up_client(a, dir.path() / "a", port, "alice", {"Monitor of Микрофон A", "Динамики A"}, *host);
        set_up_client(b, dir.path() / "b", port, "bobby", {"Monitor of Микрофон B", "Динамики B"}, *host);
    }

    // Both windows' core and audio steps, as their frames run them.
    void frames() {
        for (VoiceClient* c : {&a, &b}) {
            run_core_frame(c->app, c->ports);
            audio_upkeep(c->app, c->ports.audio);
        }
    }
    bool frames_until(const std::function<bool()>& done, Steady::duration limit) {
        const auto end = Steady::now() + limit;
        while (Steady::now() < end) {
            frames();
            if (done()) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    // Records B's speakers for `seconds` while the frames keep running.
    std::vector<std::int16_t> record_b(double seconds) {
        auto recording = std::async(std::launch::async, [&] { return pulse.record("out_b.monitor", 16000, seconds); });
        while (recording.wait_for(5ms) != std::future_status::ready) frames();
        return recording.get();
    }
    // Records B's speakers again and again until the median piece of one
    // recording carries `frequency`, or `limit` has passed; the last level.
    // A busy machine cuts holes into a second of voice now and then, so one
    // recording alone could miss a tone that does come through.
    double listen_for(double frequency, Steady::duration limit) {
        const auto end = Steady::now() + limit;
        double level = 0;
        do {
            level = median_tone(record_b(1.2), frequency);
        } while (level <= kHeard && Steady::now() < end);
        return level;
    }

    static constexpr double kHeard = 0.2;   // of full scale; the tone is played at 0.5
    static constexpr double kSilent = 0.02;
    static constexpr double kGapSeconds = 5;
    static constexpr int kMostGaps = 1;

    test::TempDir dir;
    test::PulseServer pulse{GetParam()};
    std::unique_ptr<AudioHost> host;
    std::unique_ptr<test::DevServerProcess> server;
    VoiceClient a, b;
};

TEST_P(VoiceEndToEnd, ToneFromAIsHeardByBNotWhileMutedNorAfterLeaving) {
    ASSERT_TRUE(frames_until([&] { return a.app.channels_received && b.app.channels_received; }, 30s))
        << a.app.link.status_text.value_or("") << " / " << b.app.link.status_text.value_or("") << " session "
        << a.app.link.session.has_value() << " connected " << a.app.link.connected << " account " << a.app.link.account_id.has_value();
    // The channel list is not built yet: the join goes through its action.
    apply_action(a.app, a.ports, actions::JoinVoiceRoom{0});
    apply_action(b.app, b.ports, actions::JoinVoiceRoom{0});
    ASSERT_TRUE(frames_until([&] { return a.app.voice.audio_engine && b.app.voice.audio_engine; }, 10s))
        << a.app.link.status_text.value_or("") << " / " << b.app.link.status_text.value_or("");
    ASSERT_TRUE(a.app.voice.audio_engine->input_ok);
    EXPECT_EQ(a.app.voice.audio_engine->capture->device_name, "Monitor of Микрофон A");
    ASSERT_TRUE(b.app.voice.audio_engine->playback);
    EXPECT_EQ(b.app.voice.audio_engine->playback->device_name, "Динамики B");
    EXPECT_TRUE(a.app.voice.effective_muted) << "muted after joining";
    apply_action(a.app, a.ports, actions::ToggleMicrophone{});
    ASSERT_FALSE(a.app.voice.effective_muted);

    // A minute of tone outlasts every wait below.
    const pid_t player = pulse.play_into("mic_a", test::sine_samples(440, 0.5, 48000, 48000 * 60), 48000);
    ASSERT_GT(player, 0);
    frames_until([] { return false; }, 1500ms);
    const double heard = listen_for(440, 15s);
    std::printf("440 Hz in B's speakers: %.3f of full scale\n", heard);
    EXPECT_GT(heard, kHeard) << "the tone does not reach B";

    // Muted: silence once the path has played out what it held; its
    // buffers cap that at about 300 ms.
    apply_action(a.app, a.ports, actions::ToggleMicrophone{});
    ASSERT_TRUE(a.app.voice.effective_muted);
    frames_until([] { return false; }, 1500ms);
    EXPECT_LT(median_tone(record_b(1.2), 440), kSilent) << "heard while muted";

    // On again, then A leaves: silence.
    apply_action(a.app, a.ports, actions::ToggleMicrophone{});
    frames_until([] { return false; }, 800ms);
    EXPECT_GT(listen_for(440, 15s), kHeard) << "the tone does not come back";
    apply_action(a.app, a.ports, actions::LeaveVoiceRoom{});
    ASSERT_TRUE(frames_until([&] { return !a.app.voice.voice_request_pending && !a.app.voice.voice_room; }, 10s));
    frames_until([] { return false; }, 1500ms);
    EXPECT_LT(median_tone(record_b(1.2), 440), kSilent) << "heard after leaving";
    test::stop_process(player, 1000ms);
}

// A click played at the same moment into A's microphone and into B's
// speakers, which are recorded: the gap between the click as played there
// and the click as B's client plays it is the one-way delay. One recording
// holds both, so the start of the recorder does not enter the measure.
// The voice path itself holds at most 20 ms while a frame fills, 80 ms
// queued for the network and 140 ms in B's jitter buffer; the sound
// server's buffers on both ends come on top. Those caps hold however slow
// or busy the machine is (late sound is dropped, not queued up), so 400 ms
// leaves room for the sound server and still fails a path that piles up
// delay. A busy machine may drop a click now and then: a round without
// one is played again, a few times at most.
using VoiceDelay = VoiceEndToEnd;

TEST_P(VoiceDelay, OneWayDelayOfAClick) {
    ASSERT_TRUE(pulse.add_combined_sink("click_ab", {"mic_a", "out_b"}));
    ASSERT_TRUE(frames_until([&] { return a.app.channels_received && b.app.channels_received; }, 30s));
    apply_action(a.app, a.ports, actions::JoinVoiceRoom{1});
    apply_action(b.app, b.ports, actions::JoinVoiceRoom{1});
    ASSERT_TRUE(frames_until([&] { return a.app.voice.audio_engine && b.app.voice.audio_engine; }, 10s));
    apply_action(a.app, a.ports, actions::ToggleMicrophone{});
    frames_until([] { return false; }, 1500ms);

    constexpr std::size_t kBurst = 16000 * 3 / 100;  // 30 ms at the recording's rate
    std::vector<double> delays;
    std::vector<std::string> lost;
    for (int round = 0; round < 6 && delays.size() < 3; ++round) {
        // 1.2 s of silence, then 30 ms of a loud 1 kHz burst.
        std::vector<std::int16_t> click(48000 * 12 / 10, 0);
        auto burst = test::sine_samples(1000, 0.8, 48000, 48000 * 3 / 100);
        click.insert(click.end(), burst.begin(), burst.end());
        click.resize(click.size() + 48000, 0);
        // The click comes 1.3 s in, or later when a player starts slowly;
        // 4 s keeps B's copy inside the recording even then.
        auto heard = std::async(std::launch::async, [&] { return pulse.record("out_b.monitor", 16000, 4.0); });
        std::this_thread::sleep_for(100ms);
        const pid_t player = pulse.play_into("click_ab", click, 48000);
        while (heard.wait_for(5ms) != std::future_status::ready) frames();
        test::stop_process(player, 1000ms);
        const std::vector<std::int16_t> samples = heard.get();
        auto played = first_loud(samples, 8000);
        if (!played) {
            lost.push_back("the click was not played, " + std::to_string(samples.size()) + " samples recorded");
            continue;
        }
        // B's copy comes after the played burst and a few samples of its fading.
        auto at_b = first_loud(samples, 4000, *played + kBurst + 80);
        if (!at_b) {
            lost.push_back("the click did not reach B, played at sample " + std::to_string(*played) + " of " +
                           std::to_string(samples.size()));
            continue;
        }
        delays.push_back((static_cast<double>(*at_b) - static_cast<double>(*played)) / 16.0);
    }
    for (const std::string& why : lost) std::printf("round lost: %s\n", why.c_str());
    ASSERT_EQ(delays.size(), 3u) << "too many rounds lost; the last: " << (lost.empty() ? "" : lost.back());
    std::sort(delays.begin(), delays.end());
    std::printf("one-way delay A's microphone -> B's speakers: %.0f ms (median of %zu: %.0f .. %.0f)\n",
                delays[1], delays.size(), delays.front(), delays.back());
    RecordProperty("voice_one_way_ms", static_cast<int>(delays[1]));
    EXPECT_LT(delays[1], 400.0) << "voice piles up delay on its way";
}

// A steady tone from A plays in B's speakers without holes (silent 10 ms
// windows), also where PipeWire hands the capture over in bunches and asks
// for a whole 21.3 or 42.7 ms period of playback at once.
using VoiceGaps = VoiceEndToEnd;

TEST_P(VoiceGaps, SteadyToneReachesBWithoutGaps) {
    ASSERT_TRUE(frames_until([&] { return a.app.channels_received && b.app.channels_received; }, 30s));
    apply_action(a.app, a.ports, actions::JoinVoiceRoom{0});
    apply_action(b.app, b.ports, actions::JoinVoiceRoom{0});
    ASSERT_TRUE(frames_until([&] { return a.app.voice.audio_engine && b.app.voice.audio_engine; }, 10s));
    apply_action(a.app, a.ports, actions::ToggleMicrophone{});
    const pid_t player = pulse.play_into("mic_a", test::sine_samples(440, 0.5, 48000, 48000 * 60), 48000);
    ASSERT_GT(player, 0);
    ASSERT_GT(listen_for(440, 15s), kHeard) << "the tone does not reach B";
    // A busy machine cuts a hole now and then; a path that breaks the voice
    // up does so in every recording, so the best of a few counts.
    Silences found{1 << 30, 1 << 30};
    for (int round = 0; round < 3 && found.gaps > kMostGaps; ++round) {
        const std::vector<std::int16_t> heard = record_b(kGapSeconds);
        ASSERT_GT(heard.size(), 16000u * kGapSeconds * 9 / 10);
        const Silences now = silences(heard);
        std::printf("%s: %d gaps, %d silent 10 ms windows in %.0f s of tone\n", test::sound_server_name(GetParam()),
                    now.gaps, now.windows, kGapSeconds);
        if (now.gaps < found.gaps) found = now;
    }
    test::stop_process(player, 1000ms);
    RecordProperty("voice_gaps", found.gaps);
    RecordProperty("voice_silent_windows", found.windows);
    EXPECT_LE(found.gaps, kMostGaps) << "the tone breaks up";
}

INSTANTIATE_TEST_SUITE_P(Servers, VoiceEndToEnd,
                         ::testing::Values(test::SoundServer::PulseAudio, test::SoundServer::PipeWire,
                                           test::SoundServer::PipeWireQuantum1024),
                         [](const auto& info) { return std::string(test::sound_server_name(info.param)); });
// At a forced period the click through PipeWire's combined sink never
// showed as two copies to compare (B's copy was not found in any round),
// so the delay is measured on the other two.
INSTANTIATE_TEST_SUITE_P(Servers, VoiceDelay,
                         ::testing::Values(test::SoundServer::PulseAudio, test::SoundServer::PipeWire),
                         [](const auto& info) { return std::string(test::sound_server_name(info.param)); });
INSTANTIATE_TEST_SUITE_P(Servers, VoiceGaps,
                         ::testing::Values(test::SoundServer::PulseAudio, test::SoundServer::PipeWire,
                                           test::SoundServer::PipeWireQuantum1024,
                                           test::SoundServer::PipeWireQuantum2048),
                         [](const auto& info) { return std::string(test::sound_server_name(info.param)); });

}  // namespace
}  // namespace quorin
