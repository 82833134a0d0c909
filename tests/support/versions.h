// Versions beside the running one (kClientVersion), for tests that mean "a
// release newer than this program" or "an older one" rather than a number:
// a raised version leaves them true. Constant expressions, so that the
// version probe can carry one in its version section.
#pragma once

#include <quorin/version.h>

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace quorin::test {

// A version text in a fixed buffer, as a version section holds it.
struct VersionText {
    std::array<char, 64> bytes{};
    std::size_t size = 0;
    constexpr std::string_view view() const { return {bytes.data(), size}; }
};

// "major.minor.patch" parts of a plain version; none of them when it is not one.
constexpr bool plain_version(std::string_view text, unsigned long (&parts)[3]) {
    int at = 0;
    bool digit = false;
    parts[0] = parts[1] = parts[2] = 0;
    for (char c : text) {
        if (c == '.' && digit && at < 2) {
            ++at;
            digit = false;
        } else if (c >= '0' && c <= '9') {
            parts[at] = parts[at] * 10 + static_cast<unsigned long>(c - '0');
            digit = true;
        } else {
            return false;
        }
    }
    return at == 2 && digit;
}

// `running` moved by `steps` patch releases; a step back from a patch of 0
// goes to the previous minor (or major) release, which is older too.
constexpr VersionText version_beside(std::string_view running, int steps) {
    unsigned long parts[3] = {};
    VersionText out;
    if (!plain_version(running, parts)) return out;
    if (steps >= 0) {
        parts[2] += static_cast<unsigned long>(steps);
    } else if (parts[2] >= static_cast<unsigned long>(-steps)) {
        parts[2] -= static_cast<unsigned long>(-steps);
    } else if (parts[1] > 0) {
        --parts[1];
        parts[2] = 0;
    } else {
        --parts[0];
        parts[1] = parts[2] = 0;
    }
    for (int i = 0; i < 3; ++i) {
        if (i > 0) out.bytes[out.size++] = '.';
        char digits[24] = {};
        int n = 0;
        unsigned long v = parts[i];
        do {
            digits[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0);
        while (n > 0) out.bytes[out.size++] = digits[--n];
    }
    return out;
}

static_assert(version_beside("0.2.18", 1).view() == "0.2.19");
static_assert(version_beside("0.2.9", 1).view() == "0.2.10");
static_assert(version_beside("0.2.18", -1).view() == "0.2.17");
static_assert(version_beside("1.3.0", -1).view() == "1.2.0");
static_assert(version_beside("2.0.0", -1).view() == "1.0.0");
// The helpers above read only plain versions; a running version of another
// form needs them taught first.
static_assert(version_beside(kClientVersion, 0).view() == kClientVersion);

// The running version, and the release `steps` patch releases after it (or
// before it, for a negative count).
inline std::string running_version() { return std::string(kClientVersion); }
inline std::string version_after(int steps = 1) { return std::string(version_beside(kClientVersion, steps).view()); }
inline std::string version_before() { return std::string(version_beside(kClientVersion, -1).view()); }
inline const std::string kRunning = running_version();
inline const std::string kNewer = version_after();
inline const std::string kNewerStill = version_after(2);

}  // namespace quorin::test
