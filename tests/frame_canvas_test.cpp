// What the window loop reads from a frame's draw data: the textures it
// draws, the pixels an animated picture covers, whether a frame draws the
// same as the last.
#include "platform/frame_canvas.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include <imgui.h>
#include <imgui_internal.h>

namespace quorin {
namespace {

void* const kPicture = reinterpret_cast<void*>(7);
void* const kFont = reinterpret_cast<void*>(1);

// One draw list: a background in the font texture, then a picture at
// (100, 100)-(300, 300) cut by `clip`.
struct Frame {
    ImDrawListSharedData shared;
    ImDrawList list{&shared};
    ImDrawData data;

    Frame(ImVec4 clip, float scale, float picture_left = 100) {
        list._ResetForNewFrame();
        list.PushTexture(as_texture_id(kFont));
        list.PushClipRect(ImVec2(0, 0), ImVec2(400, 300));
        list.AddRectFilled(ImVec2(0, 0), ImVec2(400, 300), IM_COL32(64, 64, 64, 255));
        list.PushClipRect(ImVec2(clip.x, clip.y), ImVec2(clip.z, clip.w), true);
        list.AddImage(as_texture_id(kPicture), ImVec2(picture_left, 100), ImVec2(picture_left + 200, 300));
        list.PopClipRect();
        list.AddRectFilled(ImVec2(0, 0), ImVec2(10, 10), IM_COL32(255, 255, 255, 255));
        data.Valid = true;
        data.CmdLists.clear();
        data.CmdLists.push_back(&list);
        data.CmdListsCount = 1;
        data.TotalVtxCount = list.VtxBuffer.Size;
        data.TotalIdxCount = list.IdxBuffer.Size;
        data.DisplayPos = ImVec2(0, 0);
        data.DisplaySize = ImVec2(400 / scale, 300 / scale);
        data.FramebufferScale = ImVec2(scale, scale);
    }
};

TEST(FrameCanvas, ThePictureRectangleIsWhereItsTextureDrawsInsideItsClip) {
    const struct {
        const char* name;
        ImVec4 clip;
        float scale;
        std::optional<PixelRect> want;
    } cases[] = {
        {"whole", {0, 0, 400, 300}, 1.0f, PixelRect{100, 100, 200, 200}},
        {"cut by its pane", {0, 0, 250, 300}, 1.0f, PixelRect{100, 100, 150, 200}},
        {"two pixels a point", {0, 0, 400, 300}, 2.0f, PixelRect{200, 200, 200, 100}},
        {"clipped away", {0, 0, 50, 50}, 1.0f, std::nullopt},
    };
    for (const auto& c : cases) {
        Frame frame(c.clip, c.scale);
        EXPECT_EQ(textures_rect(frame.data, {kPicture}), c.want) << c.name;
    }
    Frame frame({0, 0, 400, 300}, 1.0f);
    EXPECT_EQ(drawn_textures(frame.data), (std::vector<void*>{kFont, kPicture}));
    EXPECT_EQ(textures_rect(frame.data, {reinterpret_cast<void*>(99)}), std::nullopt) << "a texture not drawn";
}

TEST(FrameCanvas, AFrameIsTheSameOnlyWhenItDrawsTheSame) {
    DrawnFrame drawn;
    Frame first({0, 0, 400, 300}, 1.0f), again({0, 0, 400, 300}, 1.0f), moved({0, 0, 400, 300}, 1.0f, 101),
        clipped({0, 0, 250, 300}, 1.0f), scaled({0, 0, 400, 300}, 2.0f);
    EXPECT_FALSE(drawn.same_as_last(first.data)) << "nothing drawn before";
    EXPECT_TRUE(drawn.same_as_last(again.data));
    EXPECT_FALSE(drawn.same_as_last(moved.data)) << "a picture one pixel over";
    EXPECT_FALSE(drawn.same_as_last(clipped.data)) << "another clip rectangle";
    EXPECT_FALSE(drawn.same_as_last(scaled.data)) << "another scale";
    EXPECT_TRUE(drawn.same_as_last(scaled.data));
}

// Two draw lists, a panel at the left and one at the right, each drawing
// one rectangle in its own clip rectangle; the right one's colour and a
// third list can be changed.
struct Panels {
    ImDrawListSharedData shared;
    ImDrawList left{&shared}, right{&shared}, popup{&shared};
    ImDrawData data;

    explicit Panels(ImU32 right_colour, bool with_popup = false, float scale = 1.0f, float right_left = 100) {
        fill(left, ImVec4(0, 0, 100, 300), IM_COL32(10, 10, 10, 255));
        fill(right, ImVec4(right_left, 0, 400, 300), right_colour);
        data.Valid = true;
        data.CmdLists.push_back(&left);
        data.CmdLists.push_back(&right);
        if (with_popup) {
            fill(popup, ImVec4(150, 100, 250, 150), IM_COL32(1, 2, 3, 255));
            data.CmdLists.push_back(&popup);
        }
        data.CmdListsCount = data.CmdLists.Size;
        data.DisplayPos = ImVec2(0, 0);
        data.DisplaySize = ImVec2(400 / scale, 300 / scale);
        data.FramebufferScale = ImVec2(scale, scale);
    }
    static void fill(ImDrawList& list, ImVec4 clip, ImU32 colour) {
        list._ResetForNewFrame();
        list.PushTexture(as_texture_id(kFont));
        list.PushClipRect(ImVec2(clip.x, clip.y), ImVec2(clip.z, clip.w));
        list.AddRectFilled(ImVec2(clip.x, clip.y), ImVec2(clip.z, clip.w), colour);
    }
};

TEST(FrameCanvas, OnlyTheListsThatDrawOtherwiseAreChanged) {
    const ImU32 grey = IM_COL32(64, 64, 64, 255), red = IM_COL32(255, 0, 0, 255);
    const PixelRect whole{0, 0, 400, 300}, right{100, 0, 300, 300};
    const struct {
        const char* name;
        Panels* before;
        Panels* now;
        std::optional<PixelRect> want;
    } cases[] = {
        {"the same", new Panels(grey), new Panels(grey), std::nullopt},
        {"the right panel's colour", new Panels(grey), new Panels(red), right},
        {"the right panel shrank: where it was too", new Panels(grey), new Panels(grey, false, 1.0f, 200), right},
        {"a list more: the whole", new Panels(grey), new Panels(grey, true), whole},
        {"a list fewer: the whole", new Panels(grey, true), new Panels(grey), whole},
        {"another scale: the whole", new Panels(grey, false, 1.0f), new Panels(grey, false, 2.0f), whole},
    };
    for (const auto& c : cases) {
        DrawnFrame drawn;
        EXPECT_EQ(drawn.changed_since_last(c.before->data), whole) << c.name << ": nothing drawn before";
        EXPECT_EQ(drawn.changed_since_last(c.now->data), c.want) << c.name;
        delete c.before;
        delete c.now;
    }
}

// `data` draws `list` alone, on a display of 400 x 300 pixels.
void show_alone(ImDrawList& list, ImDrawData& data) {
    data.Valid = true;
    data.CmdLists.push_back(&list);
    data.CmdListsCount = 1;
    data.DisplayPos = ImVec2(0, 0);
    data.DisplaySize = ImVec2(400, 300);
    data.FramebufferScale = ImVec2(1, 1);
}

// A child window's list, as the toolkit makes it: its scroll bar clipped to
// the parent's whole rectangle, its rows to its own, and an empty command
// left from a clip rectangle pushed for nothing. What changes in it is
// where it draws, as it was and as it is, not all its clip rectangles.
struct ChildList {
    ImDrawListSharedData shared;
    ImDrawList list{&shared};
    ImDrawData data;

    ChildList(ImU32 colour, float rows_top) {
        list._ResetForNewFrame();
        list.PushTexture(as_texture_id(kFont));
        list.PushClipRect(ImVec2(0, 0), ImVec2(400, 300));
        list.AddRectFilled(ImVec2(300, 50), ImVec2(310, 250), colour);
        list.PushClipRect(ImVec2(100, 50), ImVec2(300, 250));
        list.AddRectFilled(ImVec2(100, rows_top), ImVec2(300, rows_top + 20), colour);
        list.PopClipRect();
        list.PushClipRect(ImVec2(0, 0), ImVec2(400, 300));
        list.PopClipRect();
        show_alone(list, data);
    }
};

TEST(FrameCanvas, AChangedListIsWhereItDrawsNotAllItsClipRectangles) {
    const ImU32 grey = IM_COL32(64, 64, 64, 255), red = IM_COL32(255, 0, 0, 255);
    const struct {
        const char* name;
        ImU32 colour;
        float rows_top;
        std::optional<PixelRect> want;
    } cases[] = {
        {"the same", grey, 100, std::nullopt},
        {"its colour: the row and the scroll bar", red, 100, PixelRect{100, 50, 210, 200}},
        {"a row moved down, cut by its clip rectangle", grey, 240, PixelRect{100, 50, 210, 200}},
    };
    for (const auto& c : cases) {
        DrawnFrame drawn;
        ChildList before(grey, 100), now(c.colour, c.rows_top);
        drawn.changed_since_last(before.data);
        EXPECT_EQ(drawn.changed_since_last(now.data), c.want) << c.name;
    }
}

TEST(FrameCanvas, ChangedTexturesAreTakenOnceAndAnUnknownOneSaysSo) {
    bool unknown = true;
    (void)take_changed_textures(unknown);
    note_texture_change(kPicture);
    note_texture_change(kPicture);
    EXPECT_EQ(take_changed_textures(unknown), (std::vector<void*>{kPicture}));
    EXPECT_FALSE(unknown);
    EXPECT_TRUE(take_changed_textures(unknown).empty());
    note_texture_change();
    EXPECT_TRUE(take_changed_textures(unknown).empty());
    EXPECT_TRUE(unknown) << "the atlas changed: which pixels cannot be told";
    (void)take_changed_textures(unknown);
    EXPECT_FALSE(unknown);
}

// A scrolled list of rows on its background, each a letter from the
// toolkit's atlas drawn texel for pixel in height at `column` (text stands
// on fractions of a pixel across) and `row_offset` below its row's top;
// `rows` rows of 40 pixels under a scroll of `scroll`, in the clip
// (100, 50)-(300, 250).
struct ScrolledRows {
    static inline ImTextureData atlas;
    ImDrawListSharedData shared;
    ImDrawList list{&shared};
    ImDrawData data;

    ScrolledRows(int rows, float scroll, float column, float row_offset) {
        ImTextureRef letter;
        letter._TexData = &atlas;
        list._ResetForNewFrame();
        list.PushTexture(as_texture_id(kFont));
        list.PushClipRect(ImVec2(100, 50), ImVec2(300, 250));
        list.AddRectFilled(ImVec2(100, 50), ImVec2(300, 250), IM_COL32(40, 40, 40, 255));
        for (int r = 0; r < rows; ++r) {
            const float top = 50 + static_cast<float>(r) * 40 - scroll + row_offset;
            list.AddImage(letter, ImVec2(column, top), ImVec2(column + 12, top + 16), ImVec2(0.25f, 0.5f),
                          ImVec2(0.25f + 12.0f / 256, 0.5f + 16.0f / 256), IM_COL32(230, 230, 230, 255));
        }
        show_alone(list, data);
    }
    ListScroll scroll_of(float scroll) const { return ListScroll{0, 1, scroll, ImVec4(100, 50, 300, 250)}; }
};

// A row added under a list that follows the end: the rows above move, and
// only the strip that scrolled into sight is drawn, wherever the letters
// stand across; a letter between rows, or one that moved sideways, is
// drawn again where it was and is.
TEST(FrameCanvas, AScrolledListDrawsAnewOnlyWhatMovingCannotShow) {
    const long long strip = 200 * 40;
    const struct {
        const char* name;
        float column_before, column_after, row_offset;
        bool only_the_strip;
    } cases[] = {
        {"letters on whole pixels", 120, 120, 12, true},
        {"letters on thirty-seconds of a pixel across", 120 + 13.0f / 32, 120 + 13.0f / 32, 12, true},
        {"letters on a fraction of a thirty-second across", 120.123f, 120.123f, 12, true},
        {"letters between rows of pixels", 120, 120, 12.3f, false},
        {"letters moved sideways by a little", 120 + 13.0f / 32, 120 + 13.0f / 32 + 1.0f / 2048, 12, false},
    };
    for (const auto& c : cases) {
        DrawnFrame drawn;
        ScrolledRows before(6, 40, c.column_before, c.row_offset), after(7, 80, c.column_after, c.row_offset);
        drawn.changes_since_last(before.data, {before.scroll_of(40)});
        const FrameChange change = drawn.changes_since_last(after.data, {after.scroll_of(80)});
        long long area = 0;
        if (change.scrolled)
            for (const PixelRect& r : change.scrolled->drawn) area += static_cast<long long>(r.width) * r.height;
        if (c.only_the_strip) {
            ASSERT_TRUE(change.scrolled) << c.name << ": not drawn by moving";
            EXPECT_EQ(change.scrolled->to, (PixelRect{100, 50, 200, 160})) << c.name;
            EXPECT_EQ(area, strip) << c.name;
        } else {
            EXPECT_TRUE(!change.scrolled || area > strip) << c.name << ": rows the renderer may draw otherwise were moved";
        }
    }
}

TEST(FrameCanvas, UnionOfRectangles) {
    EXPECT_EQ(union_of(PixelRect{0, 0, 10, 10}, PixelRect{20, 5, 10, 10}), (PixelRect{0, 0, 30, 15}));
    EXPECT_EQ(union_of(PixelRect{}, PixelRect{20, 5, 10, 10}), (PixelRect{20, 5, 10, 10})) << "an empty one is none";
}

// Rectangles drawn anew after a scroll are drawn each with its own pass and
// blending: together they must take in every pixel asked for, none twice.
TEST(FrameCanvas, RectanglesSetApartCoverEveryPixelOnce) {
    const struct {
        const char* name;
        std::vector<PixelRect> rects;
    } cases[] = {
        {"a column of avatars crossed by lines", {{10, 0, 30, 200}, {0, 40, 180, 3}, {0, 80, 180, 3}, {0, 120, 180, 3}}},
        {"one inside another", {{0, 0, 100, 100}, {20, 20, 10, 10}}},
        {"far apart", {{0, 0, 10, 10}, {150, 150, 20, 20}}},
        {"many small ones in a row", [] {
             std::vector<PixelRect> row;
             for (int i = 0; i < 40; ++i) row.push_back(PixelRect{i * 5, (i * 37) % 180, 4, 6});
             return row;
         }()},
        {"an empty one among them", {{0, 0, 0, 50}, {5, 5, 20, 20}}},
    };
    constexpr int kSide = 200;
    for (const auto& c : cases) {
        std::vector<int> wanted(kSide * kSide, 0), drawn(kSide * kSide, 0);
        for (const PixelRect& r : c.rects)
            for (int y = r.y; y < r.y + r.height; ++y)
                for (int x = r.x; x < r.x + r.width; ++x) wanted[static_cast<std::size_t>(y * kSide + x)] = 1;
        const std::vector<PixelRect> out = apart(c.rects);
        EXPECT_LE(out.size(), 16u) << c.name;
        for (const PixelRect& r : out) {
            ASSERT_TRUE(r.x >= 0 && r.y >= 0 && r.x + r.width <= kSide && r.y + r.height <= kSide) << c.name;
            for (int y = r.y; y < r.y + r.height; ++y)
                for (int x = r.x; x < r.x + r.width; ++x) ++drawn[static_cast<std::size_t>(y * kSide + x)];
        }
        int missed = 0, twice = 0;
        for (std::size_t i = 0; i < wanted.size(); ++i) {
            missed += wanted[i] && !drawn[i];
            twice += drawn[i] > 1;
        }
        EXPECT_EQ(missed, 0) << c.name << ": pixels asked for and not drawn";
        EXPECT_EQ(twice, 0) << c.name << ": pixels drawn twice";
    }
}

}  // namespace
}  // namespace quorin

namespace quorin {
namespace {

// What the draw lists of a part hold: each command's texture, clip
// rectangle and number of vertices, in drawing order; callbacks apart.
struct Kept {
    void* texture;
    ImVec4 clip;
    int vertices;
};

int callbacks(const PartCommands& part) {
    int count = 0;
    for (const ImDrawList* list : part.data.CmdLists)
        for (const ImDrawCmd& cmd : list->CmdBuffer) count += cmd.UserCallback != nullptr;
    return count;
}

std::vector<Kept> kept_commands(const PartCommands& part) {
    std::vector<Kept> out;
    for (const ImDrawList* list : part.data.CmdLists)
        for (const ImDrawCmd& cmd : list->CmdBuffer) {
            if (cmd.UserCallback) continue;
            int vertices = 0;
            for (unsigned i = 0; i < cmd.ElemCount; ++i)
                vertices = std::max(vertices, list->IdxBuffer[static_cast<int>(cmd.IdxOffset + i)] + 1);
            out.push_back(Kept{as_texture(cmd.GetTexID()), cmd.ClipRect, vertices});
        }
    return out;
}

bool same_clip(const ImVec4& a, const ImVec4& b) { return a.x == b.x && a.y == b.y && a.z == b.z && a.w == b.w; }

TEST(FrameCanvas, APartKeepsOnlyTheCommandsThatReachIntoItCutToIt) {
    note_texture_opaque(kPicture, false);
    Frame frame({0, 0, 400, 300}, 1.0f);
    PartCommands part;
    cut_to_part(frame.data, PixelRect{150, 120, 20, 30}, part);
    const auto kept = kept_commands(part);
    ASSERT_EQ(kept.size(), 2u) << "the small square at the corner reaches no pixel of the part";
    EXPECT_EQ(kept[0].texture, kFont);
    EXPECT_EQ(kept[1].texture, kPicture);
    for (const Kept& k : kept) {
        EXPECT_TRUE(same_clip(k.clip, ImVec4(150, 120, 170, 150)));
        EXPECT_EQ(k.vertices, 4) << "a rectangle's own vertices, counted from its first";
    }
    EXPECT_FALSE(part.covered);
    EXPECT_EQ(part.data.TotalVtxCount, 8);

    // The corner square alone, at two pixels a point.
    Frame scaled({0, 0, 400, 300}, 2.0f);
    cut_to_part(scaled.data, PixelRect{0, 0, 8, 8}, part);
    const auto corner = kept_commands(part);
    ASSERT_EQ(corner.size(), 2u);
    EXPECT_TRUE(same_clip(corner[1].clip, ImVec4(0, 0, 4, 4)));
}

TEST(FrameCanvas, AnOpaquePictureOverEveryPixelOfThePartHidesWhatIsUnderIt) {
    const struct {
        const char* name;
        bool opaque;
        float picture_left;
        ImVec4 clip;
        PixelRect part;
        bool covered;
    } cases[] = {
        {"inside", true, 100, {0, 0, 400, 300}, {120, 120, 50, 50}, true},
        {"its own rectangle", true, 100, {0, 0, 400, 300}, {100, 100, 200, 200}, true},
        {"a picture with see-through pixels", false, 100, {0, 0, 400, 300}, {120, 120, 50, 50}, false},
        {"a pixel beyond its edge", true, 100, {0, 0, 400, 300}, {99, 100, 50, 50}, false},
        {"half a pixel off the grid: the rim is half covered", true, 100.5f, {0, 0, 400, 300}, {100, 100, 201, 200},
         false},
        {"half a pixel off the grid, the rim left out", true, 100.5f, {0, 0, 400, 300}, {101, 100, 199, 200}, true},
        {"cut by its clip rectangle", true, 100, {0, 0, 150, 300}, {120, 120, 50, 50}, false},
    };
    for (const auto& c : cases) {
        note_texture_opaque(kPicture, c.opaque);
        Frame frame(c.clip, 1.0f, c.picture_left);
        PartCommands part;
        cut_to_part(frame.data, c.part, part);
        EXPECT_EQ(part.covered, c.covered) << c.name;
        const auto kept = kept_commands(part);
        ASSERT_FALSE(kept.empty()) << c.name;
        // Under a cover nothing before the picture is drawn, and the cover
        // blends with nothing (a callback turns blending off and one resets it).
        EXPECT_EQ(kept[0].texture, c.covered ? kPicture : kFont) << c.name;
        EXPECT_EQ(callbacks(part), c.covered ? 2 : 0) << c.name;
    }
    note_texture_opaque(kPicture, false);
}

TEST(FrameCanvas, ATintThatLetsThroughIsNoCover) {
    note_texture_opaque(kPicture, true);
    ImDrawListSharedData shared;
    ImDrawList list{&shared};
    list._ResetForNewFrame();
    list.PushTexture(as_texture_id(kFont));
    list.PushClipRect(ImVec2(0, 0), ImVec2(400, 300));
    list.AddRectFilled(ImVec2(0, 0), ImVec2(400, 300), IM_COL32(64, 64, 64, 255));
    list.AddImage(as_texture_id(kPicture), ImVec2(100, 100), ImVec2(300, 300), ImVec2(0, 0), ImVec2(1, 1),
                  IM_COL32(255, 255, 255, 128));
    ImDrawData data;
    data.Valid = true;
    data.CmdLists.push_back(&list);
    data.CmdListsCount = 1;
    data.DisplaySize = ImVec2(400, 300);
    data.FramebufferScale = ImVec2(1, 1);
    PartCommands part;
    cut_to_part(data, PixelRect{120, 120, 50, 50}, part);
    EXPECT_FALSE(part.covered);
    EXPECT_EQ(kept_commands(part).size(), 2u);
    note_texture_opaque(kPicture, false);
}

// A read-back's rows are flipped and each RGBA pixel becomes an ARGB word,
// at widths that leave a tail after whole blocks of four and heights with a
// middle row that has no partner.
TEST(FrameRowsToWindow, FlipsTheRowsAndSwapsRedAndBlueAtEverySize) {
    const std::pair<std::size_t, std::size_t> sizes[] = {{1, 1}, {4, 2}, {3, 3}, {5, 2}, {7, 5}, {9, 4}, {16, 1}};
    for (const auto& [width, height] : sizes) {
        std::vector<std::uint32_t> pixels(width * height);
        std::vector<std::uint32_t> expected(width * height);
        for (std::size_t y = 0; y < height; ++y)
            for (std::size_t x = 0; x < width; ++x) {
                const auto n = static_cast<std::uint8_t>(y * width + x);
                // R, G, B, A bytes in memory, each pixel's own.
                const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(0x10 + n), static_cast<std::uint8_t>(0x80 + n),
                                               static_cast<std::uint8_t>(0xc0 + n), static_cast<std::uint8_t>(0xf0 - n)};
                std::memcpy(&pixels[y * width + x], bytes, 4);
                expected[(height - 1 - y) * width + x] = std::uint32_t{bytes[3]} << 24 |
                                                         std::uint32_t{bytes[0]} << 16 |
                                                         std::uint32_t{bytes[1]} << 8 | bytes[2];
            }
        frame_rows_to_window(pixels.data(), width, height);
        EXPECT_EQ(pixels, expected) << width << "x" << height;
    }
}

}  // namespace
}  // namespace quorin
