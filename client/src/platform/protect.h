// Data protected for the current user: AES-256-GCM under a per-user key
// kept in a private file. The caller's context bytes are authenticated with
// the data, so a blob only opens for the same user and the same context.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <quorin/result.h>

#include "platform/files.h"

namespace quorin {

// $XDG_DATA_HOME/quorin/login.key (absolute values only), else
// $HOME/.local/share/quorin/login.key; absent without either.
std::optional<std::filesystem::path> default_protect_key_path(const EnvLookup& env = process_env);

// Blob: version byte, 12-byte random nonce, ciphertext, 16-byte tag. The key
// file is created (32 random bytes, 0600, in a 0700 folder) when missing.
Result<std::string> protect_data(std::string_view plain, std::string_view context,
                                 const std::filesystem::path& key_file);

// Fails for a missing or foreign key file, another context or any changed byte.
// The caller wipes the returned plaintext when done with it.
Result<std::string> unprotect_data(std::string_view blob, std::string_view context,
                                   const std::filesystem::path& key_file);

// Overwrites a buffer that held a secret.
void wipe_secret(std::string& secret);

}  // namespace quorin
