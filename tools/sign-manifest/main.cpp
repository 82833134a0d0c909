// quorin-sign-manifest: makes signed release manifests.
//
//   quorin-sign-manifest manifest --key release.pem [--endorsement file]
//       --version V --file F --size N --sha256 H --server URL [--pin H]
//     prints a whole manifest; with --endorsement the signature is the key
//     chain form, otherwise the plain hex form.
//   quorin-sign-manifest endorse --root root.pem --key release.pem
//     prints the endorsement of a release key by the root key.
//   quorin-sign-manifest public-key --key key.pem [--upper]
//     prints the public key as the JSON object of a keys file.
//
// A manifest is printed only after the program's own verifier has accepted
// it, with the given key as the trusted release key (the key chain form:
// the root key this tool is linked with); otherwise the verifier's text goes
// to stderr and the exit status is 1. Keys and endorsements are read only
// from regular files.
#include <charconv>
#include <cstdio>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include "quorin/manifest.h"
#include "release_signing.h"

namespace {

int usage() {
    std::cerr << "usage: quorin-sign-manifest manifest --key PEM [--endorsement FILE] --version V --file F\n"
                 "           --size N --sha256 HEX --server URL [--pin HEX]\n"
                 "       quorin-sign-manifest endorse --root PEM --key PEM\n"
                 "       quorin-sign-manifest public-key --key PEM [--upper]\n";
    return 2;
}

std::optional<quorin::signing::PrivateKey> load_key(const std::string& path) {
    auto key = quorin::signing::PrivateKey::from_pem_file(path);
    if (!key) std::cerr << "cannot read private key " << path << "\n";
    return key;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    std::string command = argv[1];
    std::map<std::string, std::string> options;
    for (int i = 2; i < argc; ++i) {
        std::string name = argv[i];
        if (name == "--upper") {
            options[name] = "1";
        } else if (name.starts_with("--") && i + 1 < argc) {
            options[name] = argv[++i];
        } else {
            return usage();
        }
    }
    auto option = [&](const std::string& name) -> std::optional<std::string> {
        auto it = options.find(name);
        if (it == options.end()) return std::nullopt;
        return it->second;
    };

    if (command == "public-key") {
        auto path = option("--key");
        if (!path) return usage();
        auto key = load_key(*path);
        if (!key) return 1;
        std::cout << key->public_key_json(option("--upper").has_value()) << "\n";
        return 0;
    }
    if (command == "endorse") {
        auto root_path = option("--root");
        auto key_path = option("--key");
        if (!root_path || !key_path) return usage();
        auto root = load_key(*root_path);
        auto key = load_key(*key_path);
        if (!root || !key) return 1;
        auto endorsement = quorin::signing::endorse_release_key(*root, *key);
        if (!endorsement) return 1;
        std::cout << *endorsement << "\n";
        return 0;
    }
    if (command != "manifest") return usage();

    auto key_path = option("--key");
    auto version = option("--version");
    auto file = option("--file");
    auto size_text = option("--size");
    auto sha256 = option("--sha256");
    auto server = option("--server");
    std::string pin = option("--pin").value_or("");
    if (!key_path || !version || !file || !size_text || !sha256 || !server) return usage();
    std::uint64_t size = 0;
    auto [end, ec] = std::from_chars(size_text->data(), size_text->data() + size_text->size(), size);
    if (ec != std::errc{} || end != size_text->data() + size_text->size()) return usage();
    auto key = load_key(*key_path);
    if (!key) return 1;

    std::string signed_text = quorin::release_signed_text(*version, *file, size, *sha256, *server, pin);
    std::optional<std::string> signature;
    if (auto endorsement_path = option("--endorsement")) {
        auto content = quorin::signing::read_regular_file(*endorsement_path, quorin::kMaxManifestBytes);
        if (!content || content->empty()) {
            std::cerr << "cannot read endorsement " << *endorsement_path << "\n";
            return 1;
        }
        std::string endorsement = content->substr(0, content->find('\n'));
        signature = quorin::signing::chain_signature(endorsement, *key, signed_text);
    } else {
        signature = quorin::signing::plain_signature(*key, signed_text);
    }
    if (!signature) {
        std::cerr << "signing failed\n";
        return 1;
    }
    std::string manifest = "[Update]\nVersion=" + *version + "\nFile=" + *file +
                           "\nSize=" + std::to_string(size) + "\nSHA256=" + *sha256 +
                           "\nServer=" + *server + "\nCertificateSHA256=" + pin +
                           "\nSignature=" + *signature + "\n";
    // What the program would refuse is never written.
    std::string public_key = key->public_key_json(false);
    const std::string_view trusted[] = {public_key};
    auto verified = quorin::verify_release_manifest(manifest, trusted);
    if (!verified) {
        std::cerr << verified.error().text << "\n";
        return 1;
    }
    std::cout << manifest;
    return 0;
}
