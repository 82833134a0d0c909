/*
 * Wraps OpenSSL RSA private keys to make release signatures and key endorsements, and reads key
 * and endorsement files under a size cap. from_pem_file reads the PEM through read_regular_file,
 * parses it and wipes the text. The EVP_PKEY sits in a shared_ptr with the Free deleter, so copies
 * of a PrivateKey share one key. plain_signature, endorse_release_key and chain_signature all sign
 * through PrivateKey::sign and differ only in how they encode the result. Each failure path clears
 * the OpenSSL error queue so later calls never see stale errors.
 */
#include "release_signing.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "quorin/manifest.h"
#include "quorin/text.h"

namespace quorin::signing {
namespace {

// Fetches a named RSA parameter and hex-encodes its minimal big-endian bytes, with no leading zero
// byte; for example, e = 65537 gives the bytes 01 00 01 and so "010001". Returns an empty string
// when the key lacks the parameter.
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

std::optional<std::string> read_regular_file(const std::string& path, std::size_t limit) {
    // Non-blocking, so a FIFO or device given by mistake fails here instead
    // of waiting for a writer.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<std::string> out;
    // The fstat size check turns down an oversized file before any read, but the file can still
    // grow while it is read, so the loop checks the limit again.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= limit) {
        std::string text;
        char buffer[4096];
        for (;;) {
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0) break;
            // Only end of file sets the result, so an empty file yields an empty string rather
            // than none. A read error or going over the limit leaves none.
            if (n == 0) {
                out = std::move(text);
                break;
            }
            if (text.size() + static_cast<std::size_t>(n) > limit) break;
            text.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return out;
}

std::optional<PrivateKey> PrivateKey::from_pem_file(const std::string& path) {
    auto pem = read_regular_file(path, kMaxPemBytes);
    if (!pem) return std::nullopt;
    BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
    EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    // The PEM text is wiped before the string is freed, whether or not parsing succeeded.
    OPENSSL_cleanse(pem->data(), pem->size());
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
    // The first EVP_DigestSign call, with a null output buffer, only reports the largest possible
    // signature length. The second call writes the signature, and the resize then trims it to the
    // actual length.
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
    // Four characters for each started group of three bytes; for example, a 256-byte signature
    // needs 4 × 86 = 344 characters.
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
    // The root key signs the endorsement text built from the lower-case modulus, and that same
    // modulus text leads the result. The result is none if the modulus is empty or signing fails.
    if (modulus.empty() || !sig) return std::nullopt;
    return modulus + "." + encode_base64(*sig);
}

std::optional<std::string> chain_signature(std::string_view endorsement, const PrivateKey& release_key,
                                           std::string_view signed_text) {
    auto sig = release_key.sign(signed_text);
    if (!sig) return std::nullopt;
    // The endorsement is inserted verbatim and is not checked here.
    return "S1." + std::string(endorsement) + "." + encode_base64(*sig);
}

}  // namespace quorin::signing
