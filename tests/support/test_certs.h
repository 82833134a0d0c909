// Certificates made at test time with OpenSSL: a self-signed leaf for the
// pinned path and a small CA with a leaf for the validated path.
#pragma once

#include <string>
#include <vector>

namespace quorin::test {

struct TestCert {
    std::string cert_pem;
    std::string key_pem;
    std::string der_sha256_hex;  // what a pin of this certificate is
};

// names: subjectAltName entries such as "DNS:localhost" or "IP:127.0.0.1";
// the first DNS name (or "test") is also the common name.
TestCert make_self_signed_cert(const std::vector<std::string>& names);

struct TestAuthority {
    TestCert ca;
    TestCert leaf;  // issued by ca
};

TestAuthority make_test_authority(const std::vector<std::string>& leaf_names);

}  // namespace quorin::test
