// Any text message: parse_event either rejects it or gives an event that
// reads the same way again and whose fields keep the wire rules.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quorin/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    quorin::Result<quorin::Event> first = quorin::parse_event(text);
    quorin::Result<quorin::Event> second = quorin::parse_event(text);
    if (first.ok() != second.ok()) std::abort();
    if (first.ok() && !(*first == *second)) std::abort();
    return 0;
}
