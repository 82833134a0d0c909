// Signed release manifests: the one place where a manifest text becomes a
// Release. A manifest is trusted only when its RSA signature verifies with a
// release key built into the program, or through a release key that the
// built-in root key signed ("S1." key chain).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quorin/encoding.h"
#include "quorin/result.h"
#include "quorin/semver.h"

namespace quorin {

// A verified manifest. Built only by verify_release_manifest/parse_release.
struct Release {
    SemVer version;
    std::string file;                // installer name, e.g. "client-0.2.19.msi"
    std::uint64_t size = 0;          // installer size in bytes
    std::string sha256;              // as written: 64 hex digits, either case
    std::string server;              // as written: a ws:// or wss:// address
    std::string certificate_sha256;  // as written: empty or 64 hex digits
    std::string manifest_text;       // the whole text as received

    bool operator==(const Release&) const = default;
};

inline constexpr std::string_view kInvalidManifestText =
    "Описание выпуска или его подпись недействительны.";
inline constexpr std::size_t kMaxManifestBytes = 16384;

// Public keys as JSON objects with hex "n" and "e". Which keys these are is
// fixed when the program is linked (production keys in the program, test
// keys in tests and tools); nothing at run time replaces them.
struct ReleaseKeys {
    std::span<const std::string_view> release_keys;  // in the order callers pass them
    std::string_view root_key;                       // signs release keys of key chains
};
const ReleaseKeys& built_in_release_keys();

// Verifies a manifest with the given release keys (plain signatures) and the
// built-in root key (key chains). The Release comes without manifest_text.
// Every failure gives kInvalidManifestText.
Result<Release> verify_release_manifest(std::string_view text,
                                        std::span<const std::string_view> release_keys);
// The same with an explicit root key.
Result<Release> verify_release_manifest(std::string_view text,
                                        std::span<const std::string_view> release_keys,
                                        std::string_view root_key);

// verify_release_manifest with manifest_text set to the text.
Result<Release> parse_release(std::string_view text,
                              std::span<const std::string_view> release_keys);

// The exact bytes a release signature covers.
std::string release_signed_text(std::string_view version, std::string_view file,
                                 std::uint64_t size, std::string_view sha256,
                                 std::string_view server, std::string_view certificate_sha256);

// The text a root key signs to vouch for a release key's modulus (768 hex).
std::string release_key_endorsement_text(std::string_view modulus_hex);

// True when every character is an ASCII letter or digit, '-', '.' or '_'.
bool is_safe_file_name(std::string_view name);

// A parsed RSA public key for PKCS#1 v1.5 SHA-256 verification.
class RsaVerifyKey {
public:
    RsaVerifyKey(RsaVerifyKey&&) noexcept;
    RsaVerifyKey& operator=(RsaVerifyKey&&) noexcept;
    ~RsaVerifyKey();

    // Sizes and exponents outside sane bounds are refused when the key is
    // built, so a verification never meets a degenerate key.
    static std::optional<RsaVerifyKey> from_components(const Bytes& modulus, const Bytes& exponent);

    // The signature must be exactly as long as the modulus.
    bool verify(std::string_view message, const Bytes& signature) const;

private:
    explicit RsaVerifyKey(void* key);
    void* key_ = nullptr;  // EVP_PKEY
};

// A JSON object whose members are all strings, with hex "n" and "e";
// other members are ignored. Anything else gives nothing.
std::optional<RsaVerifyKey> rsa_key_from_json(std::string_view json);

bool verify_key_chain(std::string_view signature, std::string_view signed_text,
                      std::string_view root_key);
bool verify_with_any_key(std::span<const std::string_view> keys, std::string_view signed_text,
                         const Bytes& signature);

}  // namespace quorin
