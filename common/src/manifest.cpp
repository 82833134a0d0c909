/*
 * Checks a signed release manifest and the RSA keys that sign it. verify_release_manifest bounds
 * the text, requires UTF-8, drops leading byte order marks, collects the key=value lines of the
 * [Update] section and validates each field. It then rebuilds the exact text the signer covered
 * and accepts the release only if a signature over that text verifies. A signature starting "S1."
 * is checked as a chain from the root key; any other is hex and may match any one of the given
 * release keys. RsaVerifyKey owns each OpenSSL key.
 */
#include "quorin/manifest.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <map>
#include <memory>

#include "quorin/json.h"
#include "quorin/text.h"
#include "quorin/url.h"

namespace quorin {
namespace {

constexpr std::uint64_t kMaxInstallerSize = 134217728;  // 128 MiB
constexpr std::size_t kMaxFileNameBytes = 150;
constexpr std::size_t kChainModulusHexDigits = 768;  // RSA-3072
// Keys outside these bounds are refused: a short modulus is forgeable and a
// tiny exponent such as 1 makes every signature "verify".
constexpr int kMinModulusBits = 2048;
constexpr int kMaxModulusBits = 4096;
constexpr int kMaxExponentBits = 33;

Error invalid() { return Error{std::string(kInvalidManifestText)}; }

struct BnFree {
    void operator()(BIGNUM* p) const { BN_free(p); }
};
struct ParamBldFree {
    void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
};
struct ParamFree {
    void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

// BN_bin2bn reads the bytes as a big-endian unsigned number; a null result makes the callers
// refuse the key.
BnPtr bignum_from(const Bytes& bytes) {
    return BnPtr(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}

// Lines of the manifest, with the "\r" of a "\r\n" end and Unicode white
// space around each line removed.
template <class F>
void for_each_trimmed_line(std::string_view text, F&& f) {
    std::size_t start = 0;
    // Because the test is <=, a text ending in "\n" yields one last empty line; a false from f
    // stops the walk early.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        std::string_view line = text.substr(start, end == std::string_view::npos ? text.npos : end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!f(trim_white_space(line))) return;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
}

// Key/value pairs of every "[Update]" section; nullopt on a repeated key.
std::optional<std::map<std::string_view, std::string_view>> read_update_section(std::string_view text) {
    std::map<std::string_view, std::string_view> values;
    bool in_update = false;
    bool repeated = false;
    for_each_trimmed_line(text, [&](std::string_view line) {
        // Any line starting with '[' opens a section, and only an exact "[Update]" line turns
        // collection on; a later [Update] section adds to the same map.
        if (!line.empty() && line.front() == '[') {
            in_update = line == "[Update]";
            return true;
        }
        if (!in_update) return true;
        // Key and value are split at the first '=' with no trimming around it, so "Version =
        // 1.0.0" stores the key "Version " and the field counts as missing. Lines without '=' are
        // skipped.
        std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) return true;
        // A repeated key, even across two [Update] sections, stops the walk and rejects the
        // manifest instead of choosing one value.
        if (!values.emplace(line.substr(0, eq), line.substr(eq + 1)).second) {
            repeated = true;
            return false;
        }
        return true;
    });
    if (repeated) return std::nullopt;
    return values;
}

bool is_hex_digest(std::string_view value) {
    // 64 hexadecimal digits in either case, since decode_hex accepts both.
    return value.size() == 64 && decode_hex(value).has_value();
}

// Lower case only, unlike is_hex_digest: the endorsement signs the modulus text itself, so that
// text must have one spelling.
bool is_lower_hex(std::string_view s) {
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

}  // namespace

// ---- RSA keys ----

RsaVerifyKey::RsaVerifyKey(void* key) : key_(key) {}
RsaVerifyKey::RsaVerifyKey(RsaVerifyKey&& other) noexcept : key_(std::exchange(other.key_, nullptr)) {}
// Frees the key held before taking the other one's; the source is left null so its destructor
// frees nothing.
RsaVerifyKey& RsaVerifyKey::operator=(RsaVerifyKey&& other) noexcept {
    if (this != &other) {
        EVP_PKEY_free(static_cast<EVP_PKEY*>(key_));
        key_ = std::exchange(other.key_, nullptr);
    }
    return *this;
}
RsaVerifyKey::~RsaVerifyKey() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

std::optional<RsaVerifyKey> RsaVerifyKey::from_components(const Bytes& modulus, const Bytes& exponent) {
    BnPtr n = bignum_from(modulus);
    BnPtr e = bignum_from(exponent);
    if (!n || !e) return std::nullopt;
    int bits = BN_num_bits(n.get());
    // The modulus must be odd with 2048 to 4096 bits. The exponent must be odd with 2 to 33 bits,
    // so 3 is the smallest accepted and 65537 (17 bits) passes.
    if (bits < kMinModulusBits || bits > kMaxModulusBits || !BN_is_odd(n.get())) return std::nullopt;
    if (!BN_is_odd(e.get()) || BN_num_bits(e.get()) < 2 || BN_num_bits(e.get()) > kMaxExponentBits)
        return std::nullopt;

    // The numbers are handed to OpenSSL as named parameters and built into a public-only RSA key;
    // each failed step clears OpenSSL's queued errors before returning.
    std::unique_ptr<OSSL_PARAM_BLD, ParamBldFree> bld(OSSL_PARAM_BLD_new());
    if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get())) {
        ERR_clear_error();
        return std::nullopt;
    }
    std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    EVP_PKEY* key = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0 || !key) {
        ERR_clear_error();
        return std::nullopt;
    }
    return RsaVerifyKey(key);
}

bool RsaVerifyKey::verify(std::string_view message, const Bytes& signature) const {
    auto* key = static_cast<EVP_PKEY*>(key_);
    // The signature must be exactly as long as the modulus in bytes, e.g. 384 for a 3072-bit key.
    if (!key || signature.empty() || static_cast<int>(signature.size()) != EVP_PKEY_get_size(key))
        return false;
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;
    // Verifies an RSA PKCS#1 v1.5 signature over the SHA-256 digest of message; the && chain stops
    // at the first step that fails.
    bool ok = md && EVP_DigestVerifyInit_ex(md.get(), &pctx, "SHA256", nullptr, nullptr, key, nullptr) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1 &&
              EVP_DigestVerify(md.get(), signature.data(), signature.size(),
                               reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    ERR_clear_error();
    return ok;
}

std::optional<RsaVerifyKey> rsa_key_from_json(std::string_view json) {
    auto value = parse_json(json);
    if (!value || !value->is_object()) return std::nullopt;
    // Every member must be a string; string members other than n and e are allowed and ignored.
    for (const JsonMember& member : value->members)
        if (!member.value.is_string()) return std::nullopt;
    // A second "n" or "e" would leave it open which one is meant.
    if (value->count("n") != 1 || value->count("e") != 1) return std::nullopt;
    auto modulus = decode_hex(value->find("n")->text);
    auto exponent = decode_hex(value->find("e")->text);
    if (!modulus || !exponent) return std::nullopt;
    return RsaVerifyKey::from_components(*modulus, *exponent);
}

bool verify_with_any_key(std::span<const std::string_view> keys, std::string_view signed_text,
                         const Bytes& signature) {
    // Each key text is parsed again on every call; a key that does not parse is skipped, and the
    // first key that verifies decides.
    for (std::string_view json : keys) {
        auto key = rsa_key_from_json(json);
        if (key && key->verify(signed_text, signature)) return true;
    }
    return false;
}

bool verify_key_chain(std::string_view signature, std::string_view signed_text, std::string_view root_key) {
    std::string_view parts[4];
    std::size_t count = 0;
    std::size_t start = 0;
    // Splits at dots into at most four parts, and a fifth part returns false before it is stored;
    // "S1.a.b.c" gives S1, a, b, c.
    while (true) {
        std::size_t dot = signature.find('.', start);
        if (count == 4) return false;
        parts[count++] = signature.substr(start, dot == std::string_view::npos ? signature.npos : dot - start);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (count != 4 || parts[0] != "S1") return false;
    std::string_view modulus_hex = parts[1];
    // 768 lower-case hexadecimal digits are 384 bytes, a 3072-bit modulus.
    if (modulus_hex.size() != kChainModulusHexDigits || !is_lower_hex(modulus_hex)) return false;

    auto root = rsa_key_from_json(root_key);
    if (!root) return false;
    auto endorsement = decode_base64(parts[2]);
    // The root key vouches for the release modulus by signing its endorsement text; only after
    // that check is the modulus built into a key.
    if (!endorsement || !root->verify(release_key_endorsement_text(modulus_hex), *endorsement)) return false;

    auto modulus = decode_hex(modulus_hex);
    if (!modulus) return false;
    // The release key's exponent is fixed at 65537 (bytes 01 00 01), and the fourth part is its
    // signature over signed_text.
    auto release_key = RsaVerifyKey::from_components(*modulus, Bytes{0x01, 0x00, 0x01});
    if (!release_key) return false;
    auto release_signature = decode_base64(parts[3]);
    return release_signature && release_key->verify(signed_text, *release_signature);
}

// ---- manifests ----

bool is_safe_file_name(std::string_view name) {
    // Accepts only ASCII letters, digits, '-', '.' and '_'. An empty name passes here, so callers
    // check the length themselves.
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '.' || c == '_';
        if (!ok) return false;
    }
    return true;
}

std::string release_signed_text(std::string_view version, std::string_view file, std::uint64_t size,
                                std::string_view sha256, std::string_view server,
                                std::string_view certificate_sha256) {
    // A fixed first line, then one line for each field, each ending in '\n'. Version 1.2.3, file
    // a.msi and size 42 give "quorin-chat/windows-x64\n1.2.3\na.msi\n42\n", followed by the
    // digest, server and pin lines; an empty pin still adds its empty line.
    std::string out = "quorin-chat/windows-x64\n";
    for (std::string_view part : {version, file}) {
        out += part;
        out += '\n';
    }
    out += std::to_string(size);
    out += '\n';
    for (std::string_view part : {sha256, server, certificate_sha256}) {
        out += part;
        out += '\n';
    }
    return out;
}

std::string release_key_endorsement_text(std::string_view modulus_hex) {
    std::string out = "quorin-chat/release-key-v1\n";
    out += modulus_hex;
    out += '\n';
    return out;
}

Result<Release> verify_release_manifest(std::string_view text, std::span<const std::string_view> release_keys,
                                        std::string_view root_key) {
    if (text.size() > kMaxManifestBytes) return invalid();
    if (!is_valid_utf8(text)) return invalid();
    // Size and UTF-8 are checked on the text as given, before byte order marks are removed; the
    // loop removes any number of leading ones.
    constexpr std::string_view kBom = "\xEF\xBB\xBF";
    while (text.starts_with(kBom)) text.remove_prefix(kBom.size());

    auto section = read_update_section(text);
    if (!section) return invalid();
    auto value_of = [&](std::string_view key) -> std::optional<std::string_view> {
        auto it = section->find(key);
        if (it == section->end()) return std::nullopt;
        return it->second;
    };

    auto version_text = value_of("Version");
    if (!version_text) return invalid();
    auto version = parse_semver(*version_text);
    if (!version) return invalid();
    auto file = value_of("File");
    auto sha256 = value_of("SHA256");
    if (!file || !sha256) return invalid();
    auto size_text = value_of("Size");
    if (!size_text) return invalid();
    // parse_decimal allows a '+' and leading zeros, but the signed text is rebuilt from the
    // number, so "Size=+0042" is signed as "42".
    auto size = parse_decimal(*size_text, UINT64_MAX);
    if (!size) return invalid();
    auto server = value_of("Server");
    auto pin = value_of("CertificateSHA256");
    if (!server || !pin) return invalid();

    auto url = parse_url(*server);
    if (!url) return invalid();
    // The server must be a ws or wss address with a non-empty host and no user name or password; a
    // port is allowed.
    if (url->scheme != "ws" && url->scheme != "wss") return invalid();
    if (!url->host || url->host->text.empty()) return invalid();
    if (!url->username.empty() || !url->password.empty()) return invalid();

    if (file->size() < 4 || !file->ends_with(".msi") || !is_safe_file_name(*file) ||
        file->size() > kMaxFileNameBytes)
        return invalid();
    if (*size < 1 || *size > kMaxInstallerSize) return invalid();
    if (!is_hex_digest(*sha256)) return invalid();
    // The certificate pin may be empty; when one is given it must be a 64-digit hexadecimal digest
    // and the server must use wss.
    if (!pin->empty() && (url->scheme != "wss" || !is_hex_digest(*pin))) return invalid();

    // Apart from Size, the signed text uses each field exactly as written, so the server is
    // covered byte for byte rather than in its parsed form.
    std::string signed_text = release_signed_text(*version_text, *file, *size, *sha256, *server, *pin);

    auto signature = value_of("Signature");
    if (!signature) return invalid();
    bool genuine = false;
    // An "S1." signature goes through the root-endorsed key chain; any other must be hex and
    // verify under one of release_keys.
    if (signature->starts_with("S1.")) {
        genuine = verify_key_chain(*signature, signed_text, root_key);
    } else {
        auto bytes = decode_hex(*signature);
        genuine = bytes && verify_with_any_key(release_keys, signed_text, *bytes);
    }
    if (!genuine) return invalid();

    Release release;
    release.version = std::move(*version);
    release.file = std::string(*file);
    release.size = *size;
    release.sha256 = std::string(*sha256);
    // The server is kept as written in the manifest, not as the parsed URL's href.
    release.server = std::string(*server);
    release.certificate_sha256 = std::string(*pin);
    return release;
}

Result<Release> verify_release_manifest(std::string_view text, std::span<const std::string_view> release_keys) {
    return verify_release_manifest(text, release_keys, built_in_release_keys().root_key);
}

Result<Release> parse_release(std::string_view text, std::span<const std::string_view> release_keys) {
    auto release = verify_release_manifest(text, release_keys);
    if (!release) return release;
    // The text is stored unchanged, byte order marks included, because only the inner call's copy
    // of the view was shortened.
    release->manifest_text = std::string(text);
    return release;
}

}  // namespace quorin
