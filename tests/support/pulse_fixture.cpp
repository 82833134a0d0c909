#include "pulse_fixture.h"

#include "sanitizer.h"
#include "xvfb_display.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <utility>

extern char** environ;

#if QUORIN_UNDER_ASAN
#include <sanitizer/lsan_interface.h>

// cubeb's PulseAudio backend answers every "server changed" event (the user
// picked another default sink or source) by asking for the server's details
// and drops that request without releasing it: 88 bytes each time, which no
// code outside cubeb can reach to free. libpulse hands such blocks out again
// from a free list, so the leak report names whichever call first allocated
// the block (often our own device listing) and never cubeb; libpulse's plain
// allocator is the only frame they share. Matched exactly, so that blocks
// from its zeroing allocator (contexts, main loops) stay checked.
extern "C" const char* __lsan_default_suppressions() { return "leak:^pa_xmalloc$\n"; }
#endif

namespace quorin::test {

using namespace std::chrono_literals;

ProgramRun run_program(const std::vector<std::string>& args, std::chrono::milliseconds limit) {
    ProgramRun run;
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return run;
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (pid <= 0) {
        ::close(pipe_fds[0]);
        return run;
    }
    const auto end = std::chrono::steady_clock::now() + limit;
    char buffer[65536];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{pipe_fds[0], POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        run.output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    auto code = wait_exit(pid, 1000ms);
    if (!code) {
        stop_process(pid, 500ms);
        return run;
    }
    run.exit_code = *code;
    return run;
}

const char* sound_server_name(SoundServer kind) {
    switch (kind) {
        case SoundServer::PulseAudio: return "PulseAudio";
        case SoundServer::PipeWire: return "PipeWire";
        case SoundServer::PipeWireQuantum1024: return "PipeWireQuantum1024";
        case SoundServer::PipeWireQuantum2048: return "PipeWireQuantum2048";
    }
    return "";
}

PulseServer::PulseServer(SoundServer kind, const std::string& first_sink, const std::string& first_description)
    : kind_(kind) {
    if (const char* old = std::getenv("PULSE_SERVER")) old_server_ = old;
    const bool started = kind == SoundServer::PulseAudio ? start_pulseaudio(first_sink, first_description)
                                                         : start_pipewire(first_sink, first_description);
    if (started) return;
    stop_process(pid_, 1000ms);
    stop_process(session_pid_, 1000ms);
    stop_process(graph_pid_, 1000ms);
    pid_ = session_pid_ = graph_pid_ = -1;
    if (old_server_)
        ::setenv("PULSE_SERVER", old_server_->c_str(), 1);
    else
        ::unsetenv("PULSE_SERVER");
}

bool PulseServer::wait_ready(const std::string& socket) {
    ::setenv("PULSE_SERVER", address_.c_str(), 1);
    // Ready in well under a second; the rest is for a busy machine.
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
        if (std::filesystem::exists(socket) && run_program({"pactl", "info"}, 2000ms).exit_code == 0) return true;
        if (wait_exit(pid_, 10ms)) break;
    }
    return false;
}

bool PulseServer::start_pulseaudio(const std::string& first_sink, const std::string& first_description) {
    const std::string home = dir_.path().string();
    const std::string socket = home + "/pa.sock";
    address_ = "unix:" + socket;
    // As root pulseaudio wants --system=false and a home of its own.
    pid_ = spawn_quiet({"env", "HOME=" + home, "XDG_RUNTIME_DIR=" + home, "XDG_CONFIG_HOME=" + home,
                        "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                        "--system=false", "--disable-shm=yes", "-L",
                        "module-native-protocol-unix socket=" + socket + " auth-anonymous=1", "-L",
                        "module-null-sink sink_name=" + first_sink +
                            " sink_properties='device.description=\"" + first_description + "\"'"});
    return pid_ > 0 && wait_ready(socket);
}

namespace {

void write_text(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

}  // namespace

// Everything lives in the fixture's folder (runtime, configuration, state,
// home), so neither the machine's own sound setup nor its session bus is
// touched. WirePlumber runs without a bus once the portal permissions (which
// need one) are off, and without its device monitors it opens no card.
bool PulseServer::start_pipewire(const std::string& first_sink, const std::string& first_description) {
    const std::filesystem::path root = dir_.path();
    const std::filesystem::path config = root / "config";
    write_text(config / "wireplumber/wireplumber.conf", R"(
context.properties = { log.level = 1  wireplumber.script-engine = lua-scripting }
context.spa-libs = { audio.convert.* = audioconvert/libspa-audioconvert  support.* = support/libspa-support }
context.modules = [
  { name = libpipewire-module-protocol-native }
  { name = libpipewire-module-client-node }
  { name = libpipewire-module-client-device }
  { name = libpipewire-module-adapter }
  { name = libpipewire-module-metadata }
  { name = libpipewire-module-session-manager }
]
wireplumber.components = [
  { name = libwireplumber-module-lua-scripting, type = module }
  { name = main.lua, type = config/lua }
  { name = policy.lua, type = config/lua }
]
)");
    write_text(config / "wireplumber/main.lua.d/50-default-access-config.lua",
               "default_access.properties[\"enable-flatpak-portal\"] = false\ndefault_access.rules = {}\n");
    write_text(config / "wireplumber/main.lua.d/90-enable-all.lua",
               "load_module(\"metadata\")\ndefault_access.enable()\ndevice_defaults.enable()\n"
               "stream_defaults.enable()\nload_script(\"intended-roles.lua\")\n");
    const std::filesystem::path runtime = root / "run";
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    const std::string socket = (runtime / "pulse/native").string();
    address_ = "unix:" + socket;
    // No DISPLAY: without a bus address libdbus would start a bus of its own
    // for the X display, which would outlive the fixture.
    auto with_env = [&](std::vector<std::string> program) {
        std::vector<std::string> args{"env",
                                      "-u",
                                      "DISPLAY",
                                      "-u",
                                      "DBUS_SESSION_BUS_ADDRESS",
                                      "-u",
                                      "PULSE_SERVER",
                                      "HOME=" + root.string(),
                                      "XDG_RUNTIME_DIR=" + runtime.string(),
                                      "PIPEWIRE_RUNTIME_DIR=" + runtime.string(),
                                      "XDG_CONFIG_HOME=" + config.string(),
                                      "XDG_STATE_HOME=" + (root / "state").string(),
                                      "XDG_DATA_HOME=" + (root / "data").string()};
        args.insert(args.end(), program.begin(), program.end());
        return args;
    };
    graph_pid_ = spawn_quiet(with_env({"pipewire"}));
    if (graph_pid_ <= 0) return false;
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (!std::filesystem::exists(runtime / "pipewire-0")) {
        if (std::chrono::steady_clock::now() > end || wait_exit(graph_pid_, 10ms)) return false;
    }
    const char* quantum = kind_ == SoundServer::PipeWireQuantum1024   ? "1024"
                          : kind_ == SoundServer::PipeWireQuantum2048 ? "2048"
                                                                       : nullptr;
    if (quantum &&
        run_program(with_env({"pw-metadata", "-n", "settings", "0", "clock.force-quantum", quantum})).exit_code != 0)
        return false;
    session_pid_ = spawn_quiet(with_env({"wireplumber"}));
    pid_ = spawn_quiet(with_env({"pipewire-pulse"}));
    if (session_pid_ <= 0 || pid_ <= 0 || !wait_ready(socket)) return false;
    if (!add_sink(first_sink, first_description)) return false;
    // WirePlumber picks a default a moment after the sink appears; the
    // fixture's own choice must come after that.
    while (std::chrono::steady_clock::now() < end) {
        if (set_default_sink(first_sink) && run_program({"pactl", "get-default-sink"}).output == first_sink + "\n")
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

PulseServer::~PulseServer() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
    stop_process(pid_, 3000ms);
    stop_process(session_pid_, 3000ms);
    stop_process(graph_pid_, 3000ms);
    if (monitors_offered_) ::unsetenv("QUORIN_MONITOR_INPUTS");
    if (old_server_)
        ::setenv("PULSE_SERVER", old_server_->c_str(), 1);
    else
        ::unsetenv("PULSE_SERVER");
}

std::optional<std::uint32_t> PulseServer::add_sink(const std::string& name, const std::string& description) {
    auto run = run_program({"pactl", "load-module", "module-null-sink", "sink_name=" + name,
                            "sink_properties='device.description=\"" + description + "\"'"});
    if (run.exit_code != 0) return std::nullopt;
    try {
        return static_cast<std::uint32_t>(std::stoul(run.output));
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<std::uint32_t> PulseServer::add_source(const std::string& name, const std::string& description) {
    // PipeWire's PulseAudio service has no null source: a null sink of the
    // source class stands in for one.
    auto run = kind_ == SoundServer::PulseAudio
                   ? run_program({"pactl", "load-module", "module-null-source", "source_name=" + name,
                                  "description='" + description + "'"})
                   : run_program({"pactl", "load-module", "module-null-sink", "media.class=Audio/Source/Virtual",
                                  "sink_name=" + name, "channel_map=front-left,front-right",
                                  "sink_properties='device.description=\"" + description + "\"'"});
    if (run.exit_code != 0) return std::nullopt;
    try {
        return static_cast<std::uint32_t>(std::stoul(run.output));
    } catch (...) {
        return std::nullopt;
    }
}

void PulseServer::offer_monitors_to_programs() {
    ::setenv("QUORIN_MONITOR_INPUTS", "1", 1);
    monitors_offered_ = true;
}

std::optional<std::uint32_t> PulseServer::add_combined_sink(const std::string& name,
                                                            const std::vector<std::string>& outputs) {
    std::string slaves;
    for (const std::string& output : outputs) slaves += (slaves.empty() ? "" : ",") + output;
    auto run = run_program({"pactl", "load-module", "module-combine-sink", "sink_name=" + name, "slaves=" + slaves});
    if (run.exit_code != 0) return std::nullopt;
    try {
        return static_cast<std::uint32_t>(std::stoul(run.output));
    } catch (...) {
        return std::nullopt;
    }
}

bool PulseServer::remove_module(std::uint32_t module) {
    return run_program({"pactl", "unload-module", std::to_string(module)}).exit_code == 0;
}

bool PulseServer::set_default_sink(const std::string& name) {
    return run_program({"pactl", "set-default-sink", name}).exit_code == 0;
}

bool PulseServer::set_default_source(const std::string& name) {
    return run_program({"pactl", "set-default-source", name}).exit_code == 0;
}

namespace {

// `pactl list short <kind>`: each line's first two columns, the entry's index
// and (for streams) the index of the device it is on, or (for devices) its
// name; none when pactl failed.
std::optional<std::vector<std::pair<std::string, std::string>>> list_short(const std::string& kind) {
    auto listed = run_program({"pactl", "list", "short", kind});
    if (listed.exit_code != 0) return std::nullopt;
    std::vector<std::pair<std::string, std::string>> rows;
    std::size_t line = 0;
    while (line < listed.output.size()) {
        std::size_t end = listed.output.find('\n', line);
        if (end == std::string::npos) end = listed.output.size();
        const std::string row = listed.output.substr(line, end - line);
        const std::size_t first = row.find('\t');
        if (first != std::string::npos && first > 0) {
            const std::size_t second = row.find('\t', first + 1);
            rows.emplace_back(row.substr(0, first), row.substr(first + 1, second == std::string::npos
                                                                           ? std::string::npos
                                                                           : second - first - 1));
        }
        line = end + 1;
    }
    return rows;
}

// The mixer's move, done when the server lists every stream on `to`.
// PipeWire acknowledges a move before its session manager has carried it
// out, and a move asked by a client that leaves right after the answer (as
// pactl does) may never reach the session manager: the stream then stays
// where it was. So the move is asked again while a stream is not there.
bool move_streams(const std::string& kind, const std::string& devices, const std::string& command,
                  const std::string& to) {
    std::string target;
    const auto listed_devices = list_short(devices);
    if (!listed_devices) return false;
    for (const auto& [index, name] : *listed_devices)
        if (name == to) target = index;
    const auto streams = list_short(kind);
    if (target.empty() || !streams || streams->empty()) return false;
    std::vector<std::string> moving;
    for (const auto& stream : *streams) moving.push_back(stream.first);
    // Moved in well under a second; the rest is for a busy machine.
    const auto end = std::chrono::steady_clock::now() + 30s;
    auto asked = std::chrono::steady_clock::time_point{};
    while (std::chrono::steady_clock::now() < end) {
        const auto now_listed = list_short(kind);
        if (!now_listed) continue;
        std::vector<std::string> elsewhere;
        for (const auto& [index, device] : *now_listed)
            if (device != target && std::find(moving.begin(), moving.end(), index) != moving.end())
                elsewhere.push_back(index);
        if (elsewhere.empty()) return true;
        if (std::chrono::steady_clock::now() - asked > 1s) {
            for (const std::string& index : elsewhere)
                if (run_program({"pactl", command, index, to}).exit_code != 0) return false;
            asked = std::chrono::steady_clock::now();
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

}  // namespace

bool PulseServer::move_playback_streams(const std::string& to) {
    return move_streams("sink-inputs", "sinks", "move-sink-input", to);
}

bool PulseServer::move_recording_streams(const std::string& to) {
    return move_streams("source-outputs", "sources", "move-source-output", to);
}

bool PulseServer::wait_running(const std::vector<std::string>& devices, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // `pactl list short sinks` (and sources): index, name, driver, format, state.
        std::vector<std::string> running;
        for (const char* kind : {"sinks", "sources"}) {
            const std::string listed = run_program({"pactl", "list", "short", kind}).output;
            std::size_t line = 0;
            while (line < listed.size()) {
                std::size_t end_of_line = listed.find('\n', line);
                if (end_of_line == std::string::npos) end_of_line = listed.size();
                std::vector<std::string> columns;
                std::size_t at = line;
                while (at <= end_of_line) {
                    std::size_t tab = listed.find('\t', at);
                    if (tab == std::string::npos || tab > end_of_line) tab = end_of_line;
                    columns.push_back(listed.substr(at, tab - at));
                    at = tab + 1;
                }
                if (columns.size() >= 5 && columns[4] == "RUNNING") running.push_back(columns[1]);
                line = end_of_line + 1;
            }
        }
        bool all = true;
        for (const std::string& device : devices)
            all = all && std::find(running.begin(), running.end(), device) != running.end();
        if (all) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(20ms);
    }
}

std::size_t PulseServer::recording_streams() {
    const std::string listed = run_program({"pactl", "list", "short", "source-outputs"}).output;
    return static_cast<std::size_t>(std::count(listed.begin(), listed.end(), '\n'));
}

bool PulseServer::pause() { return pid_ > 0 && ::kill(pid_, SIGSTOP) == 0; }

bool PulseServer::resume() { return pid_ > 0 && ::kill(pid_, SIGCONT) == 0; }

void PulseServer::kill_now() {
    if (pid_ <= 0) return;
    // env exec'd the server, so this is the server itself.
    ::kill(pid_, SIGKILL);
    wait_exit(pid_, 3000ms);
    pid_ = -1;
}

pid_t PulseServer::play_into(const std::string& sink, const std::vector<std::int16_t>& samples,
                             std::uint32_t rate, std::chrono::milliseconds latency) {
    auto file = dir_.path() / ("tone-" + std::to_string(samples.size()) + ".raw");
    {
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return -1;
        const char* bytes = reinterpret_cast<const char*>(samples.data());
        std::size_t left = samples.size() * 2;
        while (left > 0) {
            ssize_t n = ::write(fd, bytes, left);
            if (n <= 0) break;
            bytes += n;
            left -= static_cast<std::size_t>(n);
        }
        ::close(fd);
    }
    return spawn_quiet({"pacat", "--playback", "--raw", "-d", sink, "--format=s16le", "--channels=1",
                        "--rate=" + std::to_string(rate), "--latency-msec=" + std::to_string(latency.count()), file.string()});
}

std::vector<std::int16_t> PulseServer::record(const std::string& source, std::uint32_t rate, double seconds) {
    // Two channels, averaged here: the servers mix stereo down to mono at
    // different levels (PipeWire keeps the power, 3 dB above PulseAudio).
    auto run = run_program({"timeout", "-s", "INT", std::to_string(seconds), "parec", "--raw", "-d", source,
                            "--format=s16le", "--channels=2", "--rate=" + std::to_string(rate),
                            "--latency-msec=20"},
                           std::chrono::milliseconds(static_cast<long>(seconds * 1000) + 5000));
    auto value = [&](std::size_t i) {
        auto lo = static_cast<std::uint8_t>(run.output[2 * i]);
        auto hi = static_cast<std::uint8_t>(run.output[2 * i + 1]);
        return static_cast<int>(static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8))));
    };
    std::vector<std::int16_t> samples(run.output.size() / 4);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<std::int16_t>((value(2 * i) + value(2 * i + 1)) / 2);
    return samples;
}

std::vector<std::int16_t> sine_samples(double frequency, double amplitude, std::uint32_t rate, std::size_t n) {
    std::vector<std::int16_t> out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<std::int16_t>(std::lround(amplitude * 32767.0 *
                                                       std::sin(2 * M_PI * frequency * double(i) / rate)));
    return out;
}

double tone_amplitude(const std::vector<double>& samples, double frequency, double rate) {
    if (samples.empty()) return 0;
    double re = 0, im = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        double phase = 2 * M_PI * frequency * double(i) / rate;
        re += samples[i] * std::cos(phase);
        im += samples[i] * std::sin(phase);
    }
    return 2 * std::sqrt(re * re + im * im) / double(samples.size());
}

}  // namespace quorin::test
