// What the window loop reads from a frame's draw data: the textures it
// draws, the pixels an animated picture covers, whether a frame draws the
// same as the last.
#include "platform/frame_canvas.h"

#include <gtest/gtest.h>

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

TEST(FrameCanvas, UnionOfRectangles) {
    EXPECT_EQ(union_of(PixelRect{0, 0, 10, 10}, PixelRect{20, 5, 10, 10}), (PixelRect{0, 0, 30, 15}));
    EXPECT_EQ(union_of(PixelRect{}, PixelRect{20, 5, 10, 10}), (PixelRect{20, 5, 10, 10})) << "an empty one is none";
}

}  // namespace
}  // namespace quorin
