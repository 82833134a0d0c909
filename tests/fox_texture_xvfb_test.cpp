// A fox picture's GL texture holds, texel for texel, the picture in the
// corner of its storage with the picture's edges repeated beyond it: made,
// and with its picture replaced by one of the same size or of another.
#include "platform/frame_canvas.h"
#include "platform/window.h"
#include "portrait/fox_animation.h"
#include "portrait/gl_textures.h"

#include "own_display.h"
#include "texture_texels.h"
#include "xvfb_display.h"

#include <gtest/gtest.h>

#include <GL/gl.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace quorin {
namespace {

// A picture whose neighbouring pixels all differ, as do those of pictures of
// another `seed`; every alpha 255 where `opaque`, else all but a few below.
RgbaImage seeded_picture(int width, int height, int seed, bool opaque) {
    RgbaImage image{width, height, {}};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.rgba.insert(image.rgba.end(),
                              {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y),
                               static_cast<std::uint8_t>((x >> 8) | (y >> 8) << 2 | seed << 4),
                               static_cast<std::uint8_t>(opaque ? 255 : (x + 3 * y + seed) % 250)});
    return image;
}

// One picture written into the texture: the first of a list makes it.
struct TexelStep {
    const char* what;
    int width, height;
    TextureSize storage;
    bool opaque;
};

// Each list is one texture's life.
const std::vector<std::vector<TexelStep>> kTextureLives = {
    {
        {"5 x 3 in 8 x 4, made", 5, 3, {8, 4}, false},
        {"5 x 3 in 8 x 4, replaced by another", 5, 3, {8, 4}, true},
        {"3 x 4 in 4 x 4", 3, 4, {4, 4}, false},
        {"17 x 1 in 32 x 1", 17, 1, {32, 1}, true},
        {"4 x 4, its own size", 4, 4, {4, 4}, false},
        {"1 x 1", 1, 1, {1, 1}, true},
        {"5 x 3 in no larger storage", 5, 3, {}, false},
        {"5 x 3 in 8 x 4 again", 5, 3, {8, 4}, false},
    },
    // The installer fox's sizes and the moving fox's: the padding is written
    // in several bands of rows.
    {
        {"162 x 312 in 256 x 512, made", 162, 312, {256, 512}, true},
        {"162 x 312 in 256 x 512, replaced by another", 162, 312, {256, 512}, false},
        {"140 x 140 in 256 x 256", 140, 140, {256, 256}, true},
        {"an empty picture", 0, 0, {256, 256}, false},
        {"140 x 140 in 256 x 256 after it", 140, 140, {256, 256}, false},
    },
};

// What went wrong in the window, or nothing.
struct TexelOutcome {
    bool ran = false;
    std::vector<std::string> failures;
};

// The bound texture's level 0: its size and texels.
RgbaImage read_bound_texture() {
    RgbaImage texels;
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &texels.width);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &texels.height);
    texels.rgba.assign(static_cast<std::size_t>(texels.width) * static_cast<std::size_t>(texels.height) * 4, 0);
    if (texels.rgba.empty()) return texels;
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glPixelStorei(GL_PACK_ROW_LENGTH, 0);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels.rgba.data());
    return texels;
}

// Where `seen` differs from `want`: their sizes, or the first texel and the count.
std::string texel_difference(const RgbaImage& seen, const RgbaImage& want) {
    if (seen.width != want.width || seen.height != want.height)
        return "a texture of " + std::to_string(seen.width) + " x " + std::to_string(seen.height) + ", not " +
               std::to_string(want.width) + " x " + std::to_string(want.height);
    int differ = 0, first_x = -1, first_y = -1;
    for (int y = 0; y < want.height; ++y)
        for (int x = 0; x < want.width; ++x) {
            const std::size_t at = (static_cast<std::size_t>(y) * want.width + x) * 4;
            if (std::memcmp(&seen.rgba[at], &want.rgba[at], 4) != 0 && differ++ == 0) first_x = x, first_y = y;
        }
    if (differ == 0) return {};
    return std::to_string(differ) + " texels differ, the first at (" + std::to_string(first_x) + ", " +
           std::to_string(first_y) + ")";
}

class TexelProbe final : public AppOperations {
public:
    explicit TexelProbe(TexelOutcome& outcome) : outcome_(outcome) { install_gl_textures(); }
    ~TexelProbe() override { texture_ops() = TextureOps{}; }

    void update(ImGuiContext*, WindowPort& window) override {
        if (outcome_.ran) return;
        outcome_.ran = true;
        while (glGetError() != GL_NO_ERROR) {
        }  // what came before is not ours
        int seed = 0;
        for (const auto& life : kTextureLives) {
            void* texture = nullptr;
            for (const TexelStep& step : life) {
                const RgbaImage picture = seeded_picture(step.width, step.height, ++seed % 8, step.opaque);
                if (!texture)
                    texture = texture_ops().create("texels", picture, step.storage, false, false);
                else
                    texture_ops().replace(texture, picture, step.storage);
                glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(reinterpret_cast<std::uintptr_t>(texture)));
                const std::string wrong =
                    texel_difference(read_bound_texture(), test::padded_texels(picture, step.storage));
                if (!wrong.empty()) outcome_.failures.push_back(std::string(step.what) + ": " + wrong);
                if (step.width > 0 && texture_is_opaque(texture) != step.opaque)
                    outcome_.failures.push_back(std::string(step.what) + ": marked " +
                                                (step.opaque ? "see-through" : "opaque"));
            }
            const GLuint id = static_cast<GLuint>(reinterpret_cast<std::uintptr_t>(texture));
            glDeleteTextures(1, &id);
        }
        if (glGetError() != GL_NO_ERROR) outcome_.failures.push_back("a GL error");
        window.close();
    }

private:
    TexelOutcome& outcome_;
};

TEST(FoxTexture, TexelsAreThePictureWithItsEdgesRepeatedToTheStoragesSides) {
    test::XvfbDisplay display;
    ASSERT_TRUE(display.ok());
    test::in_child_process([] {
        TexelOutcome outcome;
        auto status = test::run_probe_window("texel probe", 200, 150, [&](CreationContext&) {
            return std::make_unique<TexelProbe>(outcome);
        });
        ASSERT_TRUE(status.ok()) << status.error().text;
        ASSERT_TRUE(outcome.ran);
        for (const std::string& failure : outcome.failures) ADD_FAILURE() << failure;
    });
}

}  // namespace
}  // namespace quorin
