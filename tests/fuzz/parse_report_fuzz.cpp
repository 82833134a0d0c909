// Any file content: parse_report either rejects it or gives a Report that
// survives a write and a second read unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "quorin/report.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    quorin::Result<quorin::Report> report = quorin::parse_report(bytes);
    if (!report.ok()) return 0;
    std::string written;
    quorin::serialize_report(*report, written);
    quorin::Result<quorin::Report> again = quorin::parse_report(written);
    if (!again.ok() || !(*again == *report)) std::abort();
    return 0;
}
