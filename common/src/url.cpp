/*
 * Parses absolute URL strings into Url following the URL standard's state machine and writes them
 * back with href. parse_url checks for UTF-8 and strips control characters, and then Parser walks
 * the input one byte at a time, switching states and sometimes stepping back so a byte is read
 * again. Hosts go through parse_host, which gives an IPv6, IPv4, opaque, empty or domain host; a
 * domain goes through IDNA in ICU. Path segments collect in a vector with dot segments resolved
 * and are joined at the end, unless the URL has an opaque path. No base URL is used, so input
 * without a scheme is an error.
 */
#include "quorin/url.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "quorin/text.h"

namespace quorin {
namespace {

// Returned for positions outside the input. No byte can equal it, since bytes are read as unsigned
// char.
constexpr int kEof = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
int hex_value(int c) {
    if (is_digit(c)) return c - '0';
    return lower(static_cast<char>(c)) - 'a' + 10;
}

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = lower(c);
    return out;
}

// Special schemes decide backslash handling, host parsing, the query encode set and whether the
// path is segmented from the start.
bool is_special_scheme(std::string_view s) {
    return s == "ws" || s == "wss" || s == "http" || s == "https" || s == "ftp" || s == "file";
}

// Percent-encode sets, widening from the C0 control set.
enum class EncodeSet { c0, fragment, query, special_query, path, userinfo };

// Any byte below 0x20 or above 0x7E is encoded in every set, which covers DEL and every byte of a
// multi-byte UTF-8 sequence. The switch only adds each set's printable extras.
bool in_set(unsigned char c, EncodeSet set) {
    if (c < 0x20 || c > 0x7E) return true;
    switch (set) {
        case EncodeSet::c0:
            return false;
        case EncodeSet::fragment:
            return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
        case EncodeSet::query:
            return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
        case EncodeSet::special_query:
            return in_set(c, EncodeSet::query) || c == '\'';
        case EncodeSet::path:
            return in_set(c, EncodeSet::query) || c == '?' || c == '`' || c == '{' || c == '}';
        case EncodeSet::userinfo:
            return in_set(c, EncodeSet::path) || c == '/' || c == ':' || c == ';' || c == '=' ||
                   c == '@' || (c >= '[' && c <= '^') || c == '|';
    }
    return true;
}

// Encodes byte by byte with uppercase hex, so "é" (C3 A9) becomes "%C3%A9".
void append_encoded(std::string& out, unsigned char c, EncodeSet set) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    if (in_set(c, set)) {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
    } else {
        out += static_cast<char>(c);
    }
}

// A '%' that is not followed by two hex digits stays literal, as in "%zz". Decoded bytes may take
// any value, including bytes that are not valid UTF-8.
std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

bool forbidden_host_point(unsigned char c) {
    switch (c) {
        case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':':
        case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}

// Domains also refuse every C0 control, '%' and DEL; the check runs on the ASCII form after IDNA.
bool forbidden_domain_point(unsigned char c) {
    return forbidden_host_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// IPv4 number: decimal, "0x" hex or leading-zero octal. Values past 2^32 are
// clamped (they fail the range check anyway).
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
    // A bare "0x" leaves s empty after the prefix and parses as 0. A single "0" stays decimal.
    if (s.empty()) return std::nullopt;
    int radix = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        radix = 16;
        s.remove_prefix(2);
    } else if (s.size() >= 2 && s[0] == '0') {
        radix = 8;
        s.remove_prefix(1);
    }
    std::uint64_t value = 0;
    for (char ch : s) {
        int d;
        if (radix == 16 && is_hex(ch)) d = hex_value(ch);
        else if (radix == 10 && is_digit(ch)) d = ch - '0';
        else if (radix == 8 && ch >= '0' && ch <= '7') d = ch - '0';
        else return std::nullopt;
        // The clamp at 2^40 keeps value * radix from overflowing on long input, and the clamped
        // value is still above every limit that parse_ipv4 allows.
        value = std::min<std::uint64_t>(value * radix + d, std::uint64_t{1} << 40);
    }
    return value;
}

// Always returns at least one part: "a." gives "a" and an empty part, and "" gives one empty part.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = s.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, dot - start));
        start = dot + 1;
    }
}

// Decides whether a host must parse as IPv4. One trailing dot is ignored, and then the last label
// counts if it is all decimal digits or a valid IPv4 number such as "0x1f". "example.com" does not
// count; "1.2.3.4." and "foo.0x10" do, and the latter then fails in parse_ipv4.
bool ends_in_number(std::string_view s) {
    auto parts = split_dots(s);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
    return parse_ipv4_number(last).has_value();
}

// Takes up to four numbers. All but the last must fit a byte, and the last fills the remaining
// bytes. Example "0x7f.1": the numbers are 127 and 1, the limit is 1 << 24, and the result is (127
// << 24) + 1, printed as 127.0.0.1.
std::optional<std::uint32_t> parse_ipv4(std::string_view s) {
    auto parts = split_dots(s);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = parse_ipv4_number(part);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::nullopt;
    std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return std::nullopt;
    std::uint64_t ipv4 = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
    return static_cast<std::uint32_t>(ipv4);
}

std::string serialize_ipv4(std::uint32_t a) {
    return std::to_string(a >> 24) + '.' + std::to_string((a >> 16) & 255) + '.' +
           std::to_string((a >> 8) & 255) + '.' + std::to_string(a & 255);
}

// Reads up to eight 16-bit pieces of at most four hex digits each. compress records the piece
// index just after a "::", and at the end the pieces written after it are swapped to the tail.
// Example "1::2": piece 0 is 1, compress is 2, and 2 goes to piece 2; one swap then moves it to
// piece 7, giving 1:0:0:0:0:0:0:2.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
    std::array<std::uint16_t, 8> address{};
    int piece = 0;
    int compress = -1;
    std::size_t p = 0;
    auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : kEof; };
    if (at(p) == ':') {
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        compress = ++piece;
    }
    while (at(p) != kEof) {
        if (piece == 8) return std::nullopt;
        if (at(p) == ':') {
            if (compress != -1) return std::nullopt;
            ++p;
            compress = ++piece;
            continue;
        }
        int value = 0, length = 0;
        while (length < 4 && is_hex(at(p))) {
            value = value * 16 + hex_value(at(p));
            ++p;
            ++length;
        }
        // A dot after hex digits marks an embedded IPv4 tail. The parser steps back and reads
        // those characters again as four decimal bytes, two per piece, each at most 255 and
        // without leading zeros. This is allowed only when at most six pieces come before it.
        if (at(p) == '.') {
            if (length == 0) return std::nullopt;
            p -= length;
            if (piece > 6) return std::nullopt;
            int numbers_seen = 0;
            while (at(p) != kEof) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    if (at(p) == '.' && numbers_seen < 4) ++p;
                    else return std::nullopt;
                }
                if (!is_digit(at(p))) return std::nullopt;
                while (is_digit(at(p))) {
                    int number = at(p) - '0';
                    if (ipv4_piece == -1) ipv4_piece = number;
                    else if (ipv4_piece == 0) return std::nullopt;
                    else ipv4_piece = ipv4_piece * 10 + number;
                    if (ipv4_piece > 255) return std::nullopt;
                    ++p;
                }
                address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return std::nullopt;
            break;
        } else if (at(p) == ':') {
            ++p;
            if (at(p) == kEof) return std::nullopt;
        } else if (at(p) != kEof) {
            return std::nullopt;
        }
        address[piece] = static_cast<std::uint16_t>(value);
        ++piece;
    }
    if (compress != -1) {
        int swaps = piece - compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& a) {
    // Compress the first longest run of two or more zero pieces.
    int best = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        if (a[i] != 0) { ++i; continue; }
        int j = i;
        while (j < 8 && a[j] == 0) ++j;
        // best_len starts at 1, so only runs of two or more zero pieces are compressed. Example:
        // 1:0:0:2:0:0:0:3 compresses the longer second run, giving [1:0:0:2::3].
        if (j - i > best_len) { best = i; best_len = j - i; }
        i = j;
    }
    std::string out = "[";
    static constexpr char kHex[] = "0123456789abcdef";
    bool ignore0 = false;
    for (int i = 0; i < 8; ++i) {
        if (ignore0 && a[i] == 0) continue;
        ignore0 = false;
        // The pieces before the run already end with ':', so a run in the middle adds one more
        // colon, while a run at the start needs both. ignore0 then skips the rest of the run.
        if (i == best) {
            out += i == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        char buf[4];
        int n = 0;
        std::uint16_t v = a[i];
        do { buf[n++] = kHex[v & 15]; v >>= 4; } while (v != 0);
        while (n > 0) out += buf[--n];
        if (i != 7) out += ':';
    }
    out += ']';
    return out;
}

const UIDNA* uts46() {
    // Opened once, never closed: threads may outlive main.
    static const UIDNA* idna = [] {
        UErrorCode err = U_ZERO_ERROR;
        const UIDNA* p = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                             UIDNA_NONTRANSITIONAL_TO_ASCII |
                                             UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                         &err);
        // A failed open is cached as nullptr just like a success, so every later conversion that
        // needs ICU fails.
        return U_SUCCESS(err) ? p : nullptr;
    }();
    return idna;
}

std::optional<std::string> domain_to_ascii(const std::string& domain) {
    bool ascii = std::all_of(domain.begin(), domain.end(),
                             [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // Pure ASCII with no "xn--" label only needs lowercasing and skips ICU. A label starting with
    // "xn--" goes through IDNA so that its Punycode is checked.
    if (ascii) {
        std::string lowered = lower_ascii(domain);
        bool punycode = lowered.rfind("xn--", 0) == 0 || lowered.find(".xn--") != std::string::npos;
        if (!punycode) return lowered;
    }
    const UIDNA* idna = uts46();
    if (idna == nullptr) return std::nullopt;
    // Length checks and hyphen rules are off for URLs.
    constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                       UIDNA_ERROR_DOMAIN_NAME_TOO_LONG |
                                       UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN |
                                       UIDNA_ERROR_HYPHEN_3_4;
    // The buffer starts at four bytes per input byte plus some slack. On U_BUFFER_OVERFLOW_ERROR,
    // n is the length needed, the buffer is resized to fit and the second attempt uses it.
    std::string out(domain.size() * 4 + 64, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode err = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()),
                                           out.data(), static_cast<int32_t>(out.size()), &info, &err);
        if (err == U_BUFFER_OVERFLOW_ERROR) {
            out.assign(static_cast<std::size_t>(n) + 1, '\0');
            continue;
        }
        // Any reported IDNA error other than the ignored ones fails, and so does an empty result.
        if (U_FAILURE(err) || (info.errors & ~kIgnored) != 0 || n == 0) return std::nullopt;
        out.resize(static_cast<std::size_t>(n));
        return out;
    }
    return std::nullopt;
}

// Bracketed input must be a complete IPv6 address and is stored in its compressed form, so
// "[0:0::1]" becomes "[::1]".
std::optional<UrlHost> parse_host(std::string_view input, bool not_special) {
    UrlHost host;
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']' || input.size() < 2) return std::nullopt;
        auto a = parse_ipv6(input.substr(1, input.size() - 2));
        if (!a) return std::nullopt;
        host.kind = HostKind::ipv6;
        host.ipv6 = *a;
        host.text = serialize_ipv6(*a);
        return host;
    }
    if (not_special) {
        // An opaque host keeps its text, with only controls and non-ASCII bytes percent-encoded,
        // once the forbidden host points are ruled out; empty input gives an empty host.
        for (char c : input)
            if (forbidden_host_point(static_cast<unsigned char>(c))) return std::nullopt;
        for (char c : input) append_encoded(host.text, static_cast<unsigned char>(c), EncodeSet::c0);
        host.kind = host.text.empty() ? HostKind::empty : HostKind::opaque;
        return host;
    }
    // A special host is percent-decoded before IDNA, so "ex%41mple.com" is read as "exAmple.com"
    // and then lowercased to "example.com".
    std::string domain = percent_decode(input);
    if (!is_valid_utf8(domain)) return std::nullopt;  // would decode to U+FFFD, which IDNA refuses
    auto ascii = domain_to_ascii(domain);
    if (!ascii) return std::nullopt;
    for (char c : *ascii)
        if (forbidden_domain_point(static_cast<unsigned char>(c))) return std::nullopt;
    if (ends_in_number(*ascii)) {
        auto v4 = parse_ipv4(*ascii);
        if (!v4) return std::nullopt;
        host.kind = HostKind::ipv4;
        host.ipv4 = *v4;
        host.text = serialize_ipv4(*v4);
        return host;
    }
    host.kind = HostKind::domain;
    host.text = std::move(*ascii);
    return host;
}

bool is_windows_drive_letter(std::string_view s, bool normalized_only) {
    return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || (!normalized_only && s[1] == '|'));
}

bool is_single_dot(std::string_view s) { return s == "." || lower_ascii(s) == "%2e"; }
bool is_double_dot(std::string_view s) {
    std::string l = lower_ascii(s);
    return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

enum class State {
    scheme_start, scheme, special_authority_slashes, special_authority_ignore_slashes,
    path_or_authority, authority, host, port, file, file_slash, file_host, path_start, path,
    opaque_path, query, fragment,
};

// The URL standard's state machine, one member function a state. Each reads
// the code point at `p` (kEof past the end) and may step `p` back to have
// the next state read it again.
class Parser {
public:
    explicit Parser(std::string input) : in_(std::move(input)) {}

    // Steps through every position and once more at p equal to the input size, which delivers
    // kEof. If a state moves p back, kEof is delivered again to the next state; the loop ends only
    // when a step leaves p at or past the end. Any Error from a step ends parsing at once.
    Result<Url> run() {
        for (std::ptrdiff_t p = 0;; ++p) {
            if (auto read = step(at(p), p); !read) return read.error();
            if (p >= static_cast<std::ptrdiff_t>(in_.size())) break;
        }
        if (!opaque_) join_path();
        return std::move(url_);
    }

private:
    Status step(int c, std::ptrdiff_t& p) {
        switch (state_) {
            case State::scheme_start: return scheme_start(c);
            case State::scheme: return scheme(c, p);
            case State::special_authority_slashes: special_authority_slashes(c, p); return {};
            case State::special_authority_ignore_slashes: special_authority_ignore_slashes(c, p); return {};
            case State::path_or_authority: path_or_authority(c, p); return {};
            case State::authority: return authority(c, p);
            case State::host: return host(c, p);
            case State::port: return port(c, p);
            // Entering the file state always gives the URL a host value, so href writes "//" for
            // every file URL.
            case State::file:
                url_.host = UrlHost{};
                file_slash_or_path(c, p, State::file_slash);
                return {};
            case State::file_slash: file_slash_or_path(c, p, State::file_host); return {};
            case State::file_host: return file_host(c, p);
            case State::path_start: path_start(c, p); return {};
            case State::path: path(c, p); return {};
            case State::opaque_path: opaque_path(c, p); return {};
            case State::query: query(c, p); return {};
            case State::fragment: fragment(c); return {};
        }
        return {};
    }

    // No base URL is taken, so input that does not start with an ASCII letter fails here.
    Status scheme_start(int c) {
        if (!is_alpha(c)) return fail("missing scheme");
        buffer_ += lower(static_cast<char>(c));
        state_ = State::scheme;
        return {};
    }

    // The scheme decides the road: file, special (an authority follows),
    // "scheme://" (an authority may follow) or an opaque path.
    Status scheme(int c, std::ptrdiff_t& p) {
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
            buffer_ += lower(static_cast<char>(c));
            return {};
        }
        if (c != ':') return fail("missing scheme");
        url_.scheme = std::move(buffer_);
        buffer_.clear();
        if (url_.scheme == "file") {
            state_ = State::file;
        } else if (url_.special()) {
            state_ = State::special_authority_slashes;
        } else if (at(p + 1) == '/') {
            state_ = State::path_or_authority;
            ++p;
        } else {
            opaque_ = true;
            state_ = State::opaque_path;
        }
        return {};
    }

    void special_authority_slashes(int c, std::ptrdiff_t& p) {
        state_ = State::special_authority_ignore_slashes;
        // Both slashes of "//" are consumed; anything else is read again by the next state, which
        // skips any mix of '/' and '\'. So "http:h", "http:/h" and "http:\\h" all reach the
        // authority state.
        if (c == '/' && at(p + 1) == '/') ++p;
        else --p;
    }

    void special_authority_ignore_slashes(int c, std::ptrdiff_t& p) {
        if (c != '/' && c != '\\') {
            state_ = State::authority;
            --p;
        }
    }

    void path_or_authority(int c, std::ptrdiff_t& p) {
        if (c == '/') {
            state_ = State::authority;
        } else {
            state_ = State::path;
            --p;
        }
    }

    // Where the authority's host ends, for a URL of this scheme.
    bool ends_host(int c) const {
        return c == kEof || c == '/' || c == '?' || c == '#' || (url_.special() && c == '\\');
    }

    // Everything up to the last '@' is the user's name and password; at the
    // end of the authority the parser goes back to read it as the host.
    Status authority(int c, std::ptrdiff_t& p) {
        if (c == '@') {
            take_userinfo();
        } else if (ends_host(c)) {
            if (at_sign_seen_ && buffer_.empty()) return fail("missing host");
            p -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
            buffer_.clear();
            state_ = State::host;
        } else {
            buffer_ += static_cast<char>(c);
        }
        return {};
    }

    // An '@' after the first belongs to the user's name or password.
    void take_userinfo() {
        // The earlier '@' is put back as "%40", which passes the userinfo set unchanged because
        // '%' is not in it. Example "a@b@h": username "a", then "a%40b". Only the first ':' over
        // all the flushes splits the name from the password; later colons are encoded.
        if (at_sign_seen_) buffer_.insert(0, "%40");
        at_sign_seen_ = true;
        for (char b : buffer_) {
            if (b == ':' && !password_token_seen_) {
                password_token_seen_ = true;
                continue;
            }
            append_encoded(password_token_seen_ ? url_.password : url_.username, static_cast<unsigned char>(b),
                           EncodeSet::userinfo);
        }
        buffer_.clear();
    }

    // A ':' inside brackets is part of an IPv6 address, not the port's mark.
    Status host(int c, std::ptrdiff_t& p) {
        if (c == ':' && !inside_brackets_) {
            if (buffer_.empty()) return fail("missing host");
            if (auto taken = take_host(); !taken) return taken;
            state_ = State::port;
        } else if (ends_host(c)) {
            --p;
            if (url_.special() && buffer_.empty()) return fail("missing host");
            if (auto taken = take_host(); !taken) return taken;
            state_ = State::path_start;
        } else {
            if (c == '[') inside_brackets_ = true;
            if (c == ']') inside_brackets_ = false;
            buffer_ += static_cast<char>(c);
        }
        return {};
    }

    Status take_host() {
        auto h = parse_host(buffer_, !url_.special());
        if (!h) return fail("bad host");
        url_.host = std::move(*h);
        buffer_.clear();
        return {};
    }

    // The scheme's default port is not kept.
    Status port(int c, std::ptrdiff_t& p) {
        if (is_digit(c)) {
            buffer_ += static_cast<char>(c);
            return {};
        }
        if (!ends_host(c)) return fail("bad port");
        if (!buffer_.empty()) {
            std::uint32_t number = 0;
            for (char d : buffer_) {
                number = number * 10 + static_cast<std::uint32_t>(d - '0');
                if (number > 65535) return fail("bad port");
            }
            if (default_port(url_.scheme) == number) url_.port.reset();
            else url_.port = static_cast<std::uint16_t>(number);
            buffer_.clear();
        }
        state_ = State::path_start;
        --p;
        return {};
    }

    // After "file:" one slash and then a second lead on to `next`;
    // anything else is read again as the path.
    void file_slash_or_path(int c, std::ptrdiff_t& p, State next) {
        // Example "file:x": the first character is not a slash, so 'x' is read again as the first
        // path segment.
        if (c == '/' || c == '\\') {
            state_ = next;
        } else {
            state_ = State::path;
            --p;
        }
    }

    // A file URL's host: none, "localhost" (the same as none), or a drive
    // letter, which is no host but the path's first segment.
    Status file_host(int c, std::ptrdiff_t& p) {
        if (!(c == kEof || c == '/' || c == '\\' || c == '?' || c == '#')) {
            buffer_ += static_cast<char>(c);
            return {};
        }
        --p;
        if (is_windows_drive_letter(buffer_, false)) {
            state_ = State::path;  // buffer goes on as the first path segment
        } else if (buffer_.empty()) {
            url_.host = UrlHost{};
            state_ = State::path_start;
        } else {
            auto h = parse_host(buffer_, false);
            if (!h) return fail("bad host");
            // The comparison uses the parsed, lowercased text, so "LOCALHOST" also clears the
            // host.
            if (h->text == "localhost") *h = UrlHost{};
            url_.host = std::move(*h);
            buffer_.clear();
            state_ = State::path_start;
        }
        return {};
    }

    void path_start(int c, std::ptrdiff_t& p) {
        if (url_.special()) {
            state_ = State::path;
            if (c != '/' && c != '\\') --p;
        } else if (!open_query_or_fragment(c, p) && c != kEof) {
            state_ = State::path;
            if (c != '/') --p;
        }
    }

    // A segment ends at a slash, the query, the fragment or the end.
    void path(int c, std::ptrdiff_t& p) {
        const bool slash = c == '/' || (url_.special() && c == '\\');
        if (c == kEof || slash || c == '?' || c == '#') {
            end_segment(slash);
            open_query_or_fragment(c, p);
        } else {
            append_encoded(buffer_, static_cast<unsigned char>(c), EncodeSet::path);
        }
    }

    // ".." removes the segment before it and "." stays out; either one at
    // the end leaves an empty last segment, as a trailing slash would.
    void end_segment(bool slash) {
        // Examples: "/a/b/.." gives a and an empty segment, printed "/a/"; "/a/./b" gives "/a/b";
        // "/.." gives "/", because shortening an empty list does nothing.
        if (is_double_dot(buffer_)) {
            shorten_path();
            if (!slash) segments_.emplace_back();
        } else if (is_single_dot(buffer_) && !slash) {
            segments_.emplace_back();
        } else if (!is_single_dot(buffer_)) {
            if (url_.scheme == "file" && segments_.empty() && is_windows_drive_letter(buffer_, false))
                buffer_[1] = ':';
            segments_.push_back(buffer_);
        }
        buffer_.clear();
    }

    void opaque_path(int c, std::ptrdiff_t& p) {
        // An opaque path is copied byte by byte straight into url_.path, with only controls and
        // non-ASCII bytes encoded; run() skips join_path for it.
        if (!open_query_or_fragment(c, p) && c != kEof)
            append_encoded(url_.path, static_cast<unsigned char>(c), EncodeSet::c0);
    }

    // The query is encoded in one go once its end is known.
    void query(int c, std::ptrdiff_t& p) {
        // Encoding waits until the query ends, then covers in_ from just after '?' up to p in one
        // pass; special schemes also encode '\''.
        if (c != '#' && c != kEof) return;
        EncodeSet set = url_.special() ? EncodeSet::special_query : EncodeSet::query;
        for (std::size_t i = query_start_; i < static_cast<std::size_t>(p); ++i)
            append_encoded(*url_.query, static_cast<unsigned char>(in_[i]), set);
        open_query_or_fragment(c, p);
    }

    void fragment(int c) {
        if (c != kEof) append_encoded(*url_.fragment, static_cast<unsigned char>(c), EncodeSet::fragment);
    }

    // '?' opens the query (read to its end at once) and '#' the fragment,
    // the same from every state that may meet them; false for other input.
    bool open_query_or_fragment(int c, std::ptrdiff_t p) {
        // The query state records its start position here and later reads in_ directly. Emplacing
        // the optional means a lone "?" or "#" still gives a present, empty query or fragment.
        if (c == '?') {
            url_.query.emplace();
            query_start_ = static_cast<std::size_t>(p) + 1;
            state_ = State::query;
            return true;
        }
        if (c == '#') {
            url_.fragment.emplace();
            state_ = State::fragment;
            return true;
        }
        return false;
    }

    void join_path() {
        url_.path.clear();
        for (const auto& s : segments_) {
            url_.path += '/';
            url_.path += s;
        }
    }

    int at(std::ptrdiff_t p) const {
        if (p < 0 || static_cast<std::size_t>(p) >= in_.size()) return kEof;
        return static_cast<unsigned char>(in_[static_cast<std::size_t>(p)]);
    }

    static Error fail(const char* why) { return Error{std::string("invalid URL: ") + why}; }

    void shorten_path() {
        if (url_.scheme == "file" && segments_.size() == 1 &&
            is_windows_drive_letter(segments_[0], true))
            return;
        if (!segments_.empty()) segments_.pop_back();
    }

    std::string in_;
    Url url_;
    std::vector<std::string> segments_;
    State state_ = State::scheme_start;
    // Collects the scheme, authority, host, port or current path segment, depending on the state;
    // it is cleared whenever a part is taken from it.
    std::string buffer_;
    bool at_sign_seen_ = false;
    bool inside_brackets_ = false;
    bool password_token_seen_ = false;
    bool opaque_ = false;  // the path is one opaque string, not segments
    std::size_t query_start_ = 0;
};

}  // namespace

bool Url::special() const { return is_special_scheme(scheme); }

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "ws" || scheme == "http") return 80;
    if (scheme == "wss" || scheme == "https") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

// Writes "//" and the authority only when a host is present, and userinfo only when it is
// non-empty. Without a host, a path that starts with "//" gets "/." in front, so reparsing does
// not take it as an authority: the path "//x" with scheme foo prints "foo:/.//x".
std::string Url::href() const {
    std::string out = scheme + ':';
    if (host) {
        out += "//";
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty()) out += ':' + password;
            out += '@';
        }
        out += host->text;
        if (port) out += ':' + std::to_string(*port);
    } else if (path.size() > 1 && path[0] == '/' && path[1] == '/') {
        out += "/.";
    }
    out += path;
    if (query) out += '?' + *query;
    if (fragment) out += '#' + *fragment;
    return out;
}

Result<Url> parse_url(std::string_view input) {
    // Validity is checked on the raw input, so any ill-formed byte fails before trimming.
    if (!is_valid_utf8(input)) return Error{"invalid URL: not UTF-8"};
    // Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
    std::size_t b = 0, e = input.size();
    while (b < e && static_cast<unsigned char>(input[b]) <= 0x20) ++b;
    while (e > b && static_cast<unsigned char>(input[e - 1]) <= 0x20) --e;
    std::string cleaned;
    cleaned.reserve(e - b);
    for (std::size_t i = b; i < e; ++i)
        if (input[i] != '\t' && input[i] != '\n' && input[i] != '\r') cleaned += input[i];
    return Parser(std::move(cleaned)).run();
}

}  // namespace quorin
