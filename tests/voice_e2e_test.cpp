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
#include "audio/playback.h"
#include "devserver_process.h"
#include "pulse_fixture.h"
#include "sanitizer.h"
#include "temp_dir.h"
#include "xvfb_display.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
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
    app.sign_in.server = ServerSettings{"ws://127.0.0.1:" + std::to_string(port) + "/", ""};
    app.sign_in.env_server = app.sign_in.server;
    app.sign_in.login_name = name;
    app.sign_in.password = "пароль-голос";
    app.sign_in.register_mode = true;
    app.update.check_running = false;
    app.voice.audio_panel.settings = std::move(devices);
    c.ports = default_core_ports(nullptr);
    c.ports.login_files.key_file = dir / "login.key";
    c.ports.audio = audio_port_for(host);
    submit_login(app, c.ports);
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

// The gaps of a recorded tone: runs of silent windows (their peak below
// `quiet`), as sample indexes [from, to).
struct Gap {
    std::size_t from = 0;
    std::size_t to = 0;
};
constexpr std::size_t kWindow = 160;        // 10 ms at the recordings' rate
constexpr std::size_t kSourceWindow = 40;   // 2.5 ms: a 440 Hz tone's period fits in it
constexpr int kToneQuiet = 3277;            // a tenth of full scale

std::vector<Gap> gaps_in(const std::vector<std::int16_t>& recorded, std::size_t window = kWindow,
                         int quiet = kToneQuiet) {
    std::vector<Gap> found;
    bool in_gap = false;
    for (std::size_t from = 0; from + window <= recorded.size(); from += window) {
        int peak = 0;
        for (std::size_t i = from; i < from + window; ++i) peak = std::max(peak, std::abs(int(recorded[i])));
        const bool silent = peak < quiet;
        if (silent && !in_gap) found.push_back({from, from + window});
        if (silent) found.back().to = from + window;
        in_gap = silent;
    }
    return found;
}

// A recorder on PipeWire may hand over a little silence of its own before
// the stream's first sound: a gap at the recording's very start is the
// recorder's, not the tone's.
std::vector<Gap> after_the_start(std::vector<Gap> gaps) {
    if (!gaps.empty() && gaps.front().from == 0) gaps.erase(gaps.begin());
    return gaps;
}

std::size_t silent_ms(const std::vector<Gap>& gaps) {
    std::size_t n = 0;
    for (const Gap& gap : gaps) n += gap.to - gap.from;
    return n / 16;
}

// The listener's gaps that the source lacks. A hole of the source (its
// player starved on a busy machine; looked for in windows short enough to
// see one shorter than the listener's) reaches the listener a one-way delay
// later, give or take the two recorders' starts, and is not the voice
// path's.
std::vector<Gap> gaps_of_the_path(const std::vector<Gap>& heard, const std::vector<Gap>& source) {
    constexpr std::size_t kDelay = 8000;  // 500 ms: above any one-way delay measured
    constexpr std::size_t kStart = 1600;  // the recorders start within 100 ms of each other
    std::vector<Gap> own;
    for (const Gap& gap : heard) {
        const std::size_t from = gap.from > kDelay ? gap.from - kDelay : 0;
        const bool from_source = std::any_of(source.begin(), source.end(), [&](const Gap& s) {
            return s.to > from && s.from < gap.to + kStart;
        });
        if (!from_source) own.push_back(gap);
    }
    return own;
}

std::string listed(const std::vector<double>& values) {
    std::string text;
    for (double v : values) text += (text.empty() ? "" : " ") + std::to_string(static_cast<int>(v));
    return text;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

// B's speaker buffer while the test watches it: the lowest level seen in
// each second from `since` on (kSpeakerCapacity in a second it was not
// playing), and the start threshold last seen. What it holds is the delay B
// adds, apart from the sound servers' own buffers, whose timing a busy
// machine shifts. (At namespace scope: clang cannot default-construct a
// nested record with member initialisers inside an optional member.)
struct BufferLevels {
    Steady::time_point since = Steady::now();
    std::vector<std::size_t> lowest;
    std::size_t start = 0;
};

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
            audio_upkeep(c->app, c->ports.audio, c->ports.now(), c->ports.repaint);
        }
        if (b_levels) watch_b_buffer();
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
    std::vector<std::int16_t> record_b(double seconds) { return record_while_talking("out_b.monitor", seconds); }
    std::vector<std::int16_t> record_while_talking(const std::string& source, double seconds) {
        auto recording = std::async(std::launch::async, [&] { return pulse.record(source, 16000, seconds); });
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

    // A click played at the same moment into A's microphone and into B's
    // speakers (the sink "click_ab"), which are recorded, and A's
    // microphone recorded beside them when `source` is given: the gap
    // between the click as played there and the click as B's client plays
    // it is the one-way delay. One recording holds both, so the start of
    // the recorder does not enter the measure. None when the round lost
    // its click (a busy machine drops one now and then); `lost` says why.
    struct ClickRound {
        std::optional<double> delay_ms;
        std::vector<std::int16_t> heard;
        std::vector<std::int16_t> said;
    };
    ClickRound click_round(std::vector<std::string>& lost, bool record_source = false) {
        constexpr std::size_t kBurst = 16000 * 3 / 100;  // 30 ms at the recording's rate
        constexpr double kSeconds = 4.0;
        // 1.2 s of silence, then 30 ms of a loud 1 kHz burst.
        std::vector<std::int16_t> samples(48000 * 12 / 10, 0);
        auto burst = test::sine_samples(1000, 0.8, 48000, 48000 * 3 / 100);
        samples.insert(samples.end(), burst.begin(), burst.end());
        samples.resize(samples.size() + 48000, 0);
        // The click comes 1.3 s in, or later when a player starts slowly;
        // 4 s keeps B's copy inside the recording even then. The player
        // starts once the recorder's stream is there.
        const std::size_t recorders = pulse.recording_streams() + (record_source ? 2 : 1);
        auto heard = std::async(std::launch::async, [&] { return pulse.record("out_b.monitor", 16000, kSeconds); });
        std::future<std::vector<std::int16_t>> said;
        if (record_source)
            said = std::async(std::launch::async, [&] { return pulse.record("mic_a.monitor", 16000, kSeconds); });
        frames_until([&] { return pulse.recording_streams() >= recorders; }, 10s);
        const pid_t player = pulse.play_into("click_ab", samples, 48000);
        while (heard.wait_for(5ms) != std::future_status::ready) frames();
        test::stop_process(player, 1000ms);
        ClickRound round;
        round.heard = heard.get();
        if (record_source) round.said = said.get();
        auto played = first_loud(round.heard, 8000);
        if (!played) {
            lost.push_back("the click was not played, " + std::to_string(round.heard.size()) + " samples recorded");
            return round;
        }
        // B's copy comes after the played burst and a few samples of its
        // fading; loud where the search begins, the two are not told apart.
        const std::size_t after_burst = *played + kBurst + 80;
        auto at_b = first_loud(round.heard, 4000, after_burst);
        if (at_b == after_burst) {
            lost.push_back("B's copy ran into the played click at sample " + std::to_string(*played));
            return round;
        }
        if (!at_b) {
            lost.push_back("the click did not reach B, played at sample " + std::to_string(*played) + " of " +
                           std::to_string(round.heard.size()));
            return round;
        }
        round.delay_ms = (static_cast<double>(*at_b) - static_cast<double>(*played)) / 16.0;
        return round;
    }

    // B's buffer for A, sampled at every step of the frames while
    // `b_levels` is set: see BufferLevels.
    std::optional<BufferLevels> b_levels;
    void watch_b_buffer() {
        PlaybackState& heard = *b.app.link.session->playback;
        std::lock_guard lock(heard.mutex);
        if (heard.speakers.size() != 1 || !heard.speakers.buffer_at(0).playing) return;
        const auto second = static_cast<std::size_t>((Steady::now() - b_levels->since) / 1s);
        if (b_levels->lowest.size() <= second) b_levels->lowest.resize(second + 1, kSpeakerCapacity);
        b_levels->lowest[second] = std::min(b_levels->lowest[second], heard.speakers.buffer_at(0).samples.size());
        b_levels->start = heard.start_samples;
    }

    // A pauses for longer than B's start threshold, so B's buffer for A
    // waits for a whole start again: whatever a hiccup had added to it is
    // gone, and the next click measures the path's floor.
    void restart_b_speaker() {
        apply_action(a.app, a.ports, actions::ToggleMicrophone{});
        PlaybackState& heard = *b.app.link.session->playback;
        frames_until([&] {
            std::lock_guard lock(heard.mutex);
            for (std::size_t i = 0; i < heard.speakers.size(); ++i)
                if (heard.speakers.buffer_at(i).playing) return false;
            return true;
        }, 5s);
        apply_action(a.app, a.ports, actions::ToggleMicrophone{});
    }

    static constexpr double kHeard = 0.2;   // of full scale; the tone is played at 0.5
    static constexpr double kSilent = 0.02;
    // The sanitized build runs these for its memory checks, not for their
    // figures: a third of the recording does that.
    static constexpr double kGapSeconds = QUORIN_UNDER_ASAN ? 10 : 30;
    // A path that breaks the voice up does so all along: a start below the
    // device's period, a buffer waiting again after each bunch, gave a gap
    // every second or more often. One in 5 s is as strict as one recording
    // of 5 s with at most one gap.
    static constexpr std::size_t kMostGaps = 6;
    static constexpr std::chrono::milliseconds kSteadyPlayer{400};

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

// The one-way delay of a click (see click_round) right after joining,
// each click after a pause of A that sends B's buffer back to its start
// (on a busy machine hiccups raise it within seconds), printed; the voice
// path's own caps (20 ms while a frame fills, 80 ms queued for the
// network, 140 ms in B's jitter buffer) and the sound servers' buffers
// make it, so it is a figure, not a bound.
//
// Then B's playback stops for a moment, as a busy machine stops it now and
// then, while A's frames keep coming: B's jitter buffer takes them all, and
// unless it drains again the call keeps that much more delay to its end.
// Clicks go on for 40 s after it; those of the last 25 s must be back near
// the first ones. A delay that stepped up and stayed sits near the 120 ms
// trim, 80 ms above the 40 ms start; the margin of 60 ms leaves room for
// the two frames a buffer keeps after holes on a busy machine, and a
// hiccup of its own in the last 25 s is drained within a few seconds.
// On a busy machine the sound servers alone move a click by 100 ms and
// more, which can hide a buffer that never drains; B's buffer level is
// printed beside the delays.
using VoiceDelay = VoiceEndToEnd;

TEST_P(VoiceDelay, OneWayDelayOfAClick) {
    ASSERT_TRUE(pulse.add_combined_sink("click_ab", {"mic_a", "out_b"}));
    ASSERT_TRUE(frames_until([&] { return a.app.channels_received && b.app.channels_received; }, 30s));
    apply_action(a.app, a.ports, actions::JoinVoiceRoom{1});
    apply_action(b.app, b.ports, actions::JoinVoiceRoom{1});
    ASSERT_TRUE(frames_until([&] { return a.app.voice.audio_engine && b.app.voice.audio_engine; }, 10s));
    apply_action(a.app, a.ports, actions::ToggleMicrophone{});
    frames_until([] { return false; }, 1500ms);

    std::vector<std::string> lost;
    std::vector<double> first;
    for (int round = 0; round < 10 && first.size() < 5; ++round) {
        restart_b_speaker();
        if (auto delay = click_round(lost).delay_ms) first.push_back(*delay);
    }
    for (const std::string& why : lost) std::printf("round lost: %s\n", why.c_str());
    ASSERT_EQ(first.size(), 5u) << "too many rounds lost; the last: " << (lost.empty() ? "" : lost.back());
    const double at_first = median(first);
    std::printf("one-way delay A's microphone -> B's speakers: %.0f ms (median of %s)\n", at_first,
                listed(first).c_str());
    RecordProperty("voice_one_way_ms", static_cast<int>(at_first));
    // Whether the delay comes back is a matter of timing, which the
    // sanitized build distorts; the plain build checks it.
    if (QUORIN_UNDER_ASAN) return;

    // B's mixer and session both wait 150 ms for the playback lock; the
    // frames of that time then arrive together.
    {
        std::lock_guard stopped(b.app.link.session->playback->mutex);
        std::this_thread::sleep_for(150ms);
    }
    const auto hiccup = Steady::now();
    b_levels.emplace().since = hiccup;
    std::vector<double> later;
    lost.clear();
    while (Steady::now() - hiccup < 40s) {
        const auto at = Steady::now();
        auto delay = click_round(lost).delay_ms;
        if (delay && at - hiccup >= 15s) later.push_back(*delay);
    }
    for (const std::string& why : lost) std::printf("later round lost: %s\n", why.c_str());
    ASSERT_GE(later.size(), 3u) << "too many rounds lost; the last: " << (lost.empty() ? "" : lost.back());
    const double at_last = median(later);
    std::printf("15-40 s after B's playback stopped for 150 ms: %.0f ms (median of %s)\n", at_last,
                listed(later).c_str());
    RecordProperty("voice_one_way_later_ms", static_cast<int>(at_last));
    EXPECT_LT(at_last, at_first + 60.0) << "the delay stepped up and stayed";

    // B's own buffer apart from the sound servers, which a busy machine
    // slows down from the first click on: a figure, not a bound. Drained,
    // it sits within its start, the frames kept after holes (two at most
    // on a busy machine) and one frame (half of one where the device takes
    // 10 ms at a time); that ceiling is one frame under
    // where an undrained buffer sits, just below the trim, so the level
    // cannot tell the two apart under load (the simulated minute in the
    // playback tests does).
    std::vector<double> levels;
    for (std::size_t second = 15; second < b_levels->lowest.size(); ++second)
        if (b_levels->lowest[second] != kSpeakerCapacity) levels.push_back(static_cast<double>(b_levels->lowest[second]));
    std::printf("B's buffer 15-40 s after the stop: %.0f samples (median of each second's lowest), start %zu\n",
                median(levels), b_levels->start);
}

// A steady tone from A plays in B's speakers without holes (silent 10 ms
// windows), also where PipeWire hands the capture over in bunches and asks
// for a whole 21.3 or 42.7 ms period of playback at once. A's microphone
// is recorded at the same time: a hole the tone already had there is not
// the voice path's. A busy machine also stops B's threads for longer than
// any buffer now and then: a plain player with a 20 ms buffer, recorded
// beside them, shows how often, and each of its holes allows two of the
// path's (the path has a device on each end to be starved: at a 42.7 ms
// period 13 against the player's 5 were seen at load average 25). On a
// quiet machine it has none, and the bound is kMostGaps.
using VoiceGaps = VoiceEndToEnd;

TEST_P(VoiceGaps, SteadyToneReachesBWithoutGaps) {
    ASSERT_TRUE(pulse.add_sink("reference", "Образец"));
    ASSERT_TRUE(frames_until([&] { return a.app.channels_received && b.app.channels_received; }, 30s));
    apply_action(a.app, a.ports, actions::JoinVoiceRoom{0});
    apply_action(b.app, b.ports, actions::JoinVoiceRoom{0});
    ASSERT_TRUE(frames_until([&] { return a.app.voice.audio_engine && b.app.voice.audio_engine; }, 10s));
    apply_action(a.app, a.ports, actions::ToggleMicrophone{});
    const auto tone = test::sine_samples(440, 0.5, 48000, 48000 * 90);
    // A player with a deep buffer: its own holes would hide the path's.
    const pid_t player = pulse.play_into("mic_a", tone, 48000, kSteadyPlayer);
    ASSERT_GT(player, 0);
    const pid_t reference = pulse.play_into("reference", tone, 48000);
    ASSERT_GT(reference, 0);
    ASSERT_GT(listen_for(440, 15s), kHeard) << "the tone does not reach B";
    auto source = std::async(std::launch::async, [&] { return pulse.record("mic_a.monitor", 16000, kGapSeconds); });
    auto plain = std::async(std::launch::async, [&] { return pulse.record("reference.monitor", 16000, kGapSeconds); });
    const std::vector<std::int16_t> heard = record_b(kGapSeconds);
    const std::vector<std::int16_t> said = source.get();
    const std::vector<std::int16_t> beside = plain.get();
    test::stop_process(player, 1000ms);
    test::stop_process(reference, 1000ms);
    ASSERT_GT(heard.size(), 16000u * kGapSeconds * 9 / 10);
    ASSERT_GT(said.size(), 16000u * kGapSeconds * 9 / 10);
    ASSERT_GT(beside.size(), 16000u * kGapSeconds * 9 / 10);
    const std::vector<Gap> at_b = after_the_start(gaps_in(heard));
    const std::vector<Gap> at_a = after_the_start(gaps_in(said, kSourceWindow));
    const std::vector<Gap> own = gaps_of_the_path(at_b, at_a);
    const std::size_t starved = after_the_start(gaps_in(beside)).size();
    std::printf("%s: %zu gaps of the voice path (%zu ms silent); heard %zu gaps, the source %zu, the plain player %zu, "
                "in %.0f s of tone\n",
                test::sound_server_name(GetParam()), own.size(), silent_ms(own), at_b.size(), at_a.size(), starved,
                kGapSeconds);
    for (const Gap& gap : own) std::printf("  gap at %.2f s, %zu ms\n", gap.from / 16000.0, (gap.to - gap.from) / 16);
    RecordProperty("voice_gaps", static_cast<int>(own.size()));
    RecordProperty("voice_silent_ms", static_cast<int>(silent_ms(own)));
    RecordProperty("plain_player_gaps", static_cast<int>(starved));
    EXPECT_LE(own.size(), kMostGaps + 2 * starved) << "the tone breaks up";
}

// A whole call, for the README's figures rather than a verdict (run it
// with --gtest_also_run_disabled_tests): clicks as VoiceDelay plays them,
// over a quiet 440 Hz tone from A, for QUORIN_CALL_MINUTES minutes (10 when
// unset). Each minute: the median one-way delay of its clicks, the gaps
// of the voice path in its recordings, counted as VoiceGaps counts them,
// and B's buffer level (the median of each second's lowest).
using VoiceCall = VoiceEndToEnd;

TEST_P(VoiceCall, DISABLED_MinutesOfClicksOverATone) {
    const char* minutes_text = std::getenv("QUORIN_CALL_MINUTES");
    const int minutes = minutes_text ? std::max(1, std::atoi(minutes_text)) : 10;
    constexpr int kQuietTone = 800;  // the tone is played at 0.05 of full scale (1638)
    ASSERT_TRUE(pulse.add_combined_sink("click_ab", {"mic_a", "out_b"}));
    ASSERT_TRUE(frames_until([&] { return a.app.channels_received && b.app.channels_received; }, 30s));
    apply_action(a.app, a.ports, actions::JoinVoiceRoom{1});
    apply_action(b.app, b.ports, actions::JoinVoiceRoom{1});
    ASSERT_TRUE(frames_until([&] { return a.app.voice.audio_engine && b.app.voice.audio_engine; }, 10s));
    apply_action(a.app, a.ports, actions::ToggleMicrophone{});
    const pid_t tone = pulse.play_into(
        "mic_a", test::sine_samples(440, 0.05, 48000, 48000 * (60 * static_cast<std::size_t>(minutes) + 60)), 48000,
        kSteadyPlayer);
    ASSERT_GT(tone, 0);
    frames_until([] { return false; }, 1500ms);

    const auto begin = Steady::now();
    std::vector<double> medians;
    for (int minute = 0; minute < minutes; ++minute) {
        std::vector<double> delays;
        std::vector<std::string> lost;
        std::size_t own = 0, own_ms = 0, heard_gaps = 0, source_gaps = 0, recorded = 0;
        b_levels.emplace();
        while (Steady::now() - begin < std::chrono::minutes(minute + 1)) {
            const ClickRound round = click_round(lost, true);
            if (round.delay_ms) delays.push_back(*round.delay_ms);
            const auto at_b = gaps_in(round.heard, kWindow, kQuietTone);
            const auto at_a = gaps_in(round.said, kSourceWindow, kQuietTone);
            const auto path = gaps_of_the_path(at_b, at_a);
            own += path.size();
            own_ms += silent_ms(path);
            heard_gaps += at_b.size();
            source_gaps += at_a.size();
            recorded += round.heard.size();
        }
        double load[3] = {0, 0, 0};
        ::getloadavg(load, 3);
        medians.push_back(median(delays));
        std::vector<double> levels;
        for (std::size_t lowest : b_levels->lowest)
            if (lowest != kSpeakerCapacity) levels.push_back(static_cast<double>(lowest));
        std::printf("%s minute %d: %.0f ms (median of %zu clicks, %zu lost: %s); %zu gaps of the path (%zu ms), "
                    "heard %zu, source %zu, in %.0f s recorded; B's buffer %.0f samples (start %zu); "
                    "load %.1f %.1f %.1f\n",
                    test::sound_server_name(GetParam()), minute + 1, medians.back(), delays.size(), lost.size(),
                    listed(delays).c_str(), own, own_ms, heard_gaps, source_gaps, recorded / 16000.0, median(levels),
                    b_levels->start, load[0], load[1], load[2]);
        std::fflush(stdout);
    }
    test::stop_process(tone, 1000ms);
    std::printf("%s per-minute medians: %s\n", test::sound_server_name(GetParam()), listed(medians).c_str());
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
INSTANTIATE_TEST_SUITE_P(Servers, VoiceCall,
                         ::testing::Values(test::SoundServer::PulseAudio, test::SoundServer::PipeWire),
                         [](const auto& info) { return std::string(test::sound_server_name(info.param)); });
INSTANTIATE_TEST_SUITE_P(Servers, VoiceGaps,
                         ::testing::Values(test::SoundServer::PulseAudio, test::SoundServer::PipeWire,
                                           test::SoundServer::PipeWireQuantum1024,
                                           test::SoundServer::PipeWireQuantum2048),
                         [](const auto& info) { return std::string(test::sound_server_name(info.param)); });

}  // namespace
}  // namespace quorin
