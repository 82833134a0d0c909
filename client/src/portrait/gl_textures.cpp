#include "portrait/gl_textures.h"

#include "platform/frame_canvas.h"
#include "portrait/fox_animation.h"

#include <GL/gl.h>
#include <GL/glext.h>

#include <cstdint>
#include <cstring>

namespace quorin {

namespace {

void upload(const RgbaImage& image) {
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, image.width, image.height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                 image.rgba.data());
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
    ops.create = [](const std::string&, const RgbaImage& image, bool nearest_min, bool nearest_mag) -> void* {
        GLuint id = 0;
        glGenTextures(1, &id);
        glBindTexture(GL_TEXTURE_2D, id);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, nearest_min ? GL_NEAREST : GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, nearest_mag ? GL_NEAREST : GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        upload(image);
        void* made = reinterpret_cast<void*>(static_cast<std::uintptr_t>(id));
        note_texture_change(made);
        note_texture_opaque(made, opaque(image));
        return made;
    };
    ops.replace = [](void* texture, const RgbaImage& image) {
        glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(reinterpret_cast<std::uintptr_t>(texture)));
        // The next picture of an animation has the size of the last: written
        // in place, the texture's storage is not made again.
        GLint width = 0, height = 0;
        glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &width);
        glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &height);
        if (width == image.width && height == image.height) {
            glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
            glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
            glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, image.width, image.height, GL_RGBA, GL_UNSIGNED_BYTE,
                            image.rgba.data());
        } else {
            upload(image);
        }
        note_texture_change(texture);
        note_texture_opaque(texture, opaque(image));
    };
    ops.set_magnify = [](void* texture, bool nearest_mag) {
        glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(reinterpret_cast<std::uintptr_t>(texture)));
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, nearest_mag ? GL_NEAREST : GL_LINEAR);
    };
}

}  // namespace quorin
