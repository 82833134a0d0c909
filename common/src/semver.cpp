/*
 * Parses, prints and orders semantic version strings. parse_semver splits off build metadata at
 * the first '+', then the pre-release at the first '-' of what remains, and then requires exactly
 * three dot-separated numbers; identifiers are kept as strings. compare_semver orders the three
 * core numbers first. It then ranks a release above its pre-releases, then compares the
 * pre-release lists and finally the build lists, so versions that differ only in build still have
 * an order.
 */
#include "quorin/semver.h"

#include <algorithm>

namespace quorin {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_identifier_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), is_digit);
}

// No leading zeros ("01" fails, "0" passes) and no overflow: the check before each step refuses
// any result above UINT64_MAX, so "18446744073709551616" gives nullopt.
std::optional<std::uint64_t> parse_number(std::string_view s) {
    if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : s) {
        auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// Each dot-separated identifier must be non-empty and use only ASCII letters, digits and '-', so
// "a..b" or a trailing dot fails. numeric_strict (used for pre-release) also refuses all-digit
// identifiers with a leading zero, such as "01"; build metadata keeps them.
std::optional<std::vector<std::string>> parse_identifiers(std::string_view s, bool numeric_strict) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = s.find('.', start);
        std::string_view id = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
        if (id.empty() || !std::all_of(id.begin(), id.end(), is_identifier_char)) return std::nullopt;
        if (numeric_strict && all_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
        out.emplace_back(id);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return out;
}

// Numeric identifiers may be longer than 64 bits, so compare them as digit
// strings: shorter (after leading zeros) is smaller.
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
    // An all-zero string strips to empty, because npos is capped at size(). Example: "007" and "7"
    // both strip to "7", so the final line ranks "007" above "7".
    std::string_view sa = a.substr(std::min(a.find_first_not_of('0'), a.size()));
    std::string_view sb = b.substr(std::min(b.find_first_not_of('0'), b.size()));
    if (auto c = sa.size() <=> sb.size(); c != 0) return c;
    if (auto c = sa.compare(sb) <=> 0; c != 0) return c;
    // Only build metadata allows leading zeros; more of them ranks higher,
    // which keeps the order total.
    return a.size() <=> b.size();
}

std::strong_ordering compare_identifiers(const std::vector<std::string>& a,
                                         const std::vector<std::string>& b) {
    std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        // Numeric identifiers rank below alphanumeric ones. Two alphanumeric ones compare
        // bytewise, so uppercase letters sort before lowercase.
        bool na = all_digits(a[i]);
        bool nb = all_digits(b[i]);
        std::strong_ordering c = std::strong_ordering::equal;
        if (na && nb) {
            c = compare_numeric(a[i], b[i]);
        } else if (na != nb) {
            c = na ? std::strong_ordering::less : std::strong_ordering::greater;
        } else {
            c = a[i].compare(b[i]) <=> 0;
        }
        if (c != 0) return c;
    }
    // When the shared prefix is equal the longer list wins, so alpha < alpha.1.
    return a.size() <=> b.size();
}

void append_identifiers(std::string& out, const std::vector<std::string>& ids) {
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i > 0) out += '.';
        out += ids[i];
    }
}

}  // namespace

std::string SemVer::to_string() const {
    std::string out =
        std::to_string(major) + '.' + std::to_string(minor) + '.' + std::to_string(patch);
    if (!pre_release.empty()) {
        out += '-';
        append_identifiers(out, pre_release);
    }
    if (!build_metadata.empty()) {
        out += '+';
        append_identifiers(out, build_metadata);
    }
    return out;
}

// Build metadata is split off first so that a '-' inside it is not taken as the pre-release mark.
// In the pre-release only the first '-' separates; later ones stay inside identifiers.
std::optional<SemVer> parse_semver(std::string_view text) {
    SemVer v;
    std::size_t plus = text.find('+');
    if (plus != std::string_view::npos) {
        auto build = parse_identifiers(text.substr(plus + 1), false);
        if (!build) return std::nullopt;
        v.build_metadata = std::move(*build);
        text = text.substr(0, plus);
    }
    std::size_t dash = text.find('-');
    if (dash != std::string_view::npos) {
        auto pre = parse_identifiers(text.substr(dash + 1), true);
        if (!pre) return std::nullopt;
        v.pre_release = std::move(*pre);
        text = text.substr(0, dash);
    }
    std::size_t first = text.find('.');
    if (first == std::string_view::npos) return std::nullopt;
    std::size_t second = text.find('.', first + 1);
    if (second == std::string_view::npos) return std::nullopt;
    auto major = parse_number(text.substr(0, first));
    auto minor = parse_number(text.substr(first + 1, second - first - 1));
    auto patch = parse_number(text.substr(second + 1));
    if (!major || !minor || !patch) return std::nullopt;
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    return v;
}

std::strong_ordering compare_semver(const SemVer& a, const SemVer& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    // A release ranks above its own pre-releases.
    if (a.pre_release.empty() != b.pre_release.empty())
        return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    // Here the two lists are either both empty or both non-empty; two empty lists compare equal by
    // size.
    if (auto c = compare_identifiers(a.pre_release, b.pre_release); c != 0) return c;
    return compare_identifiers(a.build_metadata, b.build_metadata);
}

}  // namespace quorin
