// A built font atlas kept in a file, so that a later start skips
// rasterising every glyph. The file is keyed by everything the build reads:
// the font bytes, every size and its glyph ranges, the atlas's settings and
// its reserved rectangles, and the toolkit's version. A file that does not
// fit in any way (another key, cut short, damaged, absurd sizes) is ignored
// and the atlas is built as usual.
#pragma once

#include <imgui.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace quorin {

// The key of what `atlas` would be built from (fonts added, not yet built).
std::uint64_t atlas_key(const ImFontAtlas& atlas);

// The file image of a built atlas under `key`.
std::string save_atlas(const ImFontAtlas& atlas, std::uint64_t key);

// Builds `atlas` from a file image saved under `key`; false, with the atlas
// not built, when the image does not fit.
bool build_atlas_from(ImFontAtlas* atlas, std::span<const unsigned char> image, std::uint64_t key);

// Builds `atlas`, from `file` when it holds a fitting image, else as usual,
// writing the image to `file` for the next start (failures to write are
// ignored). Without a file it just builds. False when the build fails.
bool build_atlas_cached(ImFontAtlas* atlas, const std::optional<std::filesystem::path>& file);

}  // namespace quorin
