// Semantic versions (Semantic Versioning 2.0.0), parsed strictly: no "v",
// no blanks, no missing parts, no leading zeros in numbers.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorin {

struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre_release;     // dot-separated identifiers
    std::vector<std::string> build_metadata;  // dot-separated identifiers

    // The canonical text; a parsed version gives back its input exactly.
    std::string to_string() const;

    bool operator==(const SemVer&) const = default;
};

std::optional<SemVer> parse_semver(std::string_view text);

// Precedence of Semantic Versioning, then build metadata as a last key:
// none ranks lowest, identifiers compare like pre-release ones. This makes
// the order total, so "1.0.0+b" counts as above "1.0.0".
std::strong_ordering compare_semver(const SemVer& a, const SemVer& b);

}  // namespace quorin
