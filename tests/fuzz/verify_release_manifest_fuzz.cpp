// Arbitrary manifest texts: the verifier must answer, never crash, and
// never accept values that break its rules.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quorin/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto& keys = quorin::built_in_release_keys();
    auto release = quorin::verify_release_manifest(text, keys.release_keys);
    if (release.ok()) {
        if (release->size < 1 || release->size > 134217728 || !quorin::is_safe_file_name(release->file) ||
            !release->file.ends_with(".msi"))
            std::abort();
    } else if (release.error().text != quorin::kInvalidManifestText) {
        std::abort();
    }
    (void)quorin::rsa_key_from_json(text);
    (void)quorin::decode_base64(text);
    (void)quorin::parse_semver(text);
    return 0;
}
