// Any text through the URL parser and the address check: no crash, and a
// parsed URL reads back to itself.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <quorin/url.h>

#include "ui/server_address.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    auto url = quorin::parse_url(text);
    if (url) {
        std::string href = url->href();
        auto again = quorin::parse_url(href);
        // Serialising is idempotent for special schemes.
        if (url->special() && (!again || again->href() != href)) std::abort();
    }
    std::size_t cut = text.find('\n');
    std::string pin = cut == std::string::npos ? "" : text.substr(cut + 1);
    auto settings = quorin::validate_server_address(text.substr(0, cut), pin);
    if (settings) {
        auto twice = quorin::validate_server_address(settings->url, settings->pin);
        if (!twice || *twice != *settings) std::abort();
    }
    (void)quorin::is_local_ws_address({text, ""});
    return 0;
}
