/*
 * Keeps a password in a file beside the connection file, encrypted by protect_data with a key file
 * and with entropy built from a fixed label, the server identity and the lower-cased login name. A
 * file opened with another identity or login therefore does not decrypt. Reading bounds the file's
 * size, passes SymbolicLinks::refuse, decrypts, and rejects results that are not UTF-8 after
 * wiping them. Two files use this path: the remembered login, kept until it is forgotten, and the
 * update login, which take_update_login reads only while it is fresh and deletes every time.
 */
#include "ui/saved_login.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <quorin/text.h>

#include "platform/protect.h"
#include "platform/files.h"

namespace quorin {
namespace fs = std::filesystem;

namespace {

// Files written under one label cannot be read by a build with another.
constexpr std::string_view kEntropyLabel = "Quorin.Login1";
// Pins the label's length, so a change to its length fails to build.
static_assert(kEntropyLabel.size() == 13);

// A connection path with no folder gives an empty parent, leaving the bare file name.
fs::path beside(const fs::path& connection_file, const char* name) {
    return connection_file.parent_path() / name;
}

}  // namespace

LoginFileOptions default_login_file_options() {
    LoginFileOptions options;
    // A missing key path becomes an empty key_file, which dpapi_protect later reports as an error.
    options.key_file = default_protect_key_path().value_or(fs::path());
    options.now = [] { return std::chrono::system_clock::now(); };
    return options;
}

// The NUL separators keep the fields apart: identity "ab" with login "c" gives different entropy
// from identity "a" with login "bc". Lower-casing makes the letter case of the login name
// irrelevant.
std::string login_file_entropy(std::string_view identity, std::string_view login_name) {
    std::string entropy(kEntropyLabel);
    entropy += '\0';
    entropy += identity;
    entropy += '\0';
    entropy += lower_full(login_name);
    return entropy;
}

Result<std::string> dpapi_protect(std::string_view bytes, std::string_view identity, std::string_view login_name,
                                  ProtectDirection direction, const LoginFileOptions& options) {
    if (options.key_file.empty()) return Error{"not found: no folder for the protection key"};
    std::string entropy = login_file_entropy(identity, login_name);
    if (direction == ProtectDirection::protect) return protect_data(bytes, entropy, options.key_file);
    return unprotect_data(bytes, entropy, options.key_file);
}

Result<std::string> read_protected_file(const fs::path& file, std::string_view identity,
                                        std::string_view login_name, const LoginFileOptions& options) {
    // The size limit and the link rule are applied before any decryption.
    auto blob = read_file_bounded(file, kLoginFileLimit, SymbolicLinks::refuse);
    if (!blob) return blob.error();
    auto plain = dpapi_protect(*blob, identity, login_name, ProtectDirection::unprotect, options);
    if (!plain) return plain.error();
    if (!is_valid_utf8(*plain)) {
        // The decrypted bytes are wiped with wipe_secret before the error is returned.
        wipe_secret(*plain);
        return Error{"invalid data: the password is not UTF-8"};
    }
    return plain;
}

Status write_protected_file(const fs::path& file, std::string_view identity, std::string_view login_name,
                            std::string_view password, const LoginFileOptions& options) {
    // Checked first because the parent folder is created below, before encryption.
    if (file.parent_path().empty()) return Error{"invalid input: the path has no parent folder"};
    if (auto made = create_private_dirs(file.parent_path()); !made) return made;
    auto blob = dpapi_protect(password, identity, login_name, ProtectDirection::protect, options);
    if (!blob) return blob.error();
    // Replaces the whole file, without asking for a flush to disk.
    return replace_file(file, *blob, FlushToDisk::no);
}

Result<std::string> read_remembered_login(const fs::path& connection_file, std::string_view identity,
                                          std::string_view login_name, const LoginFileOptions& options) {
    return read_protected_file(beside(connection_file, "remembered-login.bin"), identity, login_name, options);
}

Status write_remembered_login(const fs::path& connection_file, std::string_view identity,
                              std::string_view login_name, std::string_view password,
                              const LoginFileOptions& options) {
    return write_protected_file(beside(connection_file, "remembered-login.bin"), identity, login_name, password,
                                options);
}

bool has_remembered_login(const fs::path& connection_file) {
    struct stat st {};
    fs::path file = beside(connection_file, "remembered-login.bin");
    // lstat does not follow links, so a link with this name gives false.
    return ::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Status forget_remembered_login(const fs::path& connection_file) {
    fs::path file = beside(connection_file, "remembered-login.bin");
    // errno is read straight after the failed unlink. ENOENT counts as success.
    if (::unlink(file.c_str()) == 0 || errno == ENOENT) return {};
    return io_error_from_errno(errno);
}

Status write_update_login(const fs::path& connection_file, std::string_view identity, std::string_view login_name,
                          std::string_view password, const LoginFileOptions& options) {
    return write_protected_file(beside(connection_file, "update-login.bin"), identity, login_name, password,
                                options);
}

std::optional<std::string> take_update_login(const fs::path& connection_file, std::string_view identity,
                                             std::string_view login_name, bool allowed,
                                             const LoginFileOptions& options) {
    fs::path file = beside(connection_file, "update-login.bin");
    std::optional<std::string> password;
    struct stat st {};
    if (::lstat(file.c_str(), &st) == 0) {
        // Builds the modification time from the seconds and nanoseconds of st_mtim.
        auto modified = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
        auto now = options.now();
        // A modification time in the future counts as stale. A file written 899 s ago is fresh;
        // one written 900 s ago is not.
        bool fresh = modified <= now &&
                     std::chrono::duration_cast<std::chrono::seconds>(now - modified) < kUpdateLoginMaxAge;
        // When the read fails, password stays empty, and the file is still deleted below.
        if (allowed && fresh) {
            auto read = read_protected_file(file, identity, login_name, options);
            if (read) password = std::move(*read);
        }
    }
    ::unlink(file.c_str());  // never left for a later start; errors do not matter
    return password;
}

}  // namespace quorin
