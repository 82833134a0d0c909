// The sound server's devices, read with libpulse's own introspection on a
// connection of ours that only the calling thread drives: a reply that does
// not come costs the caller its deadline, and one that libpulse gives up on
// (after its own 30 s) reaches callbacks that accept none, on the same
// thread. cubeb's listing instead dereferences that missing reply on the
// library's thread. One thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <quorin/result.h>

#include "audio/audio_host.h"
#include "audio/stream_config.h"

struct pa_mainloop;
struct pa_context;

namespace quorin {

inline constexpr std::string_view kNoAnswerText = "звуковая система не отвечает";

struct PulseDevice {
    std::string name;                        // the server's name of the sink or source
    std::optional<std::string> description;  // none when it is not UTF-8
    // The server numbers each device it makes: a device unloaded and made
    // again under the same name has a new index.
    std::uint32_t index = 0;
    bool monitor = false;  // a sink's loopback source
    SampleFormat format = SampleFormat::Other;
    std::uint32_t channels = 0;
    std::uint32_t rate = 0;
};

struct PulseListing {
    std::vector<PulseDevice> devices;  // in the server's order
    std::string default_name;          // empty when the server names none

    const PulseDevice* find(std::string_view name) const;
};

class PulseDevices {
public:
    using Deadline = std::chrono::steady_clock::time_point;

    PulseDevices();
    ~PulseDevices();
    PulseDevices(const PulseDevices&) = delete;
    PulseDevices& operator=(const PulseDevices&) = delete;

    // The sinks (output) or sources (input) and the server's default one.
    // While something asked earlier still has no answer, fails at once.
    Result<PulseListing> list(Direction direction, Deadline deadline);

private:
    struct Query;

    Status catch_up();
    Status connect(Deadline deadline);
    bool run_until(const std::function<bool()>& done, Deadline deadline);
    void drop_connection();

    pa_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    // Asked of a server that has not answered by the asker's deadline; its
    // callbacks may still come.
    std::unique_ptr<Query> pending_;
    bool late_ = false;  // a connection or `pending_` is still waited for
};

}  // namespace quorin
