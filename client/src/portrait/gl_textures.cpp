#include "portrait/gl_textures.h"

#include "design/theme.h"
#include "platform/frame_canvas.h"
#include "portrait/fox_animation.h"

#include <imgui.h>
#include <imgui_internal.h>
#include <backends/imgui_impl_opengl3.h>

#include <GL/gl.h>
#include <GL/glext.h>

#include <cstdint>

namespace quorin {

namespace {

void upload(const RgbaImage& image) {
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, image.width, image.height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                 image.rgba.data());
}

ImTextureID to_texture_id(GLuint id) { return reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(id)); }

// Ours, not the renderer's: it never deletes them.
GLuint& font_texture() {
    static GLuint id = 0;
    return id;
}
GLuint& emoji_sheet_texture() {
    static GLuint id = 0;
    return id;
}

GLuint make_texture(GLint internal_format, GLsizei width, GLsizei height, GLenum format, const void* pixels) {
    GLuint id = 0;
    glGenTextures(1, &id);
    glBindTexture(GL_TEXTURE_2D, id);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glTexImage2D(GL_TEXTURE_2D, 0, internal_format, width, height, 0, format, GL_UNSIGNED_BYTE, pixels);
    return id;
}

void replace_texture(GLuint& id, GLuint fresh) {
    if (id) glDeleteTextures(1, &id);
    id = fresh;
}

// Deletes ours while the window's context still exists; the renderer only
// deletes its own.
void delete_font_textures(ImGuiContext*, ImGuiContextHook*) {
    replace_texture(font_texture(), 0);
    replace_texture(emoji_sheet_texture(), 0);
    use_emoji_texture(nullptr);
}

}  // namespace

void prepare_font_textures() {
    // The renderer makes its objects together with an RGBA copy of the
    // atlas; it gets a one-pixel atlas for that, and the copy goes at once.
    ImGuiIO& io = ImGui::GetIO();
    ImFontAtlas* fonts = io.Fonts;
    ImFontAtlas blank;
    blank.TexWidth = blank.TexHeight = 1;
    blank.TexPixelsAlpha8 = static_cast<unsigned char*>(IM_ALLOC(1));
    blank.TexPixelsAlpha8[0] = 0;
    io.Fonts = &blank;
    ImGui_ImplOpenGL3_CreateDeviceObjects();
    ImGui_ImplOpenGL3_DestroyFontsTexture();
    io.Fonts = fonts;
    // Textures of an earlier window went with its context.
    font_texture() = 0;
    emoji_sheet_texture() = 0;
    use_emoji_texture(nullptr);
    ImGuiContextHook hook;
    hook.Type = ImGuiContextHookType_Shutdown;
    hook.Callback = delete_font_textures;
    ImGui::AddContextHook(ImGui::GetCurrentContext(), &hook);
    upload_font_textures();
}

void upload_font_textures() {
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    if (!atlas->TexPixelsAlpha8 && !atlas->TexID) {
        // Never built (the theme's font file missing): the toolkit's own
        // font, as the renderer would have built it.
        unsigned char* pixels = nullptr;
        int width = 0, height = 0;
        atlas->GetTexDataAsAlpha8(&pixels, &width, &height);
    }
    if (!atlas->TexPixelsAlpha8 || atlas->TexWidth <= 0 || atlas->TexHeight <= 0) return;
    GLint bound = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    replace_texture(font_texture(), make_texture(GL_R8, atlas->TexWidth, atlas->TexHeight, GL_RED,
                                                 atlas->TexPixelsAlpha8));
    const GLint white_with_alpha[4] = {GL_ONE, GL_ONE, GL_ONE, GL_RED};
    glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_RGBA, white_with_alpha);
    atlas->SetTexID(to_texture_id(font_texture()));
    // The pixels live in the texture now; a later build makes them again.
    atlas->ClearTexData();
    EmojiSheet sheet = take_emoji_sheet();
    if (!sheet.rgba.empty()) {
        replace_texture(emoji_sheet_texture(),
                        make_texture(GL_RGBA8, sheet.width, sheet.height, GL_RGBA, sheet.rgba.data()));
        use_emoji_texture(to_texture_id(emoji_sheet_texture()));
    }
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(bound));
}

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
        note_texture_change();
        return reinterpret_cast<void*>(static_cast<std::uintptr_t>(id));
    };
    ops.replace = [](void* texture, const RgbaImage& image) {
        glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(reinterpret_cast<std::uintptr_t>(texture)));
        upload(image);
        note_texture_change();
    };
}

}  // namespace quorin
