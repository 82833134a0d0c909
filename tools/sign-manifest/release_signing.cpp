#include "release_signing.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>

#include "quorin/manifest.h"
#include "quorin/text.h"

namespace quorin::signing {
namespace {

std::string bignum_hex(EVP_PKEY* key, const char* name, bool upper_case) {
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) {
        ERR_clear_error();
        return "";
    }
    Bytes bytes(static_cast<std::size_t>(BN_num_bytes(bn)));
    BN_bn2bin(bn, bytes.data());
    BN_free(bn);
    std::string hex = to_hex_lower(bytes.data(), bytes.size());
    if (upper_case)
        for (char& c : hex) c = static_cast<char>(c >= 'a' && c <= 'f' ? c - 'a' + 'A' : c);
    return hex;
}

}  // namespace

void PrivateKey::Free::operator()(void* key) const { EVP_PKEY_free(static_cast<EVP_PKEY*>(key)); }

std::optional<PrivateKey> PrivateKey::from_pem_file(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return std::nullopt;
    EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    if (!key) {
        ERR_clear_error();
        return std::nullopt;
    }
    PrivateKey out;
    out.key_ = std::shared_ptr<void>(key, Free{});
    return out;
}

std::optional<Bytes> PrivateKey::sign(std::string_view message) const {
    auto* key = static_cast<EVP_PKEY*>(key_.get());
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    std::size_t length = 0;
    Bytes out;
    bool ok = md && EVP_DigestSignInit_ex(md, &pctx, "SHA256", nullptr, nullptr, key, nullptr) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
              EVP_DigestSign(md, nullptr, &length, reinterpret_cast<const unsigned char*>(message.data()),
                             message.size()) == 1;
    if (ok) {
        out.resize(length);
        ok = EVP_DigestSign(md, out.data(), &length, reinterpret_cast<const unsigned char*>(message.data()),
                            message.size()) == 1;
        out.resize(length);
    }
    EVP_MD_CTX_free(md);
    if (!ok) {
        ERR_clear_error();
        return std::nullopt;
    }
    return out;
}

std::string PrivateKey::modulus_hex_lower() const {
    return bignum_hex(static_cast<EVP_PKEY*>(key_.get()), OSSL_PKEY_PARAM_RSA_N, false);
}

std::string PrivateKey::public_key_json(bool upper_case) const {
    auto* key = static_cast<EVP_PKEY*>(key_.get());
    std::string e = bignum_hex(key, OSSL_PKEY_PARAM_RSA_E, upper_case);
    return "{\"n\":\"" + bignum_hex(key, OSSL_PKEY_PARAM_RSA_N, upper_case) + "\",\"e\":\"" + e + "\"}";
}

std::string encode_base64(const Bytes& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::optional<std::string> plain_signature(const PrivateKey& release_key, std::string_view signed_text,
                                           bool upper_case) {
    auto sig = release_key.sign(signed_text);
    if (!sig) return std::nullopt;
    std::string hex = to_hex_lower(sig->data(), sig->size());
    if (upper_case)
        for (char& c : hex) c = static_cast<char>(c >= 'a' && c <= 'f' ? c - 'a' + 'A' : c);
    return hex;
}

std::optional<std::string> endorse_release_key(const PrivateKey& root_key, const PrivateKey& release_key) {
    std::string modulus = release_key.modulus_hex_lower();
    auto sig = root_key.sign(release_key_endorsement_text(modulus));
    if (modulus.empty() || !sig) return std::nullopt;
    return modulus + "." + encode_base64(*sig);
}

std::optional<std::string> chain_signature(std::string_view endorsement, const PrivateKey& release_key,
                                           std::string_view signed_text) {
    auto sig = release_key.sign(signed_text);
    if (!sig) return std::nullopt;
    return "S1." + std::string(endorsement) + "." + encode_base64(*sig);
}

}  // namespace quorin::signing
