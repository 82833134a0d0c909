// Faces the toolkit's own FreeType loader cannot draw: the colour emoji face
// (bitmap-only, one strike) and, for a character no loaded face has, the
// face fontconfig finds for it. Both are font loaders of their own, given to
// a source merged into a font, and make each glyph at the size it is drawn.
//
// The toolkit searches a font's sources in the order they were added, so a
// font starts with the text face (DejaVu Sans, added with AddFontFromFileTTF
// and drawn by the toolkit's FreeType loader), then takes the colour emoji
// face from add_colour_emoji_source, and ends with add_fallback_source, which
// must come last because it answers for any character it can find a face for.
// A character none of them has is drawn as the font's replacement mark
// (U+FFFD of the text face); the text itself is never changed.
#pragma once

#include <imgui.h>

#include <cstddef>
#include <span>

struct ImFontLoader;

namespace quorin {

// The loader of the colour emoji source: selects the face's strike, loads
// with colour and scales the bitmap to the size drawn, standing on the text
// face's baseline. The source's FontData is the face's file path (with its
// terminating NUL), which the atlas copies.
const ImFontLoader* colour_emoji_loader();

// The loader of the fallback source: looks each character up once in
// fontconfig's faces, sorted once for a sans-serif face, for the first that
// has it (the answer, a face or none, is kept), opens that face with
// FreeType (a few faces stay open) and draws the glyph at the size drawn,
// in grey, or in colour from a colour face. The source has no FontData.
const ImFontLoader* fallback_face_loader();

// Merges the colour emoji face (at Debian's path, else found through
// fontconfig) into `into`, which must be the font the atlas added last (the
// toolkit merges into that one), right after its text face. The text face
// then leaves to it the characters of emoji presentation it also has, and
// `colour_too` (text-presentation emoji the program still shows in colour,
// such as the reactions' heart), so they come out in colour. False when the
// face is missing or cannot be read; the font is then unchanged.
bool add_colour_emoji_source(ImFontAtlas* atlas, ImFont* into, std::span<const char32_t> colour_too = {});

// Merges the fallback faces into `into`, the font the atlas added last,
// after its other sources. False when `into` is not that font.
bool add_fallback_source(ImFontAtlas* atlas, ImFont* into);

// What the fallback has done since the process started; for tests and the
// memory figures.
struct FallbackStats {
    std::size_t fontconfig_queries = 0;  // characters looked up: once each, unless forgotten
    std::size_t known_characters = 0;    // characters whose answer is kept
    std::size_t open_faces = 0;          // faces open now (at most kMaxOpenFallbackFaces)
};
FallbackStats fallback_stats();

// Faces the fallback keeps open; one more closes the one used longest ago.
inline constexpr std::size_t kMaxOpenFallbackFaces = 8;
// Answers kept; past this many they are all forgotten and asked again when
// needed, so text of every character cannot grow the cache without end.
inline constexpr std::size_t kMaxKnownFallbackCharacters = 65536;

// The atlas keeps every glyph a size in use has ever drawn: the toolkit
// drops only sizes that went unused. Past kAtlasPixelLimit pixels (16 MiB
// of RGBA), or three quarters of it filled, every glyph is dropped before
// the next frame and the texture is packed again, smaller, with what that
// frame draws. One screen needs far less, so the limit is reached only by
// many texts shown in turn.
inline constexpr int kAtlasPixelLimit = 2048 * 2048;

// Hooks the policy above into `context` (once, however often called).
void keep_atlas_bounded(ImGuiContext* context);

}  // namespace quorin
