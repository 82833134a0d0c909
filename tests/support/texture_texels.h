// What a texture made through texture_ops() holds, texel for texel: the
// reference the recording fakes keep and the GL texture is compared with.
#pragma once

#include "portrait/fox_animation.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace quorin::test {

// `picture` in the top-left corner of an image of `storage` (a side smaller
// than the picture's is the picture's own), each texel beyond it the
// picture's nearest one; an empty picture gives an empty image.
inline RgbaImage padded_texels(const RgbaImage& picture, TextureSize storage) {
    if (picture.width <= 0 || picture.height <= 0) return RgbaImage{};
    RgbaImage out;
    out.width = std::max(storage.width, picture.width);
    out.height = std::max(storage.height, picture.height);
    out.rgba.resize(static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.height) * 4);
    for (int y = 0; y < out.height; ++y)
        for (int x = 0; x < out.width; ++x) {
            const int from_x = std::min(x, picture.width - 1), from_y = std::min(y, picture.height - 1);
            std::memcpy(&out.rgba[(static_cast<std::size_t>(y) * out.width + x) * 4],
                        &picture.rgba[(static_cast<std::size_t>(from_y) * picture.width + from_x) * 4], 4);
        }
    return out;
}

}  // namespace quorin::test
