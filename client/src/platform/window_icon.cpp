#include "platform/window_icon.h"

#include <png.h>

namespace quorin {

namespace {
// An icon larger than this is not an icon; it would only cost memory.
constexpr png_uint_32 kMaxSide = 1024;
}  // namespace

Result<WindowIcon> decode_window_icon(std::span<const unsigned char> png) {
    const Error failure{"application icon"};
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (png.empty() || !png_image_begin_read_from_memory(&image, png.data(), png.size()))
        return failure;
    if (image.width == 0 || image.height == 0 || image.width > kMaxSide || image.height > kMaxSide) {
        png_image_free(&image);
        return failure;
    }
    image.format = PNG_FORMAT_RGBA;
    WindowIcon icon;
    icon.width = static_cast<int>(image.width);
    icon.height = static_cast<int>(image.height);
    icon.rgba.resize(PNG_IMAGE_SIZE(image));
    // Frees the image's memory whether it succeeds or not.
    if (!png_image_finish_read(&image, nullptr, icon.rgba.data(), 0, nullptr)) return failure;
    return icon;
}

const Result<WindowIcon>& built_in_window_icon() {
    static const Result<WindowIcon> icon = decode_window_icon(embedded_window_icon());
    return icon;
}

}  // namespace quorin
