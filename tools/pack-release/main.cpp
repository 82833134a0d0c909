// quorin-pack-release: publishes a release into a feed folder.
//
//   quorin-pack-release --from FOLDER --feed FEED --version V --key release.pem
//       --server URL [--pin HEX] [--file NAME]
//
// Writes into FEED the package (default name "client-<V>.msi": an
// uncompressed tar of FOLDER's regular files), "Quorin-Blocks-<sha>.txt"
// and "version.txt" signed with the key. A manifest the program's own
// verifier refuses is never written.
#include <iostream>
#include <map>
#include <string>

#include "quorin/manifest.h"
#include "release_pack.h"

int main(int argc, char** argv) {
    std::map<std::string, std::string> options;
    for (int i = 1; i + 1 < argc; i += 2) options[argv[i]] = argv[i + 1];
    auto option = [&](const char* name) -> std::string {
        auto it = options.find(name);
        return it == options.end() ? std::string() : it->second;
    };
    if (argc % 2 == 0 || option("--from").empty() || option("--feed").empty() || option("--version").empty() ||
        option("--key").empty() || option("--server").empty()) {
        std::cerr << "usage: quorin-pack-release --from FOLDER --feed FEED --version V --key PEM --server URL\n"
                     "           [--pin HEX] [--file NAME]\n";
        return 2;
    }
    auto key = quorin::signing::PrivateKey::from_pem_file(option("--key"));
    if (!key) {
        std::cerr << "cannot read private key " << option("--key") << "\n";
        return 1;
    }
    std::string error;
    auto files = quorin::pack::collect_folder(option("--from"), error);
    if (!files) {
        std::cerr << error << "\n";
        return 1;
    }
    quorin::pack::ReleaseInfo info{option("--version"),
                                   option("--file").empty() ? "client-" + option("--version") + ".msi"
                                                            : option("--file"),
                                   option("--server"), option("--pin")};
    auto published = quorin::pack::publish_package(quorin::pack::tar_package(*files), info, *key);
    if (!published) {
        std::cerr << "signing failed\n";
        return 1;
    }
    std::string public_key = key->public_key_json(false);
    const std::string_view trusted[] = {public_key};
    if (auto verified = quorin::verify_release_manifest(published->manifest, trusted); !verified) {
        std::cerr << verified.error().text << "\n";
        return 1;
    }
    if (!quorin::pack::write_feed(option("--feed"), info, *published, error)) {
        std::cerr << error << "\n";
        return 1;
    }
    std::cout << published->sha256 << " " << published->package.size() << "\n";
    return 0;
}
