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

}  // namespace
}  // namespace quorin
