// Hostile bytes as "connection.json", "audio.json" and a login file: the
// readers give their documented defaults and never crash.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "ui/saved_login.h"
#include "ui/server_address.h"
#include "audio/audio_settings.h"
#include "platform/files.h"

namespace {
std::filesystem::path scratch() {
    static const std::filesystem::path dir = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "quorin-fuzz-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        // A run ends by exit(), timed or counted; the folder of one that
        // crashed stays beside its crash.
        static char made[4096];
        pattern.copy(made, sizeof made - 1);
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(made, ignored);
        });
        return std::filesystem::path(pattern);
    }();
    return dir;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string bytes(reinterpret_cast<const char*>(data), size);
    auto dir = scratch();
    auto conn = dir / "connection.json";
    quorin::LoginFileOptions options;
    options.key_file = dir / "keys" / "login.key";
    options.now = [] { return std::chrono::system_clock::now(); };
    static const bool keyed =
        quorin::write_remembered_login(dir / "other" / "connection.json", "id", "name", "pw", options).ok();
    if (!keyed) std::abort();
    std::ofstream(conn, std::ios::binary | std::ios::trunc) << bytes;
    (void)quorin::load_saved_connection(conn, {"ws://localhost", ""});
    (void)quorin::read_audio_settings(conn);
    std::ofstream(dir / "remembered-login.bin", std::ios::binary | std::ios::trunc) << bytes;
    if (quorin::read_remembered_login(conn, "id", "name", options)) std::abort();  // forged blobs never open
    return 0;
}
