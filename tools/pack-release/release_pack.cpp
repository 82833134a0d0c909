/*
 * Builds a release from a folder in four steps. collect_folder gathers the folder's regular files,
 * checking each name and reading each one whole, and returns them sorted by name. tar_package lays
 * them out as an uncompressed ustar archive. publish_package hashes that archive, makes its block
 * map and signs a manifest. write_feed writes the package, block map and manifest into the feed
 * folder.
 */
#include "release_pack.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <span>

#include "quorin/manifest.h"
#include "quorin/text.h"
#include "update/blocks.h"

namespace quorin::pack {

namespace fs = std::filesystem;

namespace {

// Fills digits from the right, leaving leading zeros. For example, width 8 and value 0755 give
// "0000755" followed by a NUL.
void put_octal(char* field, std::size_t width, std::uint64_t value) {
    // width - 1 digits and a NUL, as ustar readers expect.
    std::string digits(width - 1, '0');
    for (std::size_t i = width - 1; i-- > 0 && value;) {
        digits[i] = static_cast<char>('0' + (value & 7));
        value >>= 3;
    }
    std::memcpy(field, digits.data(), width - 1);
    field[width - 1] = '\0';
}

// Empty when written, else why not (a full disk, say).
std::string write_whole(const fs::path& path, std::string_view bytes) {
    // Cleared so that an errno left by an earlier call is not reported as this write's cause.
    errno = 0;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    // The state after close covers both the write and the final flush.
    if (out) return {};
    return errno ? std::strerror(errno) : "write failed";
}

}  // namespace

// A name passes only if it is relative, at most 255 characters long, made of printable ASCII
// without spaces or backslashes, and every slash-separated part is non-empty and not "." or "..".
// For example, "bin/app" passes, while "bin//app", "a/" and "./x" fail.
bool is_safe_member_name(std::string_view name) {
    if (name.empty() || name.size() > 255 || name.front() == '/') return false;
    for (char c : name)
        if (c < 0x21 || c > 0x7E || c == '\\') return false;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t slash = name.find('/', start);
        std::string_view part = name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (part.empty() || part == "." || part == "..") return false;
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return true;
}

std::optional<std::vector<PackedFile>> collect_folder(const fs::path& folder, std::string& error) {
    std::vector<PackedFile> files;
    std::error_code ec;
    // An error from a later increment is caught at the top of the next pass.
    fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec);
    if (ec) {
        error = "cannot read " + folder.string() + ": " + ec.message();
        return std::nullopt;
    }
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) {
            error = ec.message();
            return std::nullopt;
        }
        const fs::directory_entry& entry = *it;
        const std::string name = entry.path().lexically_relative(folder).generic_string();
        // Links are not followed, so a symbolic link is neither a directory nor a regular file and
        // stops the whole collection.
        auto status = entry.symlink_status();
        if (fs::is_directory(status)) continue;
        if (!fs::is_regular_file(status)) {
            error = "not a regular file: " + name;
            return std::nullopt;
        }
        if (!is_safe_member_name(name)) {
            error = "name an installer would refuse: " + name;
            return std::nullopt;
        }
        // One read of the file's size: a character at a time took most of a
        // minute for the sanitized program the tests pack.
        std::ifstream in(entry.path(), std::ios::binary);
        std::error_code size_error;
        const std::uintmax_t size = entry.file_size(size_error);
        std::string content(size_error ? 0 : size, '\0');
        if (!size_error && in) in.read(content.data(), static_cast<std::streamsize>(content.size()));
        // The peek must reach end of file. A file that grew after its size was taken therefore
        // fails rather than being packed cut short, and a short read leaves the stream failed.
        if (size_error || !in || in.peek() != std::ifstream::traits_type::eof()) {
            error = "cannot read " + name;
            return std::nullopt;
        }
        // Executables keep their bit: the installed program must run.
        bool executable = (status.permissions() & fs::perms::owner_exec) != fs::perms::none;
        files.push_back(PackedFile{name, std::move(content), executable});
    }
    // Sorting by name makes the archive independent of directory listing order, so the same folder
    // gives the same bytes.
    std::sort(files.begin(), files.end(), [](const PackedFile& a, const PackedFile& b) { return a.name < b.name; });
    return files;
}

std::string tar_package(const std::vector<PackedFile>& files) {
    std::string out;
    for (const PackedFile& file : files) {
        std::string name = file.name;
        const bool executable = file.executable;
        char header[512] = {};
        std::string prefix;
        // A name longer than 100 bytes is split at its last slash within the first 156 characters.
        // The part before the slash goes into the ustar prefix field.
        if (name.size() > 100) {
            std::size_t cut = name.rfind('/', 155);
            prefix = name.substr(0, cut);
            name = name.substr(cut + 1);
        }
        std::memcpy(header, name.data(), std::min<std::size_t>(name.size(), 100));
        put_octal(header + 100, 8, executable ? 0755 : 0644);
        put_octal(header + 108, 8, 0);
        put_octal(header + 116, 8, 0);
        put_octal(header + 124, 12, file.content.size());
        put_octal(header + 136, 12, 0);
        // The value '0' is the typeflag for a regular file.
        header[156] = '0';
        std::memcpy(header + 257, "ustar", 6);
        std::memcpy(header + 263, "00", 2);
        std::memcpy(header + 345, prefix.data(), std::min<std::size_t>(prefix.size(), 155));
        // The checksum is summed with its own field read as eight spaces. It is then stored as six
        // octal digits, a NUL and a space.
        std::memset(header + 148, ' ', 8);
        unsigned sum = 0;
        for (unsigned char c : header) sum += c;
        put_octal(header + 148, 7, sum);
        header[155] = ' ';
        out.append(header, 512);
        out += file.content;
        // Pads the content to a multiple of 512 bytes: 1000 bytes get 24 zeros, and 1024 bytes get
        // none.
        out.append((512 - file.content.size() % 512) % 512, '\0');
    }
    // Two zero blocks mark the end of the archive.
    out.append(1024, '\0');
    return out;
}

std::optional<PublishedRelease> publish_package(std::string package, const ReleaseInfo& info,
                                                const signing::PrivateKey& key) {
    PublishedRelease release;
    release.sha256 = sha256_hex(package);
    std::span<const unsigned char> bytes(reinterpret_cast<const unsigned char*>(package.data()), package.size());
    release.block_map = block_map_text(bytes);
    // The signature covers this text, built from the same fields the manifest lists below.
    std::string signed_text =
        release_signed_text(info.version, info.file, package.size(), release.sha256, info.server, info.pin);
    auto signature = signing::plain_signature(key, signed_text);
    if (!signature) return std::nullopt;
    release.manifest = "[Update]\nVersion=" + info.version + "\nFile=" + info.file +
                       "\nSize=" + std::to_string(package.size()) + "\nSHA256=" + release.sha256 +
                       "\nServer=" + info.server + "\nCertificateSHA256=" + info.pin +
                       "\nSignature=" + *signature + "\n";
    release.package = std::move(package);
    return release;
}

bool write_feed(const fs::path& feed, const ReleaseInfo& info, const PublishedRelease& release,
                std::string& error) {
    std::error_code ec;
    fs::create_directories(feed, ec);
    if (ec) {
        error = "cannot create " + feed.string() + ": " + ec.message();
        return false;
    }
    // version.txt is written last, so a failure on the package or the block map stops before the
    // manifest appears.
    const std::pair<std::string, const std::string*> outputs[] = {
        {info.file, &release.package},
        {"Quorin-Blocks-" + release.sha256 + ".txt", &release.block_map},
        {"version.txt", &release.manifest},
    };
    for (const auto& [name, content] : outputs) {
        if (std::string why = write_whole(feed / name, *content); !why.empty()) {
            error = "cannot write " + (feed / name).string() + ": " + why;
            return false;
        }
    }
    return true;
}

}  // namespace quorin::pack
