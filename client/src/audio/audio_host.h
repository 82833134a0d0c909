// The audio device library as the voice engine sees it: devices per
// direction, their names and default configurations, and streams whose
// data and error callbacks run on the library's own threads. The real one
// is cubeb (cubeb_host.h); tests script a fake (tests/support).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <quorin/result.h>

#include "audio/stream_config.h"

namespace quorin {

enum class Direction { Input, Output };

// One endpoint. `key` is the library's identifier (empty: the library's own
// default route); `name` is none when the library cannot tell it.
struct AudioDevice {
    Direction direction = Direction::Input;
    std::string key;
    std::optional<std::string> name;
    bool operator==(const AudioDevice&) const = default;
};

// What a stream calls on the library's threads. on_data must not wait or
// touch the heap; on_error runs once the stream has failed for good.
class StreamSink {
public:
    virtual ~StreamSink() = default;
    // `samples` interleaved values of the stream's format (input: read them;
    // output: fill them).
    virtual void on_data(void* samples, std::size_t count) noexcept = 0;
    virtual void on_error(std::string_view text) noexcept = 0;
};

// An open stream; created paused. Dropping it stops it first, after which
// its sink is no longer called.
class AudioStream {
public:
    virtual ~AudioStream() = default;
    virtual Status start() = 0;
    virtual Status pause() = 0;
    // For callers that must not wait for the sound system: a failure may
    // come later, through the sink's on_error, instead of the result.
    virtual Status start_without_waiting() { return start(); }
    virtual Status pause_without_waiting() { return pause(); }
    // False once the sound system has moved the stream off its device because
    // the device is gone (PulseAudio moves the streams of a removed device
    // instead of failing them). A move to another device while the old one
    // is still there is the user's, made in the system's mixer: the stream
    // then counts as on its new device.
    virtual bool on_its_device() { return true; }
};

class AudioHost {
public:
    virtual ~AudioHost() = default;
    // In the library's order; the error is a text for the user.
    virtual Result<std::vector<AudioDevice>> enumerate_devices(Direction direction) = 0;
    // None when the system has no default device of the direction.
    virtual std::optional<AudioDevice> default_device(Direction direction) = 0;
    virtual Result<StreamConfig> default_config(const AudioDevice& device) = 0;
    // A paused stream on the device with the configuration; the sink is kept
    // by the stream.
    virtual Result<std::unique_ptr<AudioStream>> open_stream(const AudioDevice& device,
                                                             const StreamConfig& config,
                                                             std::unique_ptr<StreamSink> sink) = 0;
};

}  // namespace quorin
