/*
 * Checks the start-up helpers: the process-id and float grammars, choosing a start mode from the
 * command line, the window options for the sign-in and applying windows, decoding the built-in
 * icon, whole-argument flag matching, and centring a window in a work area. Most tests are tables
 * whose cases go through one call and an EXPECT_EQ, with the input streamed as the failure message
 * so a failing row names itself.
 */
#include "platform/process_start.h"
#include "platform/window_icon.h"
#include "versions.h"

#include <gtest/gtest.h>

#include <quorin/version.h>

#include <cmath>
#include <filesystem>

namespace quorin {
namespace {

// The running version: the build's, whatever it is raised to.
using test::kRunning;

// The helpers read a full argument list whose first element is the program path, so the tables
// list only what follows it.
std::vector<std::string> with_program(std::vector<std::string> rest) {
    rest.insert(rest.begin(), "/usr/bin/quorin");
    return rest;
}

// An id is decimal digits with at most one leading plus and any leading zeros, and it must fit in
// 32 bits: 4294967295 passes, 4294967296 fails. A minus sign, even on zero, whitespace, hex and
// exponents are all refused.
TEST(ProcessIdGrammar, Table) {
    struct Case {
        const char* text;
        std::optional<std::uint32_t> want;
    };
    const Case cases[] = {
        {"42", 42u},          {"+0042", 42u},       {"0", 0u},
        {"4294967295", 4294967295u},                {"4294967296", std::nullopt},
        {"99999999999999999999", std::nullopt},     {"-5", std::nullopt},
        {"+", std::nullopt},  {"", std::nullopt},   {"++1", std::nullopt},
        {" 1", std::nullopt}, {"1 ", std::nullopt}, {"0x10", std::nullopt},
        {"1e3", std::nullopt}, {"-0", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_process_id(c.text), c.want) << c.text;
}

// Overflow and "inf" give infinity rather than a failure, and NaN is accepted. Trailing units, a
// comma decimal point, spaces, hex and a bare exponent are refused.
TEST(FloatGrammar, ReadsDecimalFormsAndRejectsTheRest) {
    EXPECT_EQ(parse_f32("-1200"), -1200.0f);
    EXPECT_EQ(parse_f32("+12.5"), 12.5f);
    EXPECT_EQ(parse_f32("1e3"), 1000.0f);
    EXPECT_EQ(parse_f32(".5"), 0.5f);
    EXPECT_TRUE(std::isinf(*parse_f32("inf")));
    EXPECT_TRUE(std::isinf(*parse_f32("1e40")));
    EXPECT_TRUE(std::isnan(*parse_f32("NaN")));
    for (const char* bad : {"", "+", "+-1", "1,5", "12px", " 1", "0x10", "1e"})
        EXPECT_FALSE(parse_f32(bad)) << bad;
}

// Only a leading --apply-update selects the apply path. A missing or bad id or path gives
// QuietExit. After the path, "--in-tray" sets the tray flag and anything after it is ignored.
// Exactly four numbers give the old position and size. Any unusable rectangle keeps ApplyArguments
// but drops both position and size: an infinite value, a width of 479.9 or a height of 319 (below
// the 480 x 320 minimum), a non-number, or a fifth number.
TEST(StartMode, Table) {
    struct Case {
        std::vector<std::string> args;
        StartMode want;
    };
    ApplyArguments plain{42, "C:/old/quorin", false, {}, {}};
    ApplyArguments tray{7, "/opt/quorin", true, {}, {}};
    ApplyArguments placed{7, "/opt/quorin", false, WindowPosition{-1200, 40}, WindowSize{900, 600}};
    const Case cases[] = {
        {{}, NormalStart{}},
        {{"--start-in-tray"}, NormalStart{}},
        {{"--skip-update-once", "--apply-update", "1", "/x"}, NormalStart{}},
        {{"--apply-update"}, QuietExit{}},
        {{"--apply-update", "42"}, QuietExit{}},
        {{"--apply-update", "-5", "/x"}, QuietExit{}},
        {{"--apply-update", "+", "/x"}, QuietExit{}},
        {{"--apply-update", "4294967296", "/x"}, QuietExit{}},
        {{"--apply-update", "\xff", "/x"}, QuietExit{}},
        {{"--apply-update", "+0042", "C:/old/quorin"}, plain},
        {{"--apply-update", "7", "/opt/quorin", "--in-tray"}, tray},
        {{"--apply-update", "7", "/opt/quorin", "--in-tray", "extra"}, tray},
        {{"--apply-update", "7", "/opt/quorin", "-1200", "40", "900", "600"}, placed},
        // Rectangles that cannot be used fall back to the defaults.
        {{"--apply-update", "7", "/opt/quorin", "inf", "40", "900", "600"},
         ApplyArguments{7, "/opt/quorin", false, {}, {}}},
        {{"--apply-update", "7", "/opt/quorin", "0", "0", "479.9", "600"},
         ApplyArguments{7, "/opt/quorin", false, {}, {}}},
        {{"--apply-update", "7", "/opt/quorin", "0", "0", "900", "319"},
         ApplyArguments{7, "/opt/quorin", false, {}, {}}},
        {{"--apply-update", "7", "/opt/quorin", "0", "0", "900", "x"},
         ApplyArguments{7, "/opt/quorin", false, {}, {}}},
        {{"--apply-update", "7", "/opt/quorin", "0", "0", "900", "600", "1"},
         ApplyArguments{7, "/opt/quorin", false, {}, {}}},
    };
    for (const auto& c : cases) {
        auto got = choose_start_mode(with_program(c.args));
        EXPECT_EQ(got, c.want) << ::testing::PrintToString(c.args);
    }
}

// With no saved rectangle the applying window has no position and falls back to the sign-in
// window's 886 width.
TEST(StartMode, ApplyingWindowTakesTheOldRectangleOnlyWhenUsable) {
    auto placed = std::get<ApplyArguments>(
        choose_start_mode(with_program({"--apply-update", "7", "/p", "-1200", "40", "900", "600"})));
    auto options = applying_window_options(placed);
    ASSERT_TRUE(options.outer_position);
    EXPECT_EQ(options.outer_position->x, -1200);
    EXPECT_EQ(options.inner_size.width, 900);
    EXPECT_EQ(options.inner_size.height, 600);

    auto plain = applying_window_options(ApplyArguments{7, "/p", true, {}, {}});
    EXPECT_FALSE(plain.outer_position);
    EXPECT_EQ(plain.inner_size.width, 886);
}

TEST(WindowOptions, MatchTheSignInWindow) {
    auto options = main_window_options();
    EXPECT_EQ(options.title, "Кворин Клиент v" + kRunning);
    EXPECT_EQ(options.inner_size.width, 886);
    EXPECT_EQ(options.inner_size.height, 510);
    EXPECT_EQ(options.min_inner_size.width, 480);
    EXPECT_EQ(options.min_inner_size.height, 320);
    EXPECT_FALSE(options.resizable);
    EXPECT_FALSE(options.decorations);
    // No position is set, so the window's placement is left open here.
    EXPECT_FALSE(options.outer_position);
    // The built-in picture decodes, for the applying window too.
    auto icon = decode_window_icon(options.icon_png);
    ASSERT_TRUE(icon.ok()) << icon.error().text;
    EXPECT_GT(icon->width, 0);
    EXPECT_GT(icon->height, 0);
    // The decoded pixels hold four bytes, RGBA, for each pixel, so the length must equal width
    // times height times 4.
    EXPECT_EQ(icon->rgba.size(), static_cast<std::size_t>(icon->width) * icon->height * 4);
    // Comparing data pointers shows that both windows use the same embedded icon bytes.
    EXPECT_EQ(applying_window_options(ApplyArguments{}).icon_png.data(), options.icon_png.data());
}

// Every refused picture must report the same error text, "application icon", whatever went wrong.
TEST(WindowIcon, PicturesThatDoNotDecodeAreRefused) {
    const auto built_in = embedded_window_icon();
    const std::vector<unsigned char> png(built_in.begin(), built_in.end());
    auto cut = [&](std::size_t n) { return std::vector<unsigned char>(png.begin(), png.begin() + n); };
    auto flipped = png;
    flipped[png.size() / 2] ^= 0xff;  // breaks the image data's checksum
    // A 60000 x 60000 header with its checksum redone: a sound PNG header,
    // but no icon, and 14 GB of pixels if believed.
    auto wide = png;
    // Bytes 16 to 23 are the IHDR width and height, each a big-endian 32-bit value, here
    // 0x0000ea60 = 60000.
    const unsigned char size[8] = {0, 0, 0xea, 0x60, 0, 0, 0xea, 0x60};
    std::copy(size, size + 8, wide.begin() + 16);
    // This is the standard PNG CRC-32: the reflected polynomial 0xedb88320, an all-ones start and
    // a final inversion. For each bit, "0u - (crc & 1u)" is all ones when the low bit is set, so
    // the polynomial is applied only then.
    std::uint32_t crc = 0xffffffffu;
    for (std::size_t i = 12; i < 29; ++i) {  // "IHDR" and its 13 bytes
        crc ^= wide[i];
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    crc ^= 0xffffffffu;
    // The new checksum is written big-endian into the four bytes right after the IHDR data, so
    // only the size is wrong, not the file's structure.
    for (int i = 0; i < 4; ++i) wide[29 + i] = static_cast<unsigned char>(crc >> (24 - 8 * i));
    struct Case {
        const char* name;
        std::vector<unsigned char> bytes;
    };
    const std::vector<Case> cases = {
        {"empty", {}},
        {"not a PNG", {'G', 'I', 'F', '8', '9', 'a', 0, 0}},
        {"signature only", cut(8)},
        {"cut in the image data", cut(png.size() - 40)},
        {"damaged image data", flipped},
        {"too large for an icon", wide},
    };
    for (const auto& c : cases) {
        auto icon = decode_window_icon(c.bytes);
        ASSERT_FALSE(icon.ok()) << c.name;
        EXPECT_EQ(icon.error().text, "application icon") << c.name;
    }
}

// Matching is exact and case-sensitive: "--start-in-tray=1" and "--Updated-client" do not count.
// Either "--updated-client" or "--show-after-install" asks to show the window. has_argument also
// sees element 0, the program path.
TEST(Arguments, FlagsAreWholeArgumentsOnly) {
    auto args = with_program({"--start-in-tray=1", "--updated-client", "x"});
    EXPECT_FALSE(has_start_in_tray_flag(args));
    EXPECT_TRUE(should_show_after_update(args));
    EXPECT_TRUE(should_show_after_update(with_program({"--show-after-install"})));
    EXPECT_FALSE(should_show_after_update(with_program({"--Updated-client"})));
    EXPECT_TRUE(has_argument(args, "/usr/bin/quorin"));
}

TEST(Arguments, ProcessArgumentsIncludeTheProgramPath) {
    auto args = process_arguments();
    ASSERT_FALSE(args.empty());
    // On Linux, /proc/self/exe names the running test binary, so args[0] must contain its file
    // name.
    const auto program = std::filesystem::read_symlink("/proc/self/exe").filename().string();
    EXPECT_NE(args[0].find(program), std::string::npos) << args[0];
}

// The spare room is halved and added to the work area's origin. For example, (1280 - 886) / 2 =
// 197 gives 1920 + 197 = 2117, and (770 - 510) / 2 = 130 gives 30 + 130 = 160. A window larger
// than the area becomes the area itself. In the last row, 1181 / 2 = 590 gives -1281 + 590 = -691.
TEST(CentreInWorkArea, Table) {
    struct Case {
        IntRect window, work, want;
    };
    const Case cases[] = {
        {{5, 5, 1000, 700}, {0, 0, 1920, 1040}, {460, 170, 1000, 700}},
        {{5, 5, 2000, 1200}, {0, 0, 1920, 1040}, {0, 0, 1920, 1040}},
        {{0, 0, 886, 510}, {1920, 30, 1280, 770}, {2117, 160, 886, 510}},
        // Odd leftovers round towards zero, also left of the origin.
        {{0, 0, 100, 100}, {-1281, 0, 1281, 201}, {-691, 50, 100, 100}},
    };
    for (const auto& c : cases) EXPECT_EQ(centre_in_work_area(c.window, c.work), c.want);
}

}  // namespace
}  // namespace quorin
