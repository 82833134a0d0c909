/*
 * Turns saved device names into devices and open streams, and builds the name lists the devices
 * window shows. select_device matches a saved name byte for byte and refuses a name that more than
 * one device carries. open_side builds a stream on that device first. If that fails and fallback
 * is allowed, it tries the default device, then every enumerated device in order, and returns the
 * first stream that opens. When nothing opens, the caller gets the selection's error, not a
 * fallback's.
 */
#include "audio/device_choice.h"

#include <algorithm>
#include <functional>
#include <utility>

namespace quorin {

bool device_name_equals(std::string_view wanted, const AudioDevice& device) {
    // A device without a readable name never matches, whatever `wanted` is.
    return device.name && *device.name == wanted;
}

std::optional<AudioDevice> find_device_by_name(const std::vector<AudioDevice>& devices, std::size_t& position,
                                               std::string_view wanted) {
    for (; position < devices.size(); ++position) {
        // The post-increment returns the match and leaves `position` one past it. With names A, B,
        // A and wanted A, the first call returns index 0 with position 1, and the next returns
        // index 2 with position 3.
        if (device_name_equals(wanted, devices[position])) return devices[position++];
    }
    return std::nullopt;
}

namespace {

DeviceNames list_names(AudioHost& host, Direction direction) {
    auto devices = host.enumerate_devices(direction);
    // A failed listing becomes the variant's Error alternative, so the window can show the text in
    // place of a list.
    if (!devices) return devices.error();
    std::vector<std::string> names;
    for (const AudioDevice& device : *devices)
        if (device.name) names.push_back(*device.name);
    // std::unique removes only adjacent repeats, so the sort must come first; namesakes show once
    // here even though select_device refuses them.
    std::stable_sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

template <class Side, class Params>
using Builder = Result<Side> (*)(AudioHost&, const AudioDevice&, const Params&, bool);

template <class Side, class Params>
Result<Side> open_side(AudioHost& host, Direction direction, const std::optional<std::string>& saved,
                       bool allow_fallback, const Params& params, Builder<Side, Params> build) {
    Error selection_error;
    auto chosen = select_device(host, direction, saved);
    if (chosen) {
        // The chosen device is built with false as the last argument; the fallback attempts below
        // pass true.
        auto opened = build(host, *chosen, params, false);
        if (opened) return opened;
        selection_error = opened.error();
    } else {
        selection_error = chosen.error();
    }
    // Without fallback, the caller gets the selection's or the build's error unchanged.
    if (!allow_fallback) return selection_error;
    if (auto fallback = host.default_device(direction)) {
        if (auto opened = build(host, *fallback, params, true)) return opened;
    }
    // Then every device in the library's order, the default again included.
    if (auto devices = host.enumerate_devices(direction)) {
        for (const AudioDevice& device : *devices)
            if (auto opened = build(host, device, params, true)) return opened;
    }
    // Errors from the fallback attempts are dropped; the caller learns why the chosen device
    // failed.
    return selection_error;
}

}  // namespace

DeviceLists list_audio_devices(AudioHost& host) {
    DeviceLists lists;
    lists.inputs = list_names(host, Direction::Input);
    lists.outputs = list_names(host, Direction::Output);
    return lists;
}

Result<AudioDevice> select_device(AudioHost& host, Direction direction, const std::optional<std::string>& saved) {
    if (!saved) {
        if (auto device = host.default_device(direction)) return *device;
        return Error{"системное устройство недоступно"};
    }
    auto devices = host.enumerate_devices(direction);
    if (!devices) return devices.error();
    std::size_t position = 0;
    // `position` now sits one past the first match, so the namesake check that follows only
    // searches later devices.
    auto match = find_device_by_name(*devices, position, *saved);
    if (!match) return Error{"устройство «" + *saved + "» недоступно"};
    // Of several namesakes none is ever picked.
    if (find_device_by_name(*devices, position, *saved))
        return Error{"несколько устройств с именем «" + *saved + "»"};
    return *match;
}

Result<CaptureSide> open_input(AudioHost& host, const std::optional<std::string>& saved, bool allow_fallback,
                               const CaptureParams& params) {
    return open_side<CaptureSide, CaptureParams>(host, Direction::Input, saved, allow_fallback, params,
                                                 build_capture_stream);
}

Result<PlaybackSide> open_output(AudioHost& host, const std::optional<std::string>& saved, bool allow_fallback,
                                 const PlaybackParams& params) {
    return open_side<PlaybackSide, PlaybackParams>(host, Direction::Output, saved, allow_fallback, params,
                                                   build_playback_stream);
}

}  // namespace quorin
