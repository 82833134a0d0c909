// Textures of the fox pictures and of the fonts in the window's OpenGL context.
#pragma once

namespace quorin {

// Makes texture_ops() create and replace GL textures; called on the window
// thread with its GL context current.
void install_gl_textures();

// For a window whose GL context was just made current, after its fonts were
// loaded and before its first frame: makes the renderer's own objects and
// uploads the fonts (upload_font_textures).
void prepare_font_textures();

// Uploads the context's built font atlas as a one-channel texture that
// samples as white with the atlas's alpha (a quarter of an RGBA copy), and
// the emoji sheet of that bake as a small colour one; drops both CPU copies.
// Nothing happens while the atlas holds no new pixels.
void upload_font_textures();

}  // namespace quorin
