// A private sound server for audio tests: PulseAudio, or PipeWire with its
// PulseAudio service and WirePlumber (Debian 12's desktop default); its own
// folder and unix socket, null sinks as output devices and their monitors as
// input devices. PULSE_SERVER points at it while it lives.
#pragma once

#include "temp_dir.h"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quorin::test {

// Runs a program found on PATH, waits for it; its exit code and standard
// output. Standard error goes to /dev/null.
struct ProgramRun {
    int exit_code = -1;
    std::string output;
};
ProgramRun run_program(const std::vector<std::string>& args,
                       std::chrono::milliseconds limit = std::chrono::milliseconds(10000));

enum class SoundServer {
    PulseAudio,
    PipeWire,           // its default quantum: the graph's period follows the streams
    PipeWireQuantum1024,  // clock.force-quantum 1024 (21.3 ms), as set against crackling
    PipeWireQuantum2048,  // 2048 (42.7 ms), the default largest period: longer than 40 ms
};

// For test names.
const char* sound_server_name(SoundServer kind);

class PulseServer {
public:
    // Starts the server with one null sink named `first_sink`, described as
    // `first_description`, which is also the default sink.
    explicit PulseServer(const std::string& first_sink = "main",
                         const std::string& first_description = "Основные динамики")
        : PulseServer(SoundServer::PulseAudio, first_sink, first_description) {}
    explicit PulseServer(SoundServer kind, const std::string& first_sink = "main",
                         const std::string& first_description = "Основные динамики");
    ~PulseServer();
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    bool ok() const { return pid_ > 0; }
    SoundServer kind() const { return kind_; }
    const std::string& address() const { return address_; }

    // A new null sink; its module index, or none.
    std::optional<std::uint32_t> add_sink(const std::string& name, const std::string& description);
    // A silent input device that is not a monitor (a microphone); its module
    // index, or none.
    std::optional<std::uint32_t> add_source(const std::string& name, const std::string& description);
    // Lets the program started from here take the sinks' monitors as
    // microphones (QUORIN_MONITOR_INPUTS=1 while the fixture lives).
    void offer_monitors_to_programs();
    // A sink that plays whatever it gets into each of `outputs` at the same
    // moment; its module index, or none.
    std::optional<std::uint32_t> add_combined_sink(const std::string& name, const std::vector<std::string>& outputs);
    bool remove_module(std::uint32_t module);
    bool set_default_sink(const std::string& name);
    bool set_default_source(const std::string& name);
    // Moves every playback stream to the sink `to` (or every recording
    // stream to the source `to`) as a mixer would, and returns once the
    // server lists them there; false when there was none or they did not
    // get there.
    bool move_playback_streams(const std::string& to);
    bool move_recording_streams(const std::string& to);
    // Waits until every device named (a sink or a source) is in use: the
    // server lists it RUNNING, a stream playing to it or recording from it.
    // False when one is not by `limit`.
    bool wait_running(const std::vector<std::string>& devices,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(30000));
    // How many recording streams the server lists (every client's).
    std::size_t recording_streams();
    // Stops the server (SIGSTOP): it keeps its socket but answers nothing
    // until resumed (SIGCONT).
    bool pause();
    bool resume();
    // Kills the server at once (SIGKILL); the fixture then has no server.
    void kill_now();

    // Plays raw 16-bit little-endian mono samples at `rate` into `sink`, in a
    // background pacat asking for `latency` of buffering; returns its pid
    // (stop it with stop_process). A short latency starves on a busy machine
    // and plays holes of its own.
    pid_t play_into(const std::string& sink, const std::vector<std::int16_t>& samples, std::uint32_t rate,
                    std::chrono::milliseconds latency = std::chrono::milliseconds(20));
    // Records `seconds` of `source` at `rate` with parec, as 16-bit mono (the
    // average of left and right).
    std::vector<std::int16_t> record(const std::string& source, std::uint32_t rate, double seconds);

private:
    bool start_pulseaudio(const std::string& first_sink, const std::string& first_description);
    bool start_pipewire(const std::string& first_sink, const std::string& first_description);
    bool wait_ready(const std::string& socket);

    SoundServer kind_;
    TempDir dir_;
    std::string address_;
    pid_t pid_ = -1;  // the server the clients talk to (pipewire-pulse on PipeWire)
    // PipeWire's graph and its session manager, ended after pid_.
    pid_t graph_pid_ = -1;
    pid_t session_pid_ = -1;
    std::optional<std::string> old_server_;
    bool monitors_offered_ = false;
};

// n samples of a sine of `frequency` Hz and peak `amplitude` (of 32767).
std::vector<std::int16_t> sine_samples(double frequency, double amplitude, std::uint32_t rate, std::size_t n);

// The amplitude of `frequency` in `samples` (taken at `rate`), by
// correlation with a sine and a cosine: 1.0 for a full-scale sine.
double tone_amplitude(const std::vector<double>& samples, double frequency, double rate);

}  // namespace quorin::test
