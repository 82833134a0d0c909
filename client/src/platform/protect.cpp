/*
 * Encrypts and decrypts small secrets with AES-256-GCM under a 32-byte key read from a private
 * file. load_key reads the key and creates it on first use, but only when protect_data asks.
 * read_key and check_key_folder refuse a key file or folder another user could have written. Each
 * call holds the key in a KeyGuard, which wipes it when the call returns. The caller's context is
 * fed in as additional authenticated data, so a blob opens only with the same context.
 */
#include "platform/protect.h"

#include "platform/owned_fd.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>

namespace quorin {
namespace fs = std::filesystem;

namespace {

// The first byte of every blob; a blob with any other first byte is refused before the key is
// loaded.
constexpr unsigned char kVersion = 1;
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

using Key = std::array<unsigned char, kKeySize>;

// Wipes the key on every return path, the early error returns included.
struct KeyGuard {
    Key key{};
    ~KeyGuard() { OPENSSL_cleanse(key.data(), key.size()); }
};

struct CipherDeleter {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherDeleter>;

Error crypto_error(const char* what) { return Error{std::string("protection failed: ") + what}; }

// The folder must be ours and closed to other writers, or the key could be swapped.
Status check_key_folder(const fs::path& folder) {
    struct stat st {};
    // An empty parent, as for a bare file name, is checked as the current folder. lstat does not
    // follow links, so a link in place of the folder fails the S_ISDIR test.
    if (::lstat((folder.empty() ? fs::path(".") : folder).c_str(), &st) != 0)
        return io_error_from_errno(errno);
    // Mask 022 refuses group or other write permission on the folder; read access is allowed here,
    // unlike on the key file.
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0)
        return Error{"permission denied: the key folder is not private"};
    return {};
}

Status read_key(const fs::path& key_file, Key& key) {
    if (auto folder = check_key_folder(key_file.parent_path()); !folder) return folder;
    // O_NOFOLLOW refuses a link as the last component, and O_NONBLOCK keeps a FIFO placed there
    // from blocking the open; the fstat check below then rejects any non-regular file.
    OwnedFd fd(::open(key_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) return io_error_from_errno(errno);
    struct stat st {};
    Status status;
    if (::fstat(fd.get(), &st) != 0) {
        status = io_error_from_errno(errno);
    } else if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        status = Error{"permission denied: the key file is not private"};
    } else if (st.st_size != static_cast<off_t>(kKeySize)) {
        status = Error{"invalid data: the key file has the wrong size"};
    } else {
        std::size_t used = 0;
        // Short reads are continued and EINTR is retried; a 0 before 32 bytes means the file
        // shrank after the fstat above.
        while (used < kKeySize) {
            ssize_t n = ::read(fd.get(), key.data() + used, kKeySize - used);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                status = n < 0 ? Status(io_error_from_errno(errno)) : Status(Error{"invalid data: short key file"});
                break;
            }
            used += static_cast<std::size_t>(n);
        }
    }
    return status;
}

// Written under a temporary name and linked into place: link never replaces,
// so two starts racing end up sharing whichever key landed first.
Status create_key(const fs::path& key_file) {
    fs::path folder = key_file.parent_path();
    if (auto made = create_private_dirs(folder); !made) return made;
    auto temp = temp_file_beside(folder);
    if (!temp) return temp.error();
    KeyGuard fresh;
    if (RAND_bytes(fresh.key.data(), static_cast<int>(fresh.key.size())) != 1)
        return crypto_error("no random bytes");
    std::string_view bytes(reinterpret_cast<const char*>(fresh.key.data()), fresh.key.size());
    if (auto w = temp->write_all(bytes); !w) return w;
    if (auto s = temp->sync(); !s) return s;
    // EEXIST means another start linked its key first; that counts as success, and the caller then
    // reads whichever key is in place.
    if (::link(temp->path().c_str(), key_file.c_str()) != 0 && errno != EEXIST)
        return io_error_from_errno(errno);
    return {};  // the temporary name goes with `temp`
}

Status load_key(const fs::path& key_file, bool create, Key& key) {
    Status loaded = read_key(key_file, key);
    // Without `create`, as for unprotect_data, a missing or unusable key is returned as the error.
    if (loaded || !create) return loaded;
    struct stat st {};
    // Present now: another first start may have placed it since the read
    // above (its folder did not exist yet), so read it again; a key present
    // but unusable is never replaced.
    if (::lstat(key_file.c_str(), &st) == 0) return read_key(key_file, key);
    if (auto made = create_key(key_file); !made) return made;
    // The key is read back from the file rather than used from memory, so the result is whichever
    // key won the link race and passed the same checks.
    return read_key(key_file, key);
}

}  // namespace

std::optional<fs::path> default_protect_key_path(const EnvLookup& env) {
    // A relative XDG_DATA_HOME is ignored: XDG_DATA_HOME=data falls through to HOME.
    if (auto data = env("XDG_DATA_HOME"); data && !data->empty() && (*data)[0] == '/')
        return fs::path(*data) / "quorin" / "login.key";
    if (auto home = env("HOME"); home && !home->empty())
        return fs::path(*home) / ".local/share/quorin/login.key";
    return std::nullopt;
}

void wipe_secret(std::string& secret) {
    // The bytes are cleansed before clear(), which alone only resets the length and leaves the
    // contents in the buffer.
    if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
    secret.clear();
}

Result<std::string> protect_data(std::string_view plain, std::string_view context, const fs::path& key_file) {
    KeyGuard guard;
    if (auto loaded = load_key(key_file, true, guard.key); !loaded) return loaded.error();
    // The blob is the version byte, the 12-byte nonce, a ciphertext as long as `plain` (GCM does
    // not pad), then the 16-byte tag. A 5-byte secret gives 1 + 12 + 5 + 16 = 34 bytes.
    std::string blob(1 + kNonceSize + plain.size() + kTagSize, '\0');
    auto* out = reinterpret_cast<unsigned char*>(blob.data());
    out[0] = kVersion;
    unsigned char* nonce = out + 1;
    unsigned char* body = nonce + kNonceSize;
    // A fresh random nonce for every call; with GCM, reusing a nonce under the same key would
    // expose the data.
    if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1) return crypto_error("no random bytes");
    Cipher ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    // The first update, with a null output, feeds the context as authenticated data only. Final
    // writes nothing for GCM but must run before the tag can be read, and the tag goes right after
    // the ciphertext.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, guard.key.data(), nonce) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(context.data()),
                          static_cast<int>(context.size())) != 1 ||
        EVP_EncryptUpdate(ctx.get(), body, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx.get(), body + len, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                            body + plain.size()) != 1)
        return crypto_error("encryption");
    return blob;
}

Result<std::string> unprotect_data(std::string_view blob, std::string_view context, const fs::path& key_file) {
    // 29 bytes is the smallest valid blob, the size for an empty plaintext.
    if (blob.size() < 1 + kNonceSize + kTagSize || static_cast<unsigned char>(blob[0]) != kVersion)
        return Error{"invalid data: not a protected blob"};
    KeyGuard guard;
    // Without `create` a missing key is an error; a new key could never open an existing blob.
    if (auto loaded = load_key(key_file, false, guard.key); !loaded) return loaded.error();
    const auto* in = reinterpret_cast<const unsigned char*>(blob.data());
    const unsigned char* nonce = in + 1;
    const unsigned char* body = nonce + kNonceSize;
    std::size_t body_size = blob.size() - 1 - kNonceSize - kTagSize;
    std::array<unsigned char, kTagSize> tag{};
    std::copy(body + body_size, body + body_size + kTagSize, tag.begin());
    std::string plain(body_size, '\0');
    auto* out = reinterpret_cast<unsigned char*>(plain.data());
    Cipher ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, guard.key.data(), nonce) == 1 &&
              EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(context.data()),
                                static_cast<int>(context.size())) == 1 &&
              EVP_DecryptUpdate(ctx.get(), out, &len, body, static_cast<int>(body_size)) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) == 1 &&
              EVP_DecryptFinal_ex(ctx.get(), out + len, &len) == 1;
    if (!ok) {
        // Plaintext that the update wrote before verification failed is wiped before the error is
        // returned.
        wipe_secret(plain);
        return Error{"invalid data: the protected data does not open for this user, server and login"};
    }
    return plain;
}

}  // namespace quorin
