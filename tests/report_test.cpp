/*
 * Tests that serialize_report writes a Report as one compact JSON object and that parse_report
 * reads it back. Writing always emits the seven keys in a fixed order, with enum values as
 * lower-case snake_case names. Reading accepts either that object, with keys in any order, or a
 * positional array of four to seven values. It rejects wrong types, unknown or wrongly cased enum
 * names, out-of-range byte counts, repeated known keys, too deep nesting and anything other than
 * whitespace around the single value. Several cases check that a serialized report parses back
 * equal to the original.
 */
#include <gtest/gtest.h>

#include <string>

#include "quorin/report.h"

namespace {

using namespace quorin;

// The expected text for example(): bytes, detail and saved_name keep their defaults, so they
// appear as 0 and two empty strings.
const char* const kExample =
    R"({"platform":"windows","stage":"installed","from":"0.2.18","to":"0.2.19","bytes":0,"detail":"","saved_name":""})";

// Only four fields are set; the rest must stay default for the output to equal kExample.
Report example() {
    Report r;
    r.platform = UpdatePlatform::Windows;
    r.stage = UpdateStage::Installed;
    r.from = "0.2.18";
    r.to = "0.2.19";
    return r;
}

TEST(ReportWrite, WritesAllSevenKeysInOrder) {
    std::string out;
    serialize_report(example(), out);
    EXPECT_EQ(out, kExample);
}

// Cutting the output at ",\"from\"" leaves just the platform and stage pairs, so each name is
// checked exactly; for example InstallFailed must come out as "install_failed".
TEST(ReportWrite, EveryEnumValueHasItsName) {
    const std::pair<UpdateStage, const char*> stages[] = {
        {UpdateStage::Started, "started"},       {UpdateStage::Retrying, "retrying"},
        {UpdateStage::Verified, "verified"},     {UpdateStage::Failed, "failed"},
        {UpdateStage::Installing, "installing"}, {UpdateStage::Installed, "installed"},
        {UpdateStage::InstallFailed, "install_failed"}, {UpdateStage::Cancelled, "cancelled"},
    };
    for (const auto& [stage, name] : stages) {
        Report r = example();
        r.stage = stage;
        r.platform = UpdatePlatform::Android;
        std::string out;
        serialize_report(r, out);
        EXPECT_EQ(out.substr(0, out.find(",\"from\"")),
                  std::string(R"({"platform":"android","stage":")") + name + "\"");
        auto back = parse_report(out);
        ASSERT_TRUE(back.ok()) << out;
        EXPECT_EQ(*back, r);
    }
}

// bytes is the largest 64-bit value. detail holds quotes, a backslash, control bytes, DEL,
// Cyrillic and an embedded NUL, which is appended separately because a C string would end at it.
TEST(ReportRead, RoundTripKeepsAwkwardTexts) {
    Report r = example();
    r.stage = UpdateStage::Failed;
    r.bytes = 18446744073709551615ULL;
    r.detail = std::string("Не удалось: \"C:\\path\"\n\t\x01\x1f/\x7f") + std::string(1, '\0') + "конец";
    r.saved_name = "лиса \\ \"";
    std::string out;
    serialize_report(r, out);
    auto back = parse_report(out);
    ASSERT_TRUE(back.ok()) << out;
    EXPECT_EQ(*back, r);
}

// Objects may list keys in any order, and bytes, detail and saved_name may be left out. Unknown
// keys are skipped even when repeated or nested, and an enum may also be written as a one-key
// object whose value is null. A missing "to", a wrong case, a wrong type, a negative, fractional,
// null or 2^64 byte count, or a repeated known key all fail. Arrays are positional and need four
// to seven elements.
TEST(ReportRead, ObjectAndArrayForms) {
    struct Case {
        std::string text;
        bool ok;
    };
    const Case cases[] = {
        {R"({"to":"1","from":"0","stage":"failed","platform":"android"})", true},
        {R"({"platform":"windows","stage":"started","from":"a","to":"b","x":{"y":[1,null]},"x":2})", true},
        {R"({"platform":{"windows":null},"stage":{"cancelled":null},"from":"a","to":"b"})", true},
        {R"({"platform":"windows","stage":"started","from":"a"})", false},
        {R"({"platform":"windows","stage":"Started","from":"a","to":"b"})", false},
        {R"({"platform":"windows","stage":"done","from":"a","to":"b"})", false},
        {R"({"platform":"Windows","stage":"started","from":"a","to":"b"})", false},
        {R"({"platform":1,"stage":"started","from":"a","to":"b"})", false},
        {R"({"platform":{"windows":1},"stage":"started","from":"a","to":"b"})", false},
        {R"({"platform":{"windows":null,"android":null},"stage":"started","from":"a","to":"b"})", false},
        {R"({"platform":"windows","stage":"started","from":"a","to":"b","bytes":-1})", false},
        {R"({"platform":"windows","stage":"started","from":"a","to":"b","bytes":1.5})", false},
        {R"({"platform":"windows","stage":"started","from":"a","to":"b","bytes":18446744073709551616})", false},
        {R"({"platform":"windows","stage":"started","from":"a","to":"b","bytes":null})", false},
        {R"({"platform":"windows","stage":"started","from":"a","to":"b","detail":null})", false},
        {R"({"platform":"windows","stage":"started","from":null,"to":"b"})", false},
        {R"({"platform":"windows","platform":"windows","stage":"started","from":"a","to":"b"})", false},
        {R"(["windows","started","0.2.18","0.2.19"])", true},
        {R"(["windows","started","0.2.18","0.2.19",5,"d","n"])", true},
        {R"(["windows","started","0.2.18"])", false},
        {R"(["windows","started","0.2.18","0.2.19",5,"d","n","x"])", false},
        {R"("windows")", false},
        {"null", false},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_report(c.text).ok(), c.ok) << c.text;

    // cases[0] leaves out bytes, detail and saved_name, so they must come back as 0 and empty
    // strings.
    auto defaults = parse_report(cases[0].text);
    ASSERT_TRUE(defaults.ok());
    EXPECT_EQ(defaults->platform, UpdatePlatform::Android);
    EXPECT_EQ(defaults->stage, UpdateStage::Failed);
    EXPECT_EQ(defaults->from, "0");
    EXPECT_EQ(defaults->to, "1");
    EXPECT_EQ(defaults->bytes, 0u);
    EXPECT_EQ(defaults->detail, "");
    EXPECT_EQ(defaults->saved_name, "");

    // cases[18] is the seven-element array, so its last three positions fill bytes, detail and
    // saved_name.
    auto full = parse_report(cases[18].text);
    ASSERT_TRUE(full.ok());
    EXPECT_EQ(full->bytes, 5u);
    EXPECT_EQ(full->detail, "d");
    EXPECT_EQ(full->saved_name, "n");
}

// Space, tab, CR and LF may surround the value, but a vertical tab, a byte order mark, trailing
// text or a second value fails. So does empty or truncated input.
TEST(ReportRead, FileContentIsExactlyOneValue) {
    const std::string example = kExample;
    struct Case {
        std::string text;
        bool ok;
    };
    const Case cases[] = {
        {example, true},
        {example + "\n", true},
        {" \t\r\n" + example + "\r\n\t ", true},
        {example + "x", false},
        {example + example, false},
        {example + "\v", false},
        {"\xEF\xBB\xBF" + example, false},
        {"", false},
        {"\n", false},
        {example.substr(0, example.size() - 1), false},
        {std::string(200, '[') + std::string(200, ']'), false},
        {"{\"x\":" + std::string(126, '[') + std::string(126, ']') + "," +
             example.substr(1),
         true},
        {"{\"x\":" + std::string(127, '[') + std::string(127, ']') + "," +
             example.substr(1),
         false},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_report(c.text).ok(), c.ok) << c.text;
    // Surrounding whitespace is only skipped, so the parsed report still equals example().
    EXPECT_EQ(*parse_report(std::string(kExample) + "\n"), ::example());
}

}  // namespace
