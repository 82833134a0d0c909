// The last verified release kept as "release.txt", the running client's own
// version, and the check of an installer file against a release.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include <quorin/manifest.h>
#include <quorin/result.h>
#include <quorin/semver.h>

namespace quorin {

const SemVer& client_version();

inline constexpr std::string_view kInstallerSizeMismatchText = "Размер установщика не совпал.";
inline constexpr std::string_view kInstallerChecksumMismatchText = "Контрольная сумма установщика не совпала.";

// Writes manifest_text to "release.txt" in the settings folder by temporary
// file and rename; failures are ignored and leave the old file in place.
void save_release(const Release& release);
void save_release_in(const std::filesystem::path& folder, const Release& release);

// "release.txt" of the settings folder, verified again with the built-in
// keys; absent when missing, unreadable, not UTF-8 or not verifying.
std::optional<Release> load_saved_release();
std::optional<Release> load_saved_release_from(const std::filesystem::path& folder);

// Strictly greater than the running version; build metadata counts, so
// "0.2.18+x" is newer than "0.2.18".
bool is_newer_release(const Release& release);

// Size first (without reading), then one streaming SHA-256 pass compared
// with the release's digest ignoring case. The file is never changed.
Status verify_installer(const Release& release, const std::filesystem::path& installer);
// The same on an open descriptor, read from offset 0 without moving its
// position, so the caller can install exactly the bytes it verified.
Status verify_installer(const Release& release, int fd);

}  // namespace quorin
