/*
 * Backs the scripted host with owned device records whose list position is their key; listings,
 * defaults and configurations read those records, and each opened stream keeps a copy of its
 * device's record and stays registered with the host while it exists, which is what streams()
 * reports.
 */
#include "fake_audio_host.h"

#include <algorithm>

namespace quorin::test {

FakeStream::FakeStream(FakeAudioHost& host, FakeDevice device, std::unique_ptr<StreamSink> sink)
    : host_(host), device_(std::move(device)), sink_(std::move(sink)) {
    // The stream holds the host by reference and registers here, and its destructor unregisters
    // it, so the host must outlive its streams.
    host_.live_.push_back(this);
}

FakeStream::~FakeStream() { std::erase(host_.live_, this); }

Status FakeStream::start() {
    if (device_.start_error) return Error{*device_.start_error};
    playing_ = true;
    return {};
}

Status FakeStream::pause() {
    if (device_.pause_error) return Error{*device_.pause_error};
    playing_ = false;
    return {};
}

FakeDevice& FakeAudioHost::add(Direction direction, std::optional<std::string> name, StreamConfig config) {
    auto device = std::make_unique<FakeDevice>();
    // The key is the device count before this one: the first added is "0", the third "2". Devices
    // are never removed, so keys stay unique.
    device->device = AudioDevice{direction, std::to_string(devices_.size()), std::move(name)};
    device->config = config;
    devices_.push_back(std::move(device));
    return *devices_.back();
}

FakeDevice* FakeAudioHost::find(const std::string& key) {
    for (auto& d : devices_)
        if (d->device.key == key) return d.get();
    return nullptr;
}

Result<std::vector<AudioDevice>> FakeAudioHost::enumerate_devices(Direction direction) {
    // operator[] adds an empty entry for a direction never scripted, which means the listing
    // succeeds.
    if (auto& e = list_errors_[direction]; e) return Error{*e};
    std::vector<AudioDevice> out;
    for (auto& d : devices_)
        if (d->device.direction == direction) out.push_back(d->device);
    return out;
}

std::optional<AudioDevice> FakeAudioHost::default_device(Direction direction) {
    auto& key = defaults_[direction];
    if (!key) return std::nullopt;
    if (FakeDevice* d = find(*key)) return d->device;
    return std::nullopt;
}

Result<StreamConfig> FakeAudioHost::default_config(const AudioDevice& device) {
    FakeDevice* d = find(device.key);
    if (!d) return Error{"нет такого устройства"};
    if (d->config_error) return Error{*d->config_error};
    return d->config;
}

Result<std::unique_ptr<AudioStream>> FakeAudioHost::open_stream(const AudioDevice& device, const StreamConfig&,
                                                                std::unique_ptr<StreamSink> sink) {
    // Recorded before the lookup, so unknown keys and scripted open failures also appear.
    attempts.push_back(device.key);
    FakeDevice* d = find(device.key);
    if (!d) return Error{"нет такого устройства"};
    if (d->open_error) return Error{*d->open_error};
    // The stream gets a copy of the record, so errors scripted on the device after opening do not
    // reach it.
    return std::unique_ptr<AudioStream>(std::make_unique<FakeStream>(*this, *d, std::move(sink)));
}

std::vector<FakeStream*> FakeAudioHost::streams(Direction direction) const {
    std::vector<FakeStream*> out;
    for (FakeStream* s : live_)
        if (s->device().device.direction == direction) out.push_back(s);
    return out;
}

}  // namespace quorin::test
