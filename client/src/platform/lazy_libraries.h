// The libraries opened on first use. Their functions keep the names and
// signatures of the libraries' headers, so callers are written as if linked;
// while a library is missing its functions return the library's own failure
// values, and its text functions this text.
#pragma once

#include <quorin/result.h>

namespace quorin {

Status open_curl();     // libcurl, set up with CURL_GLOBAL_DEFAULT once opened
Status open_archive();  // libarchive
Status open_cubeb();    // cubeb
Status open_pulse();    // libpulse (the device listing)
Status open_systemd();  // libsystemd (the tray's sd-bus)
Status open_sqlite();   // SQLite (the chat store)
Status open_fontconfig(); // fontconfig (the fallback faces)
Status open_ssl();      // libssl (TLS connections)

// libsystemd's sd_bus_object_vtable_format, which the first element of an
// sd-bus object table names; nullptr while the library is missing.
const unsigned* sd_bus_vtable_format();

}  // namespace quorin
