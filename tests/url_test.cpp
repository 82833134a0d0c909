/*
 * Checks parse_url against a JSON table of inputs with their expected href, hostname, port,
 * username and password, then against hand-written cases for whether an empty query or fragment is
 * kept, what kind of host is reported with its address value, which inputs are refused, and the
 * default port of each special scheme. Results are read through ok(), error() and the parsed
 * fields host, port, query and fragment.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>
#include <sstream>

#include "quorin/url.h"

namespace {

using quorin::HostKind;
using quorin::parse_url;

// Expected results recorded once from a browser-grade URL implementation.
TEST(Url, MatchesGoldenTable) {
    // The data folder comes from a build-time macro; the whole file is read into one string and
    // parsed as a JSON array.
    std::ifstream file(std::string(QUORIN_TEST_DATA_DIR) + "/url_golden.json");
    ASSERT_TRUE(file) << "missing url_golden.json";
    std::stringstream text;
    text << file.rdbuf();
    auto table = boost::json::parse(text.str()).as_array();
    // Requiring over 100 rows stops an empty or cut-off table from passing with nothing checked.
    ASSERT_GT(table.size(), 100u);
    for (const auto& row_value : table) {
        const auto& row = row_value.as_object();
        std::string input(row.at("input").as_string());
        auto url = parse_url(input);
        SCOPED_TRACE("input: " + input);
        // A null href marks an input the parser has to refuse.
        if (row.at("href").is_null()) {
            EXPECT_FALSE(url.ok()) << url->href();
            continue;
        }
        ASSERT_TRUE(url.ok()) << url.error().text;
        EXPECT_EQ(url->href(), std::string(row.at("href").as_string()));
        // An absent host or port is compared as an empty string, the way the table writes it.
        std::string host = url->host ? url->host->text : "";
        EXPECT_EQ(host, std::string(row.at("hostname").as_string()));
        EXPECT_EQ(url->port ? std::to_string(*url->port) : "", std::string(row.at("port").as_string()));
        EXPECT_EQ(url->username, std::string(row.at("username").as_string()));
        EXPECT_EQ(url->password, std::string(row.at("password").as_string()));
    }
}

// query and fragment are optionals, so a bare "?" or "#" yields a present but empty part, and href
// must give the input back unchanged in every case.
TEST(Url, TellsEmptyQueryAndFragmentFromAbsent) {
    struct Case {
        const char* input;
        bool query;
        bool fragment;
    } cases[] = {
        {"ws://h/", false, false},
        {"ws://h/?", true, false},
        {"ws://h/#", false, true},
        {"ws://h/?#", true, true},
        {"ws://h/?a#b", true, true},
    };
    for (const auto& c : cases) {
        auto url = parse_url(c.input);
        ASSERT_TRUE(url.ok()) << c.input;
        EXPECT_EQ(url->query.has_value(), c.query) << c.input;
        EXPECT_EQ(url->fragment.has_value(), c.fragment) << c.input;
        EXPECT_EQ(url->href(), c.input);
    }
}

TEST(Url, ReportsHostKindAndAddressValue) {
    struct Case {
        const char* input;
        HostKind kind;
    } cases[] = {
        {"ws://0x7f.1", HostKind::ipv4}, {"ws://[::1]", HostKind::ipv6},
        {"ws://Example.com", HostKind::domain}, {"foo://Example.com", HostKind::opaque},
        {"foo:///x", HostKind::empty},
    };
    for (const auto& c : cases) {
        auto url = parse_url(c.input);
        ASSERT_TRUE(url.ok() && url->host) << c.input;
        EXPECT_EQ(url->host->kind, c.kind) << c.input;
    }
    // The last dotted part fills the remaining three bytes: 0x7f then 1 gives 0x7f000001.
    EXPECT_EQ(parse_url("ws://0x7f.1")->host->ipv4, 0x7f000001u);
    auto v6 = parse_url("ws://[1::ffff]");
    // IPv6 is held as eight 16-bit pieces; "1::ffff" puts 1 first and 0xffff last with zeros
    // between.
    EXPECT_EQ(v6->host->ipv6[0], 1);
    EXPECT_EQ(v6->host->ipv6[7], 0xffff);
    EXPECT_FALSE(parse_url("foo:opaque")->host.has_value());
}

// An over-long digit run as a port or as an all-digit host is refused without crashing, yet a
// 5000-letter domain is accepted, so length alone is not refused.
TEST(Url, RefusesInvalidUtf8AndHugeNumbersWithoutCrashing) {
    EXPECT_FALSE(parse_url("ws://h\xff/").ok());
    EXPECT_FALSE(parse_url("ws://h:" + std::string(10000, '9')).ok());
    EXPECT_FALSE(parse_url("ws://" + std::string(5000, '9')).ok());
    EXPECT_FALSE(parse_url("").ok());
    EXPECT_TRUE(parse_url("ws://" + std::string(5000, 'a')).ok());
    EXPECT_FALSE(parse_url("ws://%C3%28.com").ok());  // percent-decodes to broken UTF-8
}

TEST(Url, DefaultPortsOfSpecialSchemes) {
    // Only these special schemes have a default port; an unknown scheme yields an empty optional.
    EXPECT_EQ(quorin::default_port("ws"), 80);
    EXPECT_EQ(quorin::default_port("wss"), 443);
    EXPECT_EQ(quorin::default_port("http"), 80);
    EXPECT_EQ(quorin::default_port("https"), 443);
    EXPECT_FALSE(quorin::default_port("foo").has_value());
}

}  // namespace
