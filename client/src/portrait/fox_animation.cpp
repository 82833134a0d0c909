#include "portrait/fox_animation.h"

#include "platform/window_icon.h"

#include <imgui.h>

#include <gif_lib.h>
#include <malloc.h>
#include <png.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <unordered_map>

namespace quorin {

namespace {

struct Reader {
    std::span<const unsigned char> bytes;
    std::size_t at = 0;
};

int read_bytes(GifFileType* gif, GifByteType* out, int wanted) {
    auto* reader = static_cast<Reader*>(gif->UserData);
    std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(std::max(wanted, 0)),
                                          reader->bytes.size() - reader->at);
    std::memcpy(out, reader->bytes.data() + reader->at, n);
    reader->at += n;
    return static_cast<int>(n);
}

[[noreturn]] void stop_program(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

}  // namespace

struct FoxFrameDecoder::Gif {
    Reader reader;
    GifFileType* file = nullptr;
    RgbaImage canvas;
    RgbaImage before;  // the picture a "restore previous" frame goes back to
    // How the last frame leaves the canvas before the next one.
    int disposal = DISPOSAL_UNSPECIFIED;
    GifWord left = 0, top = 0, width = 0, height = 0;
    bool finished = false;

    ~Gif() {
        int error = 0;
        if (file) DGifCloseFile(file, &error);
    }
};

FoxFrameDecoder::~FoxFrameDecoder() = default;

Result<std::unique_ptr<FoxFrameDecoder>> load_fox_animation(std::span<const unsigned char> bytes,
                                                            std::size_t limit) {
    const Error failure{"bundled Quorin animation"};
    std::unique_ptr<FoxFrameDecoder> decoder(new FoxFrameDecoder());
    decoder->gif_ = std::make_unique<FoxFrameDecoder::Gif>();
    auto& gif = *decoder->gif_;
    gif.reader.bytes = bytes;
    int error = 0;
    gif.file = DGifOpen(&gif.reader, read_bytes, &error);
    if (!gif.file) return failure;
    const std::size_t width = static_cast<std::size_t>(std::max(gif.file->SWidth, 0));
    const std::size_t height = static_cast<std::size_t>(std::max(gif.file->SHeight, 0));
    // The limit is checked before anything of the picture's size is allocated.
    if (width == 0 || height == 0 || width > limit / 4 / height) return failure;
    gif.canvas.width = static_cast<int>(width);
    gif.canvas.height = static_cast<int>(height);
    gif.canvas.rgba.assign(width * height * 4, 0);
    return decoder;
}

std::optional<Result<FoxFrame>> FoxFrameDecoder::next() {
    Gif& gif = *gif_;
    if (gif.finished) return std::nullopt;
    const Error failure{"bundled Quorin animation frame"};
    auto fail = [&]() -> std::optional<Result<FoxFrame>> {
        gif.finished = true;
        return Result<FoxFrame>(failure);
    };
    GraphicsControlBlock control{};
    control.TransparentColor = NO_TRANSPARENT_COLOR;
    while (true) {
        GifRecordType type;
        if (DGifGetRecordType(gif.file, &type) != GIF_OK) return fail();
        if (type == TERMINATE_RECORD_TYPE) {
            gif.finished = true;
            return std::nullopt;
        }
        if (type == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType* block = nullptr;
            if (DGifGetExtension(gif.file, &code, &block) != GIF_OK) return fail();
            if (code == GRAPHICS_EXT_FUNC_CODE && block && block[0] >= 4)
                DGifExtensionToGCB(block[0], block + 1, &control);
            while (block)
                if (DGifGetExtensionNext(gif.file, &block) != GIF_OK) return fail();
            continue;
        }
        if (type != IMAGE_DESC_RECORD_TYPE) continue;
        if (DGifGetImageDesc(gif.file) != GIF_OK) return fail();
        break;
    }
    const GifImageDesc& desc = gif.file->Image;
    const ColorMapObject* colours = desc.ColorMap ? desc.ColorMap : gif.file->SColorMap;
    if (!colours || desc.Width <= 0 || desc.Height <= 0) return fail();
    const int cw = gif.canvas.width, ch = gif.canvas.height;

    // The previous frame leaves the canvas as it asked.
    if (gif.disposal == DISPOSE_BACKGROUND) {
        for (int y = std::max(gif.top, 0); y < std::min(gif.top + gif.height, ch); ++y)
            for (int x = std::max(gif.left, 0); x < std::min(gif.left + gif.width, cw); ++x)
                std::memset(&gif.canvas.rgba[(static_cast<std::size_t>(y) * cw + x) * 4], 0, 4);
    } else if (gif.disposal == DISPOSE_PREVIOUS && !gif.before.rgba.empty()) {
        gif.canvas.rgba = gif.before.rgba;
    }
    if (control.DisposalMode == DISPOSE_PREVIOUS) gif.before = gif.canvas;
    gif.disposal = control.DisposalMode;
    gif.left = desc.Left, gif.top = desc.Top, gif.width = desc.Width, gif.height = desc.Height;

    // A frame wider than the picture would still have to fit the limit line by line.
    if (static_cast<std::size_t>(desc.Width) > kFoxDecodeLimit / 4) return fail();
    std::vector<GifPixelType> line(static_cast<std::size_t>(desc.Width));
    auto put_line = [&](int row) {
        int y = desc.Top + row;
        if (y < 0 || y >= ch) return;
        for (int i = 0; i < desc.Width; ++i) {
            int x = desc.Left + i;
            int index = line[static_cast<std::size_t>(i)];
            if (x < 0 || x >= cw || index == control.TransparentColor || index >= colours->ColorCount) continue;
            const GifColorType& c = colours->Colors[index];
            std::uint8_t* out = &gif.canvas.rgba[(static_cast<std::size_t>(y) * cw + x) * 4];
            out[0] = c.Red, out[1] = c.Green, out[2] = c.Blue, out[3] = 255;
        }
    };
    if (desc.Interlace) {
        static constexpr int start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
        for (int pass = 0; pass < 4; ++pass)
            for (int row = start[pass]; row < desc.Height; row += step[pass]) {
                if (DGifGetLine(gif.file, line.data(), desc.Width) != GIF_OK) return fail();
                put_line(row);
            }
    } else {
        for (int row = 0; row < desc.Height; ++row) {
            if (DGifGetLine(gif.file, line.data(), desc.Width) != GIF_OK) return fail();
            put_line(row);
        }
    }
    FoxFrame frame;
    frame.image = gif.canvas;
    // GIF delays are in hundredths of a second.
    frame.delay_numerator = static_cast<std::uint32_t>(std::max(control.DelayTime, 0)) * 10;
    frame.delay_denominator = 1;
    return Result<FoxFrame>(std::move(frame));
}

TextureOps& texture_ops() {
    static TextureOps* ops = new TextureOps();  // outlives every window
    return *ops;
}

Result<FoxAnimation> make_fox_animation_from(std::span<const unsigned char> gif, bool cut_out,
                                             std::string texture_name,
                                             std::chrono::steady_clock::time_point now) {
    auto frames = load_fox_animation(gif);
    if (!frames) return frames.error();
    FoxAnimation animation;
    animation.next_frame_at = now;
    animation.data = gif;
    animation.texture_name = std::move(texture_name);
    animation.frames = std::move(frames.value());
    animation.cut_out = cut_out;
    return animation;
}

FoxAnimation make_fox_animation(FoxPicture picture, bool cut_out, std::string texture_name,
                                std::chrono::steady_clock::time_point now) {
    auto bytes = picture == FoxPicture::Large ? embedded_large_fox() : embedded_small_fox();
    auto animation = make_fox_animation_from(bytes, cut_out, std::move(texture_name), now);
    if (!animation) stop_program("bundled Quorin animation");
    return std::move(animation.value());
}

RgbaImage cut_out_fox(const RgbaImage& frame) {
    const int x0 = std::min(frame.width, 12), y0 = std::min(frame.height, 85);
    RgbaImage out;
    out.width = std::min(frame.width - x0, 140);
    out.height = std::min(frame.height - y0, 140);
    out.rgba.resize(static_cast<std::size_t>(out.width) * out.height * 4);
    for (int y = 0; y < out.height; ++y) {
        const std::uint8_t* from = &frame.rgba[(static_cast<std::size_t>(y0 + y) * frame.width + x0) * 4];
        std::uint8_t* to = &out.rgba[static_cast<std::size_t>(y) * out.width * 4];
        std::memcpy(to, from, static_cast<std::size_t>(out.width) * 4);
        for (int x = 0; x < out.width; ++x) {
            std::uint8_t* p = to + x * 4;
            if (p[0] == 0x21 && p[1] == 0x1a && p[2] == 0x30 && p[3] == 0xff) p[3] = 0;
        }
    }
    return out;
}

namespace {

using std::chrono::milliseconds;

milliseconds frame_delay(const FoxFrame& frame) {
    const std::uint32_t denominator = frame.delay_denominator == 0 ? 1 : frame.delay_denominator;
    return milliseconds(std::max<std::uint32_t>(frame.delay_numerator / denominator, 25));
}

void give_up_cache(FoxFrameCache& cache) {
    cache = FoxFrameCache{};
    cache.given_up = true;
}

// Adds a decoded picture to the loop being kept, unless that gave up.
void keep_picture(FoxFrameCache& cache, const RgbaImage& image, milliseconds delay) {
    if (cache.given_up) return;
    const std::size_t pixels = static_cast<std::size_t>(image.width) * image.height;
    if (cache.frames.empty()) {
        cache.width = image.width;
        cache.height = image.height;
    }
    if (image.width != cache.width || image.height != cache.height ||
        (cache.frames.size() + 1) * pixels > kFoxCacheLimit)
        return give_up_cache(cache);
    std::vector<std::uint8_t> indices(pixels);
    std::unordered_map<std::uint32_t, std::uint8_t> index_of;
    for (std::size_t i = 0; i < cache.colours.size(); ++i) index_of.emplace(cache.colours[i], static_cast<std::uint8_t>(i));
    // The colour found last is the likeliest next: runs of one colour are common.
    std::uint32_t last_colour = 0;
    std::uint8_t last_index = 0;
    bool have_last = false;
    for (std::size_t i = 0; i < pixels; ++i) {
        std::uint32_t colour;
        std::memcpy(&colour, &image.rgba[i * 4], 4);
        if (!have_last || colour != last_colour) {
            auto found = index_of.find(colour);
            if (found == index_of.end()) {
                if (cache.colours.size() == 256) return give_up_cache(cache);
                found = index_of.emplace(colour, static_cast<std::uint8_t>(cache.colours.size())).first;
                cache.colours.push_back(colour);
            }
            last_colour = colour;
            last_index = found->second;
            have_last = true;
        }
        indices[i] = last_index;
    }
    cache.frames.push_back(std::move(indices));
    cache.delays.push_back(delay);
}

void expand_picture(const FoxFrameCache& cache, std::size_t index, RgbaImage& out) {
    const std::vector<std::uint8_t>& indices = cache.frames[index];
    out.width = cache.width;
    out.height = cache.height;
    out.rgba.resize(indices.size() * 4);
    std::uint8_t* to = out.rgba.data();
    for (std::uint8_t i : indices) {
        std::memcpy(to, &cache.colours[i], 4);
        to += 4;
    }
}

// The next picture and its delay from the decoder, keeping it for later
// loops; at the end of the loop the kept pictures take over.
std::optional<milliseconds> decode_next_picture(FoxAnimation& animation) {
    std::optional<Result<FoxFrame>> frame;
    if (animation.frames) frame = animation.frames->next();
    if (!frame) {
        animation.frames.reset();
        if (!animation.cache.given_up && !animation.cache.frames.empty()) {
            animation.cache.complete = true;
            return std::nullopt;
        }
        // Out of frames: start again from the first.
        if (auto again = load_fox_animation(animation.data)) {
            animation.frames = std::move(again.value());
            frame = animation.frames->next();
        } else {
            stop_program("bundled Quorin animation");
        }
    }
    if (!frame || !*frame) {
        // A loop with a broken frame is decoded afresh each time.
        give_up_cache(animation.cache);
        return std::nullopt;
    }
    const FoxFrame& f = frame->value();
    animation.picture = animation.cut_out ? cut_out_fox(f.image) : f.image;
    const milliseconds delay = frame_delay(f);
    keep_picture(animation.cache, animation.picture, delay);
    return delay;
}

std::optional<milliseconds> next_picture(FoxAnimation& animation) {
    if (!animation.cache.complete) {
        if (auto delay = decode_next_picture(animation)) return delay;
        if (!animation.cache.complete) return std::nullopt;
        animation.next_cached = 0;
    }
    const FoxFrameCache& cache = animation.cache;
    const std::size_t index = animation.next_cached;
    animation.next_cached = (index + 1) % cache.frames.size();
    expand_picture(cache, index, animation.picture);
    return cache.delays[index];
}

}  // namespace

void forget_fox_pictures(FoxAnimation& animation) {
    const bool held = !animation.cache.frames.empty() || !animation.picture.rgba.empty();
    animation.cache = FoxFrameCache{};
    animation.frames.reset();
    animation.next_cached = 0;
    animation.picture = RgbaImage{};
    animation.padded = RgbaImage{};
    // The large fox's pictures lie among later allocations: without a trim
    // the freed megabytes stay resident in the heap.
    if (held) ::malloc_trim(0);
}

namespace {

// Drawn larger than a picture of `width` x `height` or at its size in either
// direction (or at a size not known), or not.
bool magnify_nearest(const FoxAnimation& animation, int width, int height) {
    return !(animation.drawn_width > 0 && animation.drawn_height > 0 &&
             animation.drawn_width < static_cast<float>(width) && animation.drawn_height < static_cast<float>(height));
}

// The picture as its texture holds it: in the picture's own size where its
// sides are powers of two, else padded to such sides.
const RgbaImage& texture_image(FoxAnimation& animation) {
    const RgbaImage& picture = animation.picture;
    if (power_of_two_at_least(picture.width) == picture.width &&
        power_of_two_at_least(picture.height) == picture.height) {
        animation.storage_width = picture.width;
        animation.storage_height = picture.height;
        return picture;
    }
    pad_to_power_of_two(picture, animation.padded);
    animation.storage_width = animation.padded.width;
    animation.storage_height = animation.padded.height;
    return animation.padded;
}

}  // namespace

int power_of_two_at_least(int size) {
    return size <= 1 ? 1 : static_cast<int>(std::bit_ceil(static_cast<unsigned>(size)));
}

void pad_to_power_of_two(const RgbaImage& picture, RgbaImage& padded) {
    if (picture.width <= 0 || picture.height <= 0) {
        padded = RgbaImage{};
        return;
    }
    padded.width = power_of_two_at_least(picture.width);
    padded.height = power_of_two_at_least(picture.height);
    const std::size_t row = static_cast<std::size_t>(padded.width) * 4;
    const std::size_t picture_row = static_cast<std::size_t>(picture.width) * 4;
    padded.rgba.resize(row * static_cast<std::size_t>(padded.height));
    std::uint8_t* to = padded.rgba.data();
    for (int y = 0; y < picture.height; ++y, to += row) {
        std::memcpy(to, picture.rgba.data() + static_cast<std::size_t>(y) * picture_row, picture_row);
        for (std::size_t x = picture_row; x < row; x += 4) std::memcpy(to + x, to + picture_row - 4, 4);
    }
    for (int y = picture.height; y < padded.height; ++y, to += row) std::memcpy(to, to - row, row);
}

TexturePoint fox_texture_point(const FoxAnimation& animation, float x, float y) {
    if (animation.storage_width <= 0 || animation.storage_height <= 0) return {x, y};
    // The shares of a power-of-two side are exact: one rounding, in the product.
    return {x * (static_cast<float>(animation.texture_width) / static_cast<float>(animation.storage_width)),
            y * (static_cast<float>(animation.texture_height) / static_cast<float>(animation.storage_height))};
}

bool advance_fox_animation(FoxAnimation& animation, std::chrono::steady_clock::time_point now,
                           const Repainter& repaint) {
    if (animation.data.empty()) return false;  // a player made for no picture
    bool changed = false;
    if (!animation.texture || now >= animation.next_frame_at) {
        if (auto delay = next_picture(animation)) {
            // Keeps the rhythm, never plays missed frames and never looks back.
            animation.next_frame_at = std::max(animation.next_frame_at + *delay, now + milliseconds(1));
            const TextureOps& ops = texture_ops();
            const RgbaImage& image = texture_image(animation);
            if (!animation.texture) {
                animation.magnify_nearest =
                    magnify_nearest(animation, animation.picture.width, animation.picture.height);
                if (ops.create)
                    animation.texture = ops.create(animation.texture_name, image, false, animation.magnify_nearest);
            } else if (ops.replace) {
                ops.replace(*animation.texture, image);
            }
            animation.texture_width = animation.picture.width;
            animation.texture_height = animation.picture.height;
            changed = true;
        }
    }
    repaint.request_animation_at(std::max(animation.next_frame_at, now));
    return changed;
}

void fit_fox_sampling(FoxAnimation& animation, float width, float height, float part_x, float part_y) {
    animation.drawn_width = part_x > 0 ? width / part_x : 0;
    animation.drawn_height = part_y > 0 ? height / part_y : 0;
    if (!animation.texture) return;  // made with it
    const bool nearest = magnify_nearest(animation, animation.texture_width, animation.texture_height);
    if (nearest == animation.magnify_nearest) return;
    animation.magnify_nearest = nearest;
    if (texture_ops().set_magnify) texture_ops().set_magnify(*animation.texture, nearest);
}

std::vector<void*> advance_shown_foxes(std::initializer_list<FoxAnimation*> foxes,
                                       std::chrono::steady_clock::time_point now, const std::vector<void*>& shown,
                                       const Repainter& repaint) {
    std::vector<void*> changed;
    for (FoxAnimation* fox : foxes) {
        // A fox not drawn stops asking until a whole frame draws it again;
        // one gone for a while (the sign-in fox in the chat) gives back its
        // pictures and decodes them again when it comes back.
        if (!fox->texture || std::find(shown.begin(), shown.end(), *fox->texture) == shown.end()) {
            if (fox->texture && now - fox->next_frame_at > kFoxForgetAfter) forget_fox_pictures(*fox);
            continue;
        }
        if (advance_fox_animation(*fox, now, repaint)) changed.push_back(*fox->texture);
    }
    return changed;
}

std::optional<void*> paint_fox_animation(FoxAnimation& animation, std::chrono::steady_clock::time_point now,
                                         const Repainter& repaint) {
    if (animation.data.empty()) return std::nullopt;
    advance_fox_animation(animation, now, repaint);
    return animation.texture;
}

// One picture is the window's icon and the still fox.
std::span<const unsigned char> embedded_fox_icon() { return embedded_window_icon(); }

void* fox_icon_texture() {
    static auto* textures = new std::map<ImGuiContext*, void*>();
    ImGuiContext* context = ImGui::GetCurrentContext();
    if (auto found = textures->find(context); found != textures->end()) return found->second;
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    auto bytes = embedded_fox_icon();
    RgbaImage image;
    if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size())) stop_program("fox icon");
    png.format = PNG_FORMAT_RGBA;
    image.width = static_cast<int>(png.width);
    image.height = static_cast<int>(png.height);
    image.rgba.resize(PNG_IMAGE_SIZE(png));
    if (!png_image_finish_read(&png, nullptr, image.rgba.data(), 0, nullptr)) stop_program("fox icon");
    void* texture = nullptr;
    if (texture_ops().create) texture = texture_ops().create(kFoxIconTexture, image, true, true);
    (*textures)[context] = texture;
    return texture;
}

}  // namespace quorin
