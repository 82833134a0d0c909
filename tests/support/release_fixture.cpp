/*
 * Loads the private test keys once from the test data folder and writes manifest text from
 * ManifestFields. signed_manifest signs that text with the first release key, and release_of
 * parses the result against the built-in release keys, so a test can get a valid Release for any
 * version string.
 */
#include "release_fixture.h"

#include <cstdlib>
#include <iostream>

#include "quorin/manifest.h"

#include <gtest/gtest.h>

namespace quorin::test {
namespace {

signing::PrivateKey load(const char* name) {
    std::string path = std::string(QUORIN_TEST_DATA_DIR) + "/keys/" + name + ".pem";
    auto key = signing::PrivateKey::from_pem_file(path);
    if (!key) {
        std::cerr << "missing test key " << path << "\n";
        // A missing key file ends the whole test process, not just one test, because every signing
        // helper here depends on these keys.
        std::abort();
    }
    return *key;
}

}  // namespace

const TestKeys& test_keys() {
    // Built on the first call and never deleted, so the returned reference stays valid until the
    // process exits.
    static const TestKeys* keys = new TestKeys{load("release1"), load("release2"), load("root"), load("other"),
                                               load("exponent3")};
    return *keys;
}

std::string signed_text_of(const ManifestFields& fields) {
    std::string_view digits = fields.size;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    std::uint64_t size = 0;
    for (char c : digits) {
        // Guards size * 10 + digit against passing UINT64_MAX; a non-digit or an overflow sets the
        // size to 0. For example "+0100" gives 100, "12a" gives 0, and an empty Size gives 0
        // because the loop never runs.
        if (c < '0' || c > '9' || size > (UINT64_MAX - static_cast<std::uint64_t>(c - '0')) / 10) {
            size = 0;
            break;
        }
        size = size * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return release_signed_text(fields.version, fields.file, size, fields.sha256, fields.server, fields.pin);
}

std::string manifest_text(const ManifestFields& fields, std::string_view signature) {
    return "[Update]\nVersion=" + fields.version + "\nFile=" + fields.file + "\nSize=" + fields.size +
           "\nSHA256=" + fields.sha256 + "\nServer=" + fields.server + "\nCertificateSHA256=" + fields.pin +
           "\nSignature=" + std::string(signature) + "\n";
}

std::string signed_manifest(const ManifestFields& fields) {
    return manifest_text(fields, signing::plain_signature(test_keys().release1, signed_text_of(fields)).value());
}

Release release_of(const std::string& version) {
    ManifestFields fields;
    fields.version = version;
    auto release = parse_release(signed_manifest(fields), built_in_release_keys().release_keys);
    // A failed parse is recorded as a test failure naming the version, and the test goes on.
    EXPECT_TRUE(release) << version;
    return release.value();
}

}  // namespace quorin::test
