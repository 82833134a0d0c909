/*
 * Keeps the last verified release manifest as "release.txt" in a folder, hands it back only when
 * it verifies again, and tells whether a release is newer than the running client. An installer is
 * checked in two steps: first its size from fstat, then one SHA-256 pass read with pread in 1 MiB
 * chunks. The path overload opens the file and passes the descriptor to the descriptor overload,
 * so both checks run the same code.
 */
#include "update/stored_release.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <quorin/protocol.h>

#include <cerrno>
#include <memory>
#include <vector>

#include <quorin/text.h>

#include "platform/files.h"
#include "platform/owned_fd.h"

namespace quorin {
namespace {

constexpr std::string_view kReleaseFileName = "release.txt";
constexpr std::size_t kHashChunk = 1 << 20;

struct MdCtxFree {
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

// Folds only the letters A to Z, so "AbC" equals "abc", while any other byte must match exactly;
// strings of different lengths fail before any byte is compared.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

}  // namespace

// The version text is parsed once, on the first call; value() assumes kClientVersion always
// parses.
const SemVer& client_version() {
    // Never destroyed: detached threads may still compare versions at exit.
    static const SemVer* version = new SemVer(parse_semver(kClientVersion).value());
    return *version;
}

void save_release_in(const std::filesystem::path& folder, const Release& release) {
    (void)replace_file(folder / kReleaseFileName, release.manifest_text, FlushToDisk::yes);
}

void save_release(const Release& release) { save_release_in(settings_dir(), release); }

std::optional<Release> load_saved_release_from(const std::filesystem::path& folder) {
    // A longer file cannot verify, so nothing beyond the limit is read.
    auto text = read_file_bounded(folder / kReleaseFileName, kMaxManifestBytes, SymbolicLinks::follow);
    if (!text || !is_valid_utf8(*text)) return std::nullopt;
    // Signatures are checked again against the built-in keys, so a file edited on disk gives
    // nothing.
    auto release = parse_release(*text, built_in_release_keys().release_keys);
    if (!release) return std::nullopt;
    return std::move(release).value();
}

std::optional<Release> load_saved_release() { return load_saved_release_from(settings_dir()); }

bool is_newer_release(const Release& release) { return compare_semver(release.version, client_version()) > 0; }

Status verify_installer(const Release& release, int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return io_error_from_errno(errno);
    // A negative st_size is refused as a mismatch too, even though its cast to uint64_t could
    // compare as a huge size.
    if (static_cast<std::uint64_t>(info.st_size) != release.size || info.st_size < 0)
        return Error{std::string(kInstallerSizeMismatchText)};

    std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
    if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return io_error_from_errno(ENOMEM);
    std::vector<unsigned char> buffer(kHashChunk);
    // Read to the end, but never more than one byte past the signed size: a
    // file that grows meanwhile fails the digest instead of being read forever.
    std::uint64_t limit = release.size + 1;
    off_t offset = 0;
    while (static_cast<std::uint64_t>(offset) < limit) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), limit - offset));
        // pread leaves the descriptor's position where it was; an EINTR retries the same offset,
        // and reading 0 bytes ends the loop early at end of file.
        ssize_t n = ::pread(fd, buffer.data(), want, offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return io_error_from_errno(errno);
        }
        if (n == 0) break;
        EVP_DigestUpdate(md.get(), buffer.data(), static_cast<std::size_t>(n));
        offset += n;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(md.get(), digest, &length);
    // to_hex_lower always gives lower case, so the release may state its digest in either case.
    if (!equal_ignoring_ascii_case(to_hex_lower(digest, length), release.sha256))
        return Error{std::string(kInstallerChecksumMismatchText)};
    return {};
}

Status verify_installer(const Release& release, const std::filesystem::path& installer) {
    // O_NONBLOCK so that a FIFO put in the file's place cannot hang the open.
    OwnedFd fd(::open(installer.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return io_error_from_errno(errno);
    return verify_installer(release, fd.get());
}

}  // namespace quorin
