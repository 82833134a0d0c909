// Textures of the fox pictures in the window's OpenGL context. The toolkit's
// renderer makes and updates the font atlas's own textures.
#pragma once

namespace quorin {

// Makes texture_ops() create and replace GL textures; called on the window
// thread with its GL context current.
void install_gl_textures();

}  // namespace quorin
