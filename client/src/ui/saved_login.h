// Passwords kept on this computer: "remembered-login.bin" for the automatic
// login and "update-login.bin" for the client an update starts. Both lie
// beside "connection.json", protected for this user and bound to one server
// identity and one login name (letter case aside).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <quorin/result.h>

namespace quorin {

// Larger login files are refused before anything is read.
inline constexpr std::size_t kLoginFileLimit = 16384;
// "update-login.bin" is used only while younger than this.
inline constexpr std::chrono::seconds kUpdateLoginMaxAge{900};

// Where the per-user protection key lives and what time it is; tests inject both.
struct LoginFileOptions {
    std::filesystem::path key_file;  // empty: no key available
    std::function<std::chrono::system_clock::time_point()> now;
};
LoginFileOptions default_login_file_options();

// Fixed label, NUL, server identity, NUL, login name in full lower case.
std::string login_file_entropy(std::string_view identity, std::string_view login_name);

enum class ProtectDirection { protect, unprotect };

Result<std::string> dpapi_protect(std::string_view bytes, std::string_view identity,
                                  std::string_view login_name, ProtectDirection direction,
                                  const LoginFileOptions& options = default_login_file_options());

Result<std::string> read_protected_file(const std::filesystem::path& file, std::string_view identity,
                                        std::string_view login_name,
                                        const LoginFileOptions& options = default_login_file_options());
Status write_protected_file(const std::filesystem::path& file, std::string_view identity,
                            std::string_view login_name, std::string_view password,
                            const LoginFileOptions& options = default_login_file_options());

// The operations below take the path of "connection.json".
Result<std::string> read_remembered_login(const std::filesystem::path& connection_file,
                                          std::string_view identity, std::string_view login_name,
                                          const LoginFileOptions& options = default_login_file_options());
Status write_remembered_login(const std::filesystem::path& connection_file, std::string_view identity,
                              std::string_view login_name, std::string_view password,
                              const LoginFileOptions& options = default_login_file_options());
// Yes only for a regular file (a folder or a link of that name does not count).
bool has_remembered_login(const std::filesystem::path& connection_file);
// A missing file is success.
Status forget_remembered_login(const std::filesystem::path& connection_file);

Status write_update_login(const std::filesystem::path& connection_file, std::string_view identity,
                          std::string_view login_name, std::string_view password,
                          const LoginFileOptions& options = default_login_file_options());
// The password when allowed and the file is younger than 900 s; the file is
// deleted in every case.
std::optional<std::string> take_update_login(const std::filesystem::path& connection_file,
                                             std::string_view identity, std::string_view login_name,
                                             bool allowed,
                                             const LoginFileOptions& options = default_login_file_options());

}  // namespace quorin
