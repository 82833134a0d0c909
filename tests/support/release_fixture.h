// Signed manifests for tests, made with the test keys in tests/data/keys.
#pragma once

#include <string>
#include <string_view>

#include "release_signing.h"
#include "versions.h"

#include <quorin/manifest.h>

namespace quorin::test {

struct TestKeys {
    signing::PrivateKey release1;  // first built-in release key (test build)
    signing::PrivateKey release2;  // second built-in release key
    signing::PrivateKey root;      // built-in root key
    signing::PrivateKey other;     // built in nowhere
    signing::PrivateKey exponent3; // an RSA key whose public exponent is 3
};
const TestKeys& test_keys();

// Values of a manifest as written in its text.
struct ManifestFields {
    // The release after the running one.
    std::string version = version_after();
    std::string file = "client-" + version_after() + ".msi";
    std::string size = "1048576";
    std::string sha256 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    std::string server = "wss://chat.example.org/ws";
    std::string pin;
};

// The text the signature covers; Size as its number ("+0100" gives "100";
// anything unreadable gives 0, for manifests that must fail anyway).
std::string signed_text_of(const ManifestFields& fields);

// "[Update]" with the six values and the given Signature, "\n" line ends.
std::string manifest_text(const ManifestFields& fields, std::string_view signature);

// Signed with the first release key in the plain hex form.
std::string signed_manifest(const ManifestFields& fields = {});

// The release of a signed manifest of `version` with the other values as
// ManifestFields has them.
Release release_of(const std::string& version);

}  // namespace quorin::test
