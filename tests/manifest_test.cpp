/*
 * Tests the release-manifest verifier, the RSA key reader and the manifest-signing tool. Manifests
 * are built from ManifestFields by fixture helpers and signed in one of two ways: plainly by a
 * release key, or by a chain in which a root key endorses a release key that then signs. Every
 * refusal is expected to carry the single text kInvalid, so a case fails if the verifier refuses
 * with some other message. Later tests compare the built-in keys, the production keys file and the
 * built program's bytes against the repository's test keys. The last tests run the signing tool as
 * a child process, either through a shell with popen or directly with posix_spawn under a 40 s
 * deadline.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

#include "quorin/manifest.h"
#include "release_fixture.h"
#include "temp_dir.h"

// The process environment, handed to posix_spawn so the signing tool runs with the same variables
// as the test.
extern char** environ;

namespace {

using quorin::Release;
using quorin::test::ManifestFields;
using quorin::test::manifest_text;
using quorin::test::signed_manifest;
using quorin::test::signed_text_of;
using quorin::test::test_keys;
namespace signing = quorin::signing;

// The one error text the verifier and the signing tool are expected to give for every refused
// manifest, whatever the cause.
const std::string kInvalid = "Описание выпуска или его подпись недействительны.";

// Verifies against the built-in release keys only and passes no root key, so a chained signature
// is checked against the root the verifier uses by default.
quorin::Result<Release> verify(std::string_view text) {
    return quorin::verify_release_manifest(text, quorin::built_in_release_keys().release_keys);
}

// Signs the canonical text derived from the fields, not the manifest text itself, so cases that
// vary layout, line endings or comments still carry a valid signature; upper selects upper-case
// hex digits.
std::string plain(const signing::PrivateKey& key, const ManifestFields& f, bool upper = false) {
    return signing::plain_signature(key, signed_text_of(f), upper).value();
}

// The endorser signs the release key, and that endorsement is joined with the release key's own
// signature over the fields, so a single key pair can be used as both endorser and release key.
std::string chain(const signing::PrivateKey& endorser, const signing::PrivateKey& release_key,
                  const ManifestFields& f) {
    return signing::chain_signature(signing::endorse_release_key(endorser, release_key).value(), release_key,
                                    signed_text_of(f))
        .value();
}

// Replaces only the first occurrence. If the pattern is absent it records a non-fatal failure and
// returns the text unchanged, so a stale pattern shows up as an error instead of quietly testing
// the good manifest.
std::string replace(std::string text, std::string_view from, std::string_view to) {
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// Each accepted variant is built from the default fields with one group of values changed and
// signed over those changed values.
TEST(ReleaseManifest, AcceptedFormsGiveTheirValues) {
    ManifestFields f;
    std::string sig = plain(test_keys().release1, f);
    ManifestFields plus_size = f;
    plus_size.size = "+0100";
    ManifestFields pinned = f;
    pinned.pin = "ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789";
    ManifestFields tiny = f;
    tiny.file = "a.msi";
    tiny.size = "134217728";
    tiny.server = "ws://127.0.0.1:9000/";
    ManifestFields pre = f;
    pre.version = "1.2.3-rc.1+build.05";
    pre.sha256 = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";

    struct Case {
        const char* name;
        std::string text;
        ManifestFields expect;
    };
    // The BOM case mixes keys outside [Update] that must not count, a second [Update] section that
    // continues the first, and a Signature under [Notes] that is neither used nor treated as a
    // duplicate.
    std::vector<Case> cases = {
        {"plain lower-case hex", manifest_text(f, sig), f},
        {"plain upper-case hex", manifest_text(f, plain(test_keys().release1, f, true)), f},
        {"second release key", manifest_text(f, plain(test_keys().release2, f)), f},
        {"key chain through the root key", manifest_text(f, chain(test_keys().root, test_keys().other, f)), f},
        {"BOMs, CRLF, blanks and other sections",
         "\xEF\xBB\xBF\xEF\xBB\xBF; comment\r\nVersion=9.9.9\r\n[Other]\r\nFile=x.msi\r\n  \t[Update]\xE2\x80\x83 \r\n"
         "\r\nVersion=0.2.19\r\nFile=client-0.2.19.msi\r\n# comment\r\nSize=1048576\r\nSHA256=" +
             f.sha256 + "\r\n[Notes]\r\nSignature=junk\r\n[Update]\r\n Server=" + f.server +
             "\r\nCertificateSHA256=\r\nChannel=stable\r\nSignature=" + sig,
         f},
        {"Size with a plus and leading zeros signed as the number", manifest_text(plus_size, plain(test_keys().release1, plus_size)),
         plus_size},
        {"pin in either case with wss", manifest_text(pinned, plain(test_keys().release1, pinned)), pinned},
        {"largest size, five-byte name, ws without pin", manifest_text(tiny, plain(test_keys().release1, tiny)), tiny},
        {"pre-release and build metadata, upper-case digest", manifest_text(pre, plain(test_keys().release1, pre)), pre},
    };
    // The size is compared as a number, so "+0100" is expected to give 100. The stored manifest
    // text stays empty here because only parse_release keeps the text it received.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto release = verify(c.text);
        // ASSERT ends the whole test at the first refused case, so later cases are not checked
        // after a failure.
        ASSERT_TRUE(release.ok()) << release.error().text;
        EXPECT_EQ(release->version.to_string(), c.expect.version);
        EXPECT_EQ(release->file, c.expect.file);
        EXPECT_EQ(release->size, std::stoull(c.expect.size));
        EXPECT_EQ(release->sha256, c.expect.sha256);
        EXPECT_EQ(release->server, c.expect.server);
        EXPECT_EQ(release->certificate_sha256, c.expect.pin);
        EXPECT_EQ(release->manifest_text, "");
    }
}

TEST(ReleaseManifest, SizeLimitIsExactlyTheRawTextLength) {
    std::string text = signed_manifest();
    ASSERT_LT(text.size(), quorin::kMaxManifestBytes);
    // The padding makes the total exactly kMaxManifestBytes: for a 500-byte manifest this adds
    // "#", 15882 copies of 'x' and "\n", giving 500 + 1 + 15882 + 1 = 16384. The comment line
    // keeps the signed values untouched.
    std::string padded = text + "#" + std::string(quorin::kMaxManifestBytes - text.size() - 2, 'x') + "\n";
    ASSERT_EQ(padded.size(), 16384u);
    EXPECT_TRUE(verify(padded).ok());
    // One byte more than the limit must be refused, even though the extra byte is only a blank
    // line.
    padded += "\n";
    EXPECT_EQ(verify(padded).error().text, kInvalid);
}

// Every rejection below is signed over its own values, so only the check
// under test can be what refuses it.
TEST(ReleaseManifest, ValuesThatBreakARuleAreRejected) {
    struct Case {
        const char* name;
        std::function<void(ManifestFields&)> change;
    };
    // Each change breaks exactly one rule. For example, "18446744073709551616" is one past the
    // largest 64-bit value, and 147 'a' characters plus ".msi" make a 151-byte name.
    std::vector<Case> cases = {
        {"version with v", [](auto& f) { f.version = "v0.2.19"; }},
        {"version without patch", [](auto& f) { f.version = "0.2"; }},
        {"version with leading blank", [](auto& f) { f.version = " 0.2.19"; }},
        {"version with leading zero", [](auto& f) { f.version = "0.02.19"; }},
        {"size zero", [](auto& f) { f.size = "0"; }},
        {"size negative", [](auto& f) { f.size = "-1"; }},
        {"size lone plus", [](auto& f) { f.size = "+"; }},
        {"size two plus signs", [](auto& f) { f.size = "++1"; }},
        {"size empty", [](auto& f) { f.size = ""; }},
        {"size 2^64", [](auto& f) { f.size = "18446744073709551616"; }},
        {"size over 128 MiB", [](auto& f) { f.size = "134217729"; }},
        {"size with a blank inside", [](auto& f) { f.size = "1 0"; }},
        {"file suffix in capitals", [](auto& f) { f.file = "client.MSI"; }},
        {"file not an msi", [](auto& f) { f.file = "client.exe"; }},
        {"file too short", [](auto& f) { f.file = "msi"; }},
        {"file with blank", [](auto& f) { f.file = "my client.msi"; }},
        {"file with slash", [](auto& f) { f.file = "../client.msi"; }},
        {"file with backslash", [](auto& f) { f.file = "a\\client.msi"; }},
        {"file not ASCII", [](auto& f) { f.file = "клиент.msi"; }},
        {"file of 151 bytes", [](auto& f) { f.file = std::string(147, 'a') + ".msi"; }},
        {"digest of 63 digits", [](auto& f) { f.sha256.pop_back(); }},
        {"digest of 65 digits", [](auto& f) { f.sha256 += "0"; }},
        {"digest not hex", [](auto& f) { f.sha256[10] = 'g'; }},
        {"server http", [](auto& f) { f.server = "http://chat.example.org/"; }},
        {"server with user", [](auto& f) { f.server = "wss://user@chat.example.org/"; }},
        {"server with password", [](auto& f) { f.server = "wss://:secret@chat.example.org/"; }},
        {"server not a URL", [](auto& f) { f.server = "chat.example.org"; }},
        {"server without host", [](auto& f) { f.server = "ws://"; }},
        {"pin with ws", [](auto& f) {
             // The ws scheme here is otherwise valid, so the pin alone is what makes this case
             // fail.
             f.server = "ws://chat.example.org/";
             f.pin = std::string(64, 'a');
         }},
        {"pin of 63 digits", [](auto& f) { f.pin = std::string(63, 'a'); }},
        {"pin not hex", [](auto& f) { f.pin = std::string(63, 'a') + "z"; }},
    };
    // Every case starts again from the default fields, so changes never build up from one case to
    // the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ManifestFields f;
        c.change(f);
        auto result = verify(manifest_text(f, plain(test_keys().release1, f)));
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().text, kInvalid);
    }
}

TEST(ReleaseManifest, StructureAndSignatureFaultsAreRejected) {
    ManifestFields f;
    // good, sig and good_chain are the untouched reference forms that the cases below edit by text
    // replacement.
    const std::string good = signed_manifest(f);
    const std::string sig = plain(test_keys().release1, f);
    ManifestFields other_size = f;
    other_size.size = "1048577";
    const std::string release_modulus = test_keys().other.modulus_hex_lower();
    const std::string good_chain = chain(test_keys().root, test_keys().other, f);
    // Upper-cases every byte, cast through unsigned char so that toupper never receives a negative
    // value.
    auto upper = [](std::string s) {
        for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return s;
    };

    struct Case {
        const char* name;
        std::string text;
    };
    // Each case edits the structure or the signature of an otherwise valid manifest, so the signed
    // values stay correct and only the edited part can cause the refusal.
    std::vector<Case> cases = {
        {"lower-case section header", replace(good, "[Update]", "[update]")},
        {"keys before any header", good.substr(good.find('\n') + 1)},
        {"byte-order mark after the first line", "\n\xEF\xBB\xBF" + good},
        {"blank before the equals sign", replace(good, "Version=", "Version =")},
        {"key twice with the same value", good + "Version=0.2.19\n"},
        {"key repeated in a second section", good + "[Update]\nFile=client-0.2.19.msi\n"},
        {"key repeated across sections, other key", good + "[Other]\n[Update]\nSize=1048576\n"},
        {"signature missing", replace(good, "Signature=" + sig, "")},
        {"signature empty", replace(good, sig, "")},
        {"signature of an unknown key", manifest_text(f, plain(test_keys().other, f))},
        {"signature over other values", manifest_text(f, plain(test_keys().release1, other_size))},
        {"signature one byte short", replace(good, sig, sig.substr(2))},
        {"signature of odd length", replace(good, sig, sig.substr(1))},
        {"signature with a blank", replace(good, sig, sig.substr(0, 10) + " " + sig.substr(10))},
        {"signature by the root key", manifest_text(f, plain(test_keys().root, f))},
        {"invalid UTF-8", replace(good, "[Update]\n", "[Update]\n\xC3(\n")},
        {"chain with upper-case modulus", replace(good, sig, replace(good_chain, release_modulus, upper(release_modulus)))},
        {"chain of three parts", replace(good, sig, good_chain.substr(0, good_chain.rfind('.')))},
        {"chain of five parts", replace(good, sig, good_chain + ".AAAA")},
        {"chain with URL-safe Base64", [&] {
             std::string s = good_chain;
             // Only characters past the fixed offset are swapped for their URL-safe forms; the
             // EXPECT_NE ensures at least one was swapped, so the case really differs from the
             // valid chain.
             for (std::size_t i = 3 + 768 + 1; i < s.size(); ++i) {
                 if (s[i] == '+') s[i] = '-';
                 if (s[i] == '/') s[i] = '_';
             }
             EXPECT_NE(s, good_chain);
             return replace(good, sig, s);
         }()},
        {"chain with a blank in Base64", [&] {
             std::string s = good_chain;
             // A blank put five characters from the end falls inside the last Base64 part of the
             // chain.
             s[s.size() - 5] = ' ';
             return replace(good, sig, s);
         }()},
        {"chain endorsed by a key that is not the root", replace(good, sig, chain(test_keys().other, test_keys().other, f))},
        {"chain release key with exponent 3", replace(good, sig, chain(test_keys().root, test_keys().exponent3, f))},
        {"chain prefix only", replace(good, sig, "S1.")},
        {"chain with another version tag", replace(good, sig, "S2" + good_chain.substr(2))},
        {"chain signed by a key other than the endorsed one", [&] {
             // The endorsement names one key while the fields are signed by another, so each part
             // is valid on its own but the two do not belong together.
             std::string endorsement = signing::endorse_release_key(test_keys().root, test_keys().other).value();
             return replace(good, sig,
                            signing::chain_signature(endorsement, test_keys().release1, signed_text_of(f)).value());
         }()},
    };
    // All structural faults must produce the same text, so a message does not reveal which check
    // refused the manifest.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = verify(c.text);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().text, kInvalid);
    }
}

TEST(ReleaseManifest, SecondSectionAddsNewKeys) {
    ManifestFields f;
    // The update keys are split across two [Update] sections. The SHA256=x under [Other] is
    // ignored, so it is neither a duplicate nor the digest that is checked.
    std::string text = "[Update]\nVersion=" + f.version + "\nFile=" + f.file + "\nSize=" + f.size + "\n[Other]\nSHA256=x\n[Update]\nSHA256=" +
                       f.sha256 + "\nServer=" + f.server + "\nCertificateSHA256=\nSignature=" + plain(test_keys().release1, f) + "\n";
    EXPECT_TRUE(verify(text).ok());
}

TEST(ReleaseManifest, ChainIgnoresTheCallersKeysAndPlainUsesThem) {
    ManifestFields f;
    std::string chained = manifest_text(f, chain(test_keys().root, test_keys().other, f));
    // An empty list of release keys still accepts a chain, because the chain is checked against
    // the root key and not against the caller's keys.
    EXPECT_TRUE(quorin::verify_release_manifest(chained, {}).ok());
    std::string plain_text = signed_manifest(f);
    // A plain signature needs a caller-supplied release key, so the same empty list refuses it.
    EXPECT_FALSE(quorin::verify_release_manifest(plain_text, {}).ok());
    // With an explicit root key that did not endorse the release key.
    std::string other_root = test_keys().other.public_key_json(false);
    EXPECT_FALSE(quorin::verify_release_manifest(chained, quorin::built_in_release_keys().release_keys, other_root).ok());
}

TEST(ReleaseManifest, ParseReleaseKeepsTheTextAsReceived) {
    // A BOM and a trailing CRLF are added so the test can show that the kept text is byte for byte
    // what was received.
    std::string text = "\xEF\xBB\xBF" + signed_manifest() + "\r\n";
    auto release = quorin::parse_release(text, quorin::built_in_release_keys().release_keys);
    ASSERT_TRUE(release.ok());
    EXPECT_EQ(release->manifest_text, text);
    // Unparseable input gets the same single refusal text from parse_release as from the verifier.
    EXPECT_EQ(quorin::parse_release("x", {}).error().text, kInvalid);
}

TEST(ReleaseKeys, FirstUnreadableKeyIsSkipped) {
    ManifestFields f;
    std::string text = manifest_text(f, plain(test_keys().release2, f));
    std::string second = test_keys().release2.public_key_json(true);
    // Each of these entries fails to read as a key. With the real key listed second the manifest
    // must still verify, so one bad entry does not stop the search; alone it must not verify.
    for (std::string_view broken : {"", "{}", "not json", "{\"n\":\"zz\",\"e\":\"010001\"}"}) {
        SCOPED_TRACE(broken);
        std::string_view keys[] = {broken, second};
        EXPECT_TRUE(quorin::verify_release_manifest(text, keys).ok());
        std::string_view only_broken[] = {broken};
        EXPECT_FALSE(quorin::verify_release_manifest(text, only_broken).ok());
    }
}

TEST(ReleaseKeys, KeyReaderAcceptsOnlyWellFormedSaneKeys) {
    const std::string n = test_keys().release1.modulus_hex_lower();
    // A 2048-bit odd modulus is the smallest accepted; one byte less is not.
    const std::string n2048 = "c" + std::string(510, '1') + "1";
    const std::string n2040 = "c" + std::string(508, '1') + "1";
    struct Case {
        std::string json;
        bool ok;
    };
    std::vector<Case> cases = {
        {"{\"n\":\"" + n + "\",\"e\":\"010001\"}", true},
        {"{\"n\":\"" + n + "\",\"e\":\"010001\"}\n \t", true},
        {"{\"e\":\"010001\",\"n\":\"" + n + "\",\"certificateSHA256\":\"whatever\"}", true},
        {"{\"n\":\"" + n + "\",\"e\":\"03\"}", true},
        {"{\"n\":\"" + n2048 + "\",\"e\":\"010001\"}", true},
        {"{\"n\":\"" + n2040 + "\",\"e\":\"010001\"}", false},
        {"{\"n\":\"" + n + "\",\"e\":\"010001\"} x", false},
        {"{\"n\":\"" + n + "\",\"e\":\"010001\",\"x\":1}", false},
        {"{\"n\":\"" + n + "\",\"e\":65537}", false},
        {"{\"n\":\"" + n + "\"}", false},
        {"{\"n\":\"" + n + "\",\"e\":\"10001\"}", false},      // odd digit count
        {"{\"n\":\"" + n + "\",\"e\":\"01\"}", false},         // exponent 1
        {"{\"n\":\"" + n + "\",\"e\":\"010000\"}", false},     // even exponent
        {"{\"n\":\"" + n + "\",\"e\":\"0100000001\"}", true},  // 2^32+1, 33 bits
        {"{\"n\":\"" + n + "\",\"e\":\"0200000001\"}", false}, // 34 bits
        {"{\"n\":\"" + n.substr(0, n.size() - 2) + "00\",\"e\":\"010001\"}", false},  // even modulus
        {"{\"n\":\"" + n + "\",\"n\":\"" + n + "\",\"e\":\"010001\"}", false},
        {"[\"" + n + "\"]", false},
    };
    for (const Case& c : cases) {
        // Keys are long, so the trace shows only the first 40 and last 40 characters of each JSON
        // text.
        SCOPED_TRACE(c.json.substr(0, 40) + "…" + c.json.substr(c.json.size() - std::min<size_t>(c.json.size(), 40)));
        EXPECT_EQ(quorin::rsa_key_from_json(c.json).has_value(), c.ok);
    }
}

TEST(ReleaseKeys, FileNameCharacters) {
    // An empty name is accepted by this character check; the length rules are tested through the
    // manifest cases.
    EXPECT_TRUE(quorin::is_safe_file_name(""));
    EXPECT_TRUE(quorin::is_safe_file_name("Quorin_Setup-0.2.19.msi"));
    for (std::string_view bad : {"a b", "a/b", "a\\b", "a:b", "ä", "a\0b"})
        EXPECT_FALSE(quorin::is_safe_file_name(std::string(bad.data(), bad == "a\0b" ? 3 : bad.size()))) << bad;
}

// Returns an empty string when the file cannot be opened, which the callers turn into a size or
// count failure.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Skips lines that start with '#' and lines without a space; from each other line it keeps what
// follows the first space.
std::vector<std::string> keys_in_file(const std::string& path) {
    std::vector<std::string> keys;
    std::istringstream in(read_file(path));
    for (std::string line; std::getline(in, line);)
        if (auto space = line.find(' '); !line.starts_with('#') && space != std::string::npos)
            keys.push_back(line.substr(space + 1));
    return keys;
}

TEST(ReleaseKeys, TestBuildCarriesTheTestKeysInTheirWrittenForm) {
    const auto& built_in = quorin::built_in_release_keys();
    // The test build carries exactly two release keys, and each must match the written form of its
    // test key, including the trailing newline on the first.
    ASSERT_EQ(built_in.release_keys.size(), 2u);
    EXPECT_EQ(built_in.release_keys[0], test_keys().release1.public_key_json(false) + "\n");
    EXPECT_EQ(built_in.release_keys[1], test_keys().release2.public_key_json(true));
    // The root key must begin with the test root's JSON and also carry a certificateSHA256 field,
    // which rsa_key_from_json is expected to accept.
    EXPECT_TRUE(built_in.root_key.starts_with(test_keys().root.public_key_json(false).substr(0, 780)));
    EXPECT_NE(built_in.root_key.find("\"certificateSHA256\":\""), std::string_view::npos);
    EXPECT_TRUE(quorin::rsa_key_from_json(built_in.root_key).has_value());
}

// The program is built with the production keys file: nothing signed with a
// private key from this repository may verify there.
TEST(ReleaseKeys, ProductionKeysRefuseManifestsSignedWithRepositoryKeys) {
    auto production = keys_in_file(std::string(QUORIN_TEST_DATA_DIR) + "/../../common/keys/release-keys.txt");
    // The file is expected to hold three keys: the first two serve as release keys and the third
    // as the root key.
    ASSERT_EQ(production.size(), 3u);
    std::vector<std::string_view> release_keys = {production[0], production[1]};
    for (const std::string& key : production) EXPECT_TRUE(quorin::rsa_key_from_json(key).has_value());

    ManifestFields f;
    const auto& k = test_keys();
    for (const signing::PrivateKey* key : {&k.release1, &k.release2, &k.root, &k.other, &k.exponent3}) {
        std::string modulus = key->modulus_hex_lower();
        for (const std::string& p : production)
            EXPECT_EQ(p.find(modulus.substr(0, 64)), std::string::npos);
        std::string text = manifest_text(f, plain(*key, f));
        EXPECT_FALSE(quorin::verify_release_manifest(text, release_keys, production[2]).ok());
    }
    // Chains endorsed by either the test root or another test key must fail against the production
    // root.
    for (const signing::PrivateKey* endorser : {&k.root, &k.other})
        EXPECT_FALSE(quorin::verify_release_manifest(manifest_text(f, chain(*endorser, k.other, f)), release_keys,
                                                     production[2])
                         .ok());
}

// The program itself links the keys chosen at build time; by default none
// of the repository's test keys may be among them.
TEST(ReleaseKeys, ProgramCarriesNoRepositoryKey) {
    // Reads the built program as raw bytes: the first production key must appear in it, and no
    // test modulus prefix may appear in either lower or upper case.
    std::string program = read_file(std::string(QUORIN_BINARY_DIR) + "/client/quorin");
    ASSERT_GT(program.size(), 0u) << "the program is built with the tests";
    auto production = keys_in_file(std::string(QUORIN_TEST_DATA_DIR) + "/../../common/keys/release-keys.txt");
    ASSERT_EQ(production.size(), 3u);
    EXPECT_NE(program.find(production[0]), std::string::npos);
    const auto& k = test_keys();
    for (const signing::PrivateKey* key : {&k.release1, &k.release2, &k.root, &k.other, &k.exponent3}) {
        std::string lower = key->modulus_hex_lower().substr(0, 64);
        std::string upper = lower;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_EQ(program.find(lower), std::string::npos);
        EXPECT_EQ(program.find(upper), std::string::npos);
    }
}

TEST(SignManifestTool, WritesManifestsTheVerifierAccepts) {
    const std::string tool = std::string(QUORIN_BINARY_DIR) + "/tools/quorin-sign-manifest";
    const std::string keys = std::string(QUORIN_TEST_DATA_DIR) + "/keys/";
    // Collects all of the command's standard output and requires a zero exit status; if popen
    // fails it returns empty text, which then fails verification.
    auto run = [](const std::string& command) {
        std::string out;
        FILE* p = popen(command.c_str(), "r");
        if (!p) return out;
        char buffer[4096];
        while (std::size_t n = fread(buffer, 1, sizeof buffer, p)) out.append(buffer, n);
        EXPECT_EQ(pclose(p), 0) << command;
        return out;
    };
    // The same option values are used for the plain and the chained manifest; size and pin are
    // then read back to confirm they survived signing.
    std::string values =
        " --version 1.0.0 --file q.msi --size 42 --sha256 " + std::string(64, 'e') + " --server wss://h.example/ --pin " +
        std::string(64, 'F');
    std::string plain_text = run(tool + " manifest --key " + keys + "release2.pem" + values);
    auto release = verify(plain_text);
    ASSERT_TRUE(release.ok()) << plain_text;
    EXPECT_EQ(release->size, 42u);
    EXPECT_EQ(release->certificate_sha256, std::string(64, 'F'));

    // mkdtemp replaces the XXXXXX with a unique name and creates the folder. The endorsement is
    // written there by the shell's redirection and removed at the end.
    char folder[] = "/tmp/quorin-sign-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    std::string endorsement = std::string(folder) + "/endorsement";
    run(tool + " endorse --root " + keys + "root.pem --key " + keys + "other.pem > " + endorsement);
    std::string chained = run(tool + " manifest --key " + keys + "other.pem --endorsement " + endorsement + values);
    // A chained signature is expected to start with the S1. prefix, which the plain form does not
    // have.
    EXPECT_NE(chained.find("Signature=S1."), std::string::npos);
    EXPECT_TRUE(verify(chained).ok()) << chained;
    std::remove(endorsement.c_str());
    rmdir(folder);
}

struct ToolRun {
    // Stays -1 when the spawn failed, when the child was killed or hung, or when it ended by a
    // signal.
    int status = -1;  // exit status; -1 when killed or hung
    std::string out;
    std::string err;
};

// Runs the signing tool without a shell (arguments may hold new lines) and
// kills it when it has not ended within 40 s.
ToolRun run_sign_tool(std::vector<std::string> args) {
    args.insert(args.begin(), std::string(QUORIN_BINARY_DIR) + "/tools/quorin-sign-manifest");
    std::vector<char*> argv;
    // argv points into the strings in args, so args must outlive the spawn call, which it does as
    // the function's own copy.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ToolRun run;
    int out[2], err[2];
    // O_CLOEXEC keeps the pipe ends out of the child except for the two that dup2 puts on stdout
    // and stderr.
    if (::pipe2(out, O_CLOEXEC) != 0) return run;
    if (::pipe2(err, O_CLOEXEC) != 0) return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&run.out, &run.err};
    // If spawning failed no pipe is read and the loop is skipped.
    int open_pipes = rc == 0 ? 2 : 0;
    while (open_pipes > 0 && std::chrono::steady_clock::now() < deadline) {
        // A 100 ms timeout lets the loop re-check the deadline even when the child writes nothing.
        if (::poll(fds, 2, 100) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buffer[4096];
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else {
                // poll ignores a negative descriptor, so a finished pipe stops being watched while
                // the other is still drained.
                fds[i].fd = -1;
                --open_pipes;
            }
        }
    }
    ::close(out[0]);
    ::close(err[0]);
    if (rc != 0) return run;
    // Pipes still open at the deadline mean the child hung, so it is killed before waitpid reaps
    // it, which avoids waiting forever.
    if (open_pipes > 0) ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Status is recorded only for a run that closed both pipes and exited normally, so a killed
    // run keeps -1.
    if (open_pipes == 0 && WIFEXITED(status)) run.status = WEXITSTATUS(status);
    return run;
}

// The tool refuses every value the program's verifier refuses, prints no
// manifest for it and says why with the verifier's own text.
TEST(SignManifestTool, RefusesWhatTheVerifierRefuses) {
    const std::string keys = std::string(QUORIN_TEST_DATA_DIR) + "/keys/";
    struct Case {
        const char* what;
        const char* option;
        std::string value;
    };
    const std::vector<Case> cases = {
        {"size 0", "--size", "0"},
        {"version not a version", "--version", "garbage"},
        {"file climbing out", "--file", "../../evil.exe"},
        {"file not an installer", "--file", "q.exe"},
        {"new line in the server", "--server", "wss://h.example/\nFile=evil.msi"},
        {"server of another scheme", "--server", "https://h.example/"},
        {"digest too short", "--sha256", std::string(63, 'e')},
        {"new line in the digest", "--sha256", std::string(64, 'e') + "\nX=1"},
        {"pin that is no digest", "--pin", "zz"},
    };
    for (const Case& c : cases) {
        // A complete valid set of options, so the single replaced value is the only reason for a
        // refusal.
        std::vector<std::string> args = {"manifest", "--key", keys + "release2.pem", "--version", "1.0.0",
                                         "--file", "q.msi", "--size", "42", "--sha256", std::string(64, 'e'),
                                         "--server", "wss://h.example/", "--pin", std::string(64, 'F')};
        // Walks the option and value pairs from index 1, just after "manifest", in steps of two,
        // and replaces the value of the option under test.
        for (std::size_t i = 1; i + 1 < args.size(); i += 2)
            if (args[i] == c.option) args[i + 1] = c.value;
        ToolRun run = run_sign_tool(args);
        EXPECT_EQ(run.status, 1) << c.what;
        EXPECT_EQ(run.out, "") << c.what;
        // The tool must give the verifier's own text on stderr and print no partial manifest on
        // stdout.
        EXPECT_NE(run.err.find(kInvalid), std::string::npos) << c.what << ": " << run.err;
    }
}

// Keys and endorsements come only from regular files: a FIFO nobody writes
// to, a folder or a device is refused at once instead of blocking the tool.
TEST(SignManifestTool, ReadsOnlyRegularFiles) {
    const std::string keys = std::string(QUORIN_TEST_DATA_DIR) + "/keys/";
    quorin::test::TempDir dir;
    const std::string fifo = (dir.path() / "key.pem").string();
    // A FIFO that is never opened for writing would block a plain open for reading, which is what
    // this test relies on.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::vector<std::string> values = {"--version", "1.0.0", "--file", "q.msi", "--size", "42",
                                             "--sha256", std::string(64, 'e'), "--server", "wss://h.example/"};
    auto manifest_args = [&](std::vector<std::string> head) {
        head.insert(head.end(), values.begin(), values.end());
        return head;
    };
    struct Case {
        const char* what;
        std::vector<std::string> args;
    };
    // Every subcommand that reads a key or an endorsement gets one case, so each read path is
    // covered.
    const std::vector<Case> cases = {
        {"FIFO as the key", manifest_args({"manifest", "--key", fifo})},
        {"folder as the key", manifest_args({"manifest", "--key", dir.path().string()})},
        {"device as the key", manifest_args({"manifest", "--key", "/dev/zero"})},
        {"FIFO as the endorsement",
         manifest_args({"manifest", "--key", keys + "other.pem", "--endorsement", fifo})},
        {"FIFO as the root key", {"endorse", "--root", fifo, "--key", keys + "other.pem"}},
        {"FIFO as the public key", {"public-key", "--key", fifo}},
    };
    for (const Case& c : cases) {
        // The elapsed time is measured to tell an immediate refusal apart from a tool that blocked
        // until run_sign_tool killed it.
        auto started = std::chrono::steady_clock::now();
        ToolRun run = run_sign_tool(c.args);
        EXPECT_EQ(run.status, 1) << c.what;
        EXPECT_EQ(run.out, "") << c.what;
        EXPECT_NE(run.err.find("cannot read"), std::string::npos) << c.what << ": " << run.err;
        // A blocked tool is killed at 40 s; a run of the sanitized tool on a
        // loaded machine takes about 1.5 s.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20)) << c.what;
    }
}

}  // namespace
