// A scripted audio host for unit tests: devices with names, defaults,
// configurations and failures set by the test; streams the test feeds or
// drains by hand and fails on purpose.
#pragma once

#include "audio/audio_host.h"

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorin::test {

struct FakeDevice {
    AudioDevice device;
    StreamConfig config;
    std::optional<std::string> config_error;
    std::optional<std::string> open_error;
    std::optional<std::string> start_error;
    std::optional<std::string> pause_error;
};

class FakeAudioHost;

class FakeStream final : public AudioStream {
public:
    FakeStream(FakeAudioHost& host, FakeDevice device, std::unique_ptr<StreamSink> sink);
    ~FakeStream() override;
    Status start() override;
    Status pause() override;
    bool on_its_device() override { return !moved; }
    bool moved = false;  // the sound system took the stream elsewhere

    // One callback with `count` samples of the stream's format.
    void deliver(void* samples, std::size_t count) { sink_->on_data(samples, count); }
    void fail(std::string_view text) { sink_->on_error(text); }

    const FakeDevice& device() const { return device_; }
    bool playing() const { return playing_; }

private:
    FakeAudioHost& host_;
    FakeDevice device_;
    std::unique_ptr<StreamSink> sink_;
    bool playing_ = false;
};

class FakeAudioHost final : public AudioHost {
public:
    // Adds a device; its key is its position among all devices added.
    FakeDevice& add(Direction direction, std::optional<std::string> name, StreamConfig config = {});
    void set_default(Direction direction, const std::optional<std::string>& key) { defaults_[direction] = key; }
    void fail_listing(Direction direction, std::optional<std::string> text) { list_errors_[direction] = text; }

    Result<std::vector<AudioDevice>> enumerate_devices(Direction direction) override;
    std::optional<AudioDevice> default_device(Direction direction) override;
    Result<StreamConfig> default_config(const AudioDevice& device) override;
    Result<std::unique_ptr<AudioStream>> open_stream(const AudioDevice& device, const StreamConfig& config,
                                                     std::unique_ptr<StreamSink> sink) override;

    // Open streams of a direction, oldest first.
    std::vector<FakeStream*> streams(Direction direction) const;
    // Keys of every open attempt, in order.
    std::vector<std::string> attempts;

private:
    friend class FakeStream;
    FakeDevice* find(const std::string& key);
    std::vector<std::unique_ptr<FakeDevice>> devices_;
    std::map<Direction, std::optional<std::string>> defaults_;
    std::map<Direction, std::optional<std::string>> list_errors_;
    std::vector<FakeStream*> live_;
};

}  // namespace quorin::test
