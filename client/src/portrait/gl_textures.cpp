#include "portrait/gl_textures.h"

#include "platform/frame_canvas.h"
#include "portrait/fox_animation.h"

#include <GL/gl.h>
#include <GL/glext.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace quorin {

namespace {

// The texels beyond the picture are written from a buffer of at most this
// many bytes, a band of rows at a time: a whole strip of the installer fox's
// padding would be 120 - 200 KB of memory touched for its first picture and
// written again at every one after it.
constexpr std::size_t kPaddingBandBytes = 16 * 1024;

// The storage a texture of `image` gets: an empty picture has none.
TextureSize storage_of(const RgbaImage& image, TextureSize storage) {
    if (image.width <= 0 || image.height <= 0) return {};
    return {std::max(storage.width, image.width), std::max(storage.height, image.height)};
}

// Writes `image` into the bound texture of `size` (storage_of() the image),
// making the texture's storage first where `make`; beyond the picture, its
// edges repeated.
void write_texels(const RgbaImage& image, TextureSize size, bool make) {
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    const int width = image.width, height = image.height;
    if (size.width == width && size.height == height) {
        if (make)
            glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, image.rgba.data());
        else
            glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, image.rgba.data());
        return;
    }
    if (make) glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, size.width, size.height, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, image.rgba.data());
    auto last_pixel_of_row = [&](int y) {
        std::uint32_t pixel;
        std::memcpy(&pixel, image.rgba.data() + (static_cast<std::size_t>(y) * width + (width - 1)) * 4, 4);
        return pixel;
    };
    std::vector<std::uint32_t> band;
    // Right of the picture: each row's last pixel.
    const int right = size.width - width;
    if (right > 0) {
        const int rows =
            std::clamp(static_cast<int>(kPaddingBandBytes / 4 / static_cast<std::size_t>(right)), 1, height);
        band.resize(static_cast<std::size_t>(right) * static_cast<std::size_t>(rows));
        for (int y = 0; y < height; y += rows) {
            const int count = std::min(rows, height - y);
            for (int r = 0; r < count; ++r)
                std::fill_n(band.begin() + static_cast<std::ptrdiff_t>(r) * right, right, last_pixel_of_row(y + r));
            glTexSubImage2D(GL_TEXTURE_2D, 0, width, y, right, count, GL_RGBA, GL_UNSIGNED_BYTE, band.data());
        }
    }
    // Below it: its last row, with the right part, again and again.
    const int below = size.height - height;
    if (below > 0) {
        const std::size_t row = static_cast<std::size_t>(size.width);
        const int rows = std::clamp(static_cast<int>(kPaddingBandBytes / 4 / row), 1, below);
        band.resize(row * static_cast<std::size_t>(rows));
        std::memcpy(band.data(), image.rgba.data() + static_cast<std::size_t>(height - 1) * width * 4,
                    static_cast<std::size_t>(width) * 4);
        std::fill_n(band.begin() + width, right, last_pixel_of_row(height - 1));
        for (int r = 1; r < rows; ++r)
            std::copy_n(band.begin(), row, band.begin() + static_cast<std::ptrdiff_t>(r * row));
        for (int y = height; y < size.height; y += rows)
            glTexSubImage2D(GL_TEXTURE_2D, 0, 0, y, size.width, std::min(rows, size.height - y), GL_RGBA,
                            GL_UNSIGNED_BYTE, band.data());
    }
}

// No pixel lets what is under the picture show through.
bool opaque(const RgbaImage& image) {
    // Sixty-four bytes a step: a picture is scanned at every tick of an
    // animation.
    using Block = std::uint8_t __attribute__((vector_size(16)));
    const std::uint8_t* bytes = image.rgba.data();
    const std::size_t size = image.rgba.size() & ~std::size_t{3};
    Block a, b, c, d;
    std::memset(&a, 0xff, sizeof a);
    b = c = d = a;
    std::size_t i = 0;
    for (; i + 64 <= size; i += 64) {
        Block w, x, y, z;
        std::memcpy(&w, bytes + i, 16);
        std::memcpy(&x, bytes + i + 16, 16);
        std::memcpy(&y, bytes + i + 32, 16);
        std::memcpy(&z, bytes + i + 48, 16);
        a &= w, b &= x, c &= y, d &= z;
    }
    std::uint8_t alpha = 0xff;
    for (; i < size; i += 4) alpha &= bytes[i + 3];
    const Block folded = a & b & c & d;
    for (int k = 3; k < 16; k += 4) alpha &= folded[k];
    return alpha == 0xff;
}

}  // namespace

void install_gl_textures() {
    TextureOps& ops = texture_ops();
    // The name only helps a debugger; GL 3.3 has no labels.
    ops.create = [](const std::string&, const RgbaImage& image, TextureSize storage, bool nearest_min,
                    bool nearest_mag) -> void* {
        GLuint id = 0;
        glGenTextures(1, &id);
        glBindTexture(GL_TEXTURE_2D, id);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, nearest_min ? GL_NEAREST : GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, nearest_mag ? GL_NEAREST : GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        write_texels(image, storage_of(image, storage), true);
        void* made = reinterpret_cast<void*>(static_cast<std::uintptr_t>(id));
        note_texture_change(made);
        // The padding repeats the picture's own pixels.
        note_texture_opaque(made, opaque(image));
        return made;
    };
    ops.replace = [](void* texture, const RgbaImage& image, TextureSize storage) {
        glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(reinterpret_cast<std::uintptr_t>(texture)));
        // The next picture of an animation has the size of the last: written
        // in place, the texture's storage is not made again.
        const TextureSize size = storage_of(image, storage);
        GLint width = 0, height = 0;
        glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &width);
        glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &height);
        write_texels(image, size, width != size.width || height != size.height);
        note_texture_change(texture);
        note_texture_opaque(texture, opaque(image));
    };
    ops.set_magnify = [](void* texture, bool nearest_mag) {
        glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(reinterpret_cast<std::uintptr_t>(texture)));
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, nearest_mag ? GL_NEAREST : GL_LINEAR);
    };
}

}  // namespace quorin
