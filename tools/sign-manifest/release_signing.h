// Signing side of release manifests: what a publisher (and the tests) use to
// make manifests that the program's verifier accepts.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quorin/encoding.h"

namespace quorin::signing {

// A PEM private key file is a few kilobytes; anything far larger is no key.
inline constexpr std::size_t kMaxPemBytes = 1 << 20;

// The whole content of a regular file of at most `limit` bytes; nothing for
// anything else (FIFOs and devices included), without ever blocking on it.
std::optional<std::string> read_regular_file(const std::string& path, std::size_t limit);

class PrivateKey {
public:
    static std::optional<PrivateKey> from_pem_file(const std::string& path);

    // RSA PKCS#1 v1.5 over SHA-256; as long as the modulus.
    std::optional<Bytes> sign(std::string_view message) const;
    std::string modulus_hex_lower() const;
    // Empty when the key holds no RSA parameters.
    // {"n":"...","e":"..."} in lower- or upper-case hex.
    std::string public_key_json(bool upper_case) const;

private:
    struct Free {
        void operator()(void* key) const;
    };
    std::shared_ptr<void> key_;  // EVP_PKEY
};

std::string encode_base64(const Bytes& bytes);

// The hex form checked against the built-in release keys.
std::optional<std::string> plain_signature(const PrivateKey& release_key, std::string_view signed_text, bool upper_case = false);

// "<modulus hex>.<root signature, Base64>": the root key vouching for a release key.
std::optional<std::string> endorse_release_key(const PrivateKey& root_key, const PrivateKey& release_key);

// "S1.<endorsement>.<release signature, Base64>".
std::optional<std::string> chain_signature(std::string_view endorsement, const PrivateKey& release_key,
                            std::string_view signed_text);

}  // namespace quorin::signing
