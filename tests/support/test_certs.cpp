/*
 * Generates P-256 keys and X.509 v3 certificates signed with SHA-256, then exports them as PEM
 * together with the SHA-256 of the certificate's DER. make_cert serves both callers: with no
 * issuer the certificate signs itself. A CA gets CA extensions, and a leaf gets CA:FALSE and its
 * subjectAltName. unique_ptr deleters free keys and certificates, and every failed step throws
 * std::runtime_error through check.
 */
#include "test_certs.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

#include <quorin/text.h>

namespace quorin::test {

namespace {

struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

Key make_key() {
    Key key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key");
    return key;
}

// "DNS:localhost" gives "localhost"; a list with only IP entries gives "test".
std::string first_dns(const std::vector<std::string>& names) {
    for (const auto& n : names) {
        if (n.rfind("DNS:", 0) == 0) return n.substr(4);
    }
    return "test";
}

// The context names both issuer and subject, so "hash" builds the subject key identifier from the
// certificate's own key. The null configuration means no config database. -1 appends the
// extension.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

Cert make_cert(EVP_PKEY* key, const std::string& cn, X509* issuer, EVP_PKEY* issuer_key,
               const std::vector<std::string>& names, bool is_ca, long serial) {
    Cert cert(X509_new());
    check(cert != nullptr, "x509");
    // The version field counts from zero, so 2 means X.509 v3.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Valid from an hour ago to 30 days ahead, so a slightly late clock still accepts it at once.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24 * 30);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    // Without an issuer, the issuer name is the certificate's own subject.
    X509* signer = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    if (is_ca) {
        add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
        add_ext(cert.get(), signer, NID_subject_key_identifier, "hash");
    } else {
        add_ext(cert.get(), signer, NID_basic_constraints, "CA:FALSE");
        std::string san;
        for (const auto& n : names) san += (san.empty() ? "" : ",") + n;
        if (!san.empty()) add_ext(cert.get(), signer, NID_subject_alt_name, san);
    }
    // The issuer's key signs when one is given, otherwise the certificate's own key does.
    check(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "sign");
    return cert;
}

TestCert to_pem(X509* cert, EVP_PKEY* key) {
    TestCert out;
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    // data points into the BIO, so it is copied into the string before the BIO is freed.
    long len = BIO_get_mem_data(bio, &data);
    out.cert_pem.assign(data, static_cast<std::size_t>(len));
    BIO_free(bio);
    bio = BIO_new(BIO_s_mem());
    // Written without a cipher, so the key PEM is unencrypted.
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    len = BIO_get_mem_data(bio, &data);
    out.key_pem.assign(data, static_cast<std::size_t>(len));
    BIO_free(bio);
    unsigned char* der = nullptr;
    // With *der null, i2d_X509 allocates the buffer, which OPENSSL_free releases. The hash of
    // these bytes is the pin.
    const int der_len = i2d_X509(cert, &der);
    check(der_len > 0, "der");
    out.der_sha256_hex = sha256_hex(std::string_view(reinterpret_cast<char*>(der),
                                                     static_cast<std::size_t>(der_len)));
    OPENSSL_free(der);
    return out;
}

}  // namespace

TestCert make_self_signed_cert(const std::vector<std::string>& names) {
    Key key = make_key();
    // Serial 1 and no issuer: a self-signed leaf whose SANs are names.
    Cert cert = make_cert(key.get(), first_dns(names), nullptr, nullptr, names, false, 1);
    return to_pem(cert.get(), key.get());
}

TestAuthority make_test_authority(const std::vector<std::string>& leaf_names) {
    Key ca_key = make_key();
    // The CA has serial 1 and its leaf serial 2, so the two differ under the same issuer name.
    Cert ca = make_cert(ca_key.get(), "Quorin Test CA", nullptr, nullptr, {}, true, 1);
    Key leaf_key = make_key();
    Cert leaf =
        make_cert(leaf_key.get(), first_dns(leaf_names), ca.get(), ca_key.get(), leaf_names, false, 2);
    return TestAuthority{to_pem(ca.get(), ca_key.get()), to_pem(leaf.get(), leaf_key.get())};
}

}  // namespace quorin::test
