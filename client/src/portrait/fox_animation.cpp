#include "portrait/fox_animation.h"

#include "platform/window_icon.h"

#include <imgui.h>

#include <gif_lib.h>
#include <malloc.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <unordered_map>
#include <utility>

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
    int width = 0, height = 0;  // of the picture
    // The picture next() composes onto; made cleared with the decoder and
    // handed over by the first next_onto().
    RgbaImage canvas;
    RgbaImage before;  // the picture a "restore previous" frame goes back to
    std::vector<GifPixelType> line;  // one row of a frame, reused
    // How the last frame leaves the canvas before the next one.
    int disposal = DISPOSAL_UNSPECIFIED;
    GifWord left = 0, top = 0, frame_width = 0, frame_height = 0;
    int composed = 0;  // frames so far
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
    gif.width = gif.canvas.width = static_cast<int>(width);
    gif.height = gif.canvas.height = static_cast<int>(height);
    gif.canvas.rgba.assign(width * height * 4, 0);
    return decoder;
}

std::optional<Result<FoxFrame>> FoxFrameDecoder::next() {
    auto delay = compose(gif_->canvas);
    if (!delay) return std::nullopt;
    if (!*delay) return Result<FoxFrame>(delay->error());
    FoxFrame frame;
    frame.image = gif_->canvas;
    frame.delay_numerator = delay->value().numerator;
    frame.delay_denominator = delay->value().denominator;
    return Result<FoxFrame>(std::move(frame));
}

std::optional<Result<FoxFrameDelay>> FoxFrameDecoder::next_onto(RgbaImage& canvas, const FoxPoster* first) {
    if (!gif_->canvas.rgba.empty()) canvas = std::exchange(gif_->canvas, RgbaImage{});
    return compose(canvas, first);
}

namespace {

// The frame's compressed data, read past without decoding it.
bool pass_over_frame_data(GifFileType* file) {
    int code_size = 0;
    GifByteType* block = nullptr;
    if (DGifGetCode(file, &code_size, &block) != GIF_OK) return false;
    while (block)
        if (DGifGetCodeNext(file, &block) != GIF_OK) return false;
    return true;
}

void paint_poster(const FoxPoster& poster, RgbaImage& canvas) {
    // Indices beyond the table draw entry 0's nothing, as no table entry
    // does in a frame.
    std::uint32_t colour_of[256] = {};
    const std::size_t count = std::min<std::size_t>(poster.colours.size() / 4, 256);
    for (std::size_t i = 0; i < count; ++i) std::memcpy(&colour_of[i], &poster.colours[i * 4], 4);
    std::uint8_t* out = canvas.rgba.data();
    for (std::uint8_t index : poster.indices) {
        std::memcpy(out, &colour_of[index], 4);
        out += 4;
    }
}

}  // namespace

std::optional<Result<FoxFrameDelay>> FoxFrameDecoder::compose(RgbaImage& canvas, const FoxPoster* built) {
    Gif& gif = *gif_;
    if (gif.finished) return std::nullopt;
    const Error failure{"bundled Quorin animation frame"};
    auto fail = [&]() -> std::optional<Result<FoxFrameDelay>> {
        gif.finished = true;
        return Result<FoxFrameDelay>(failure);
    };
    const int cw = gif.width, ch = gif.height;
    // A canvas other than the one the last frame left would be written out of its bounds.
    if (canvas.width != cw || canvas.height != ch ||
        canvas.rgba.size() != static_cast<std::size_t>(cw) * static_cast<std::size_t>(ch) * 4)
        return fail();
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

    // The previous frame leaves the canvas as it asked.
    if (gif.disposal == DISPOSE_BACKGROUND) {
        const int x0 = std::max(gif.left, 0), x1 = std::min(gif.left + gif.frame_width, cw);
        for (int y = std::max(gif.top, 0); y < std::min(gif.top + gif.frame_height, ch) && x0 < x1; ++y)
            std::memset(&canvas.rgba[(static_cast<std::size_t>(y) * cw + x0) * 4], 0,
                        static_cast<std::size_t>(x1 - x0) * 4);
    } else if (gif.disposal == DISPOSE_PREVIOUS && !gif.before.rgba.empty()) {
        // What the restored picture replaces is not needed again.
        std::swap(canvas.rgba, gif.before.rgba);
    }
    if (control.DisposalMode == DISPOSE_PREVIOUS) gif.before.rgba = canvas.rgba;
    gif.disposal = control.DisposalMode;
    gif.left = desc.Left, gif.top = desc.Top, gif.frame_width = desc.Width, gif.frame_height = desc.Height;

    // GIF delays are in hundredths of a second.
    const auto delay = FoxFrameDelay{static_cast<std::uint32_t>(std::max(control.DelayTime, 0)) * 10, 1};
    const bool poster = std::exchange(gif.composed, gif.composed + 1) == 0 && built && built->width == cw &&
                        built->height == ch && built->indices.size() == static_cast<std::size_t>(cw) * ch;
    if (poster) {
        if (!pass_over_frame_data(gif.file)) return fail();
        paint_poster(*built, canvas);
        return Result<FoxFrameDelay>(delay);
    }

    // A frame wider than the picture would still have to fit the limit line by line.
    if (static_cast<std::size_t>(desc.Width) > kFoxDecodeLimit / 4) return fail();
    if (gif.line.size() < static_cast<std::size_t>(desc.Width)) gif.line.resize(static_cast<std::size_t>(desc.Width));

    // Each index's pixel as it lies in memory, made once for the frame; an
    // index that draws nothing (the see-through one, those beyond the
    // table) has 0, which no drawn pixel is: its alpha is 255.
    std::uint32_t pixel_of[256];
    bool every_index_drawn = true;
    for (int i = 0; i < 256; ++i) {
        if (i >= colours->ColorCount || i == control.TransparentColor) {
            pixel_of[i] = 0;
            every_index_drawn = false;
            continue;
        }
        const GifColorType& c = colours->Colors[i];
        const std::uint8_t rgba[4] = {c.Red, c.Green, c.Blue, 255};
        std::memcpy(&pixel_of[i], rgba, 4);
    }
    // The part of each row that lies inside the picture, the same for every row.
    const int first = std::max(0, -desc.Left);
    const int end = static_cast<int>(std::min<long>(desc.Width, static_cast<long>(cw) - desc.Left));
    auto put_line = [&](int row) {
        const int y = desc.Top + row;
        if (y < 0 || y >= ch || first >= end) return;
        const GifPixelType* in = gif.line.data() + first;
        std::uint8_t* out = canvas.rgba.data() + (static_cast<std::size_t>(y) * cw + (desc.Left + first)) * 4;
        const int count = end - first;
        if (every_index_drawn) {
            // Rows of pixel art are mostly runs of one index: eight alike are
            // one pixel written twice over in four words.
            int i = 0;
            for (; i + 8 <= count; i += 8) {
                std::uint64_t eight;
                std::memcpy(&eight, in + i, 8);
                std::uint8_t* to = out + static_cast<std::size_t>(i) * 4;
                if (eight == in[i] * 0x0101010101010101ull) {
                    const std::uint64_t two = pixel_of[in[i]] * 0x0000000100000001ull;
                    std::memcpy(to, &two, 8);
                    std::memcpy(to + 8, &two, 8);
                    std::memcpy(to + 16, &two, 8);
                    std::memcpy(to + 24, &two, 8);
                } else {
                    for (int k = 0; k < 8; ++k) std::memcpy(to + k * 4, &pixel_of[in[i + k]], 4);
                }
            }
            for (; i < count; ++i) std::memcpy(out + static_cast<std::size_t>(i) * 4, &pixel_of[in[i]], 4);
        } else {
            for (int i = 0; i < count; ++i)
                if (const std::uint32_t pixel = pixel_of[in[i]])
                    std::memcpy(out + static_cast<std::size_t>(i) * 4, &pixel, 4);
        }
    };
    if (desc.Interlace) {
        static constexpr int start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
        for (int pass = 0; pass < 4; ++pass)
            for (int row = start[pass]; row < desc.Height; row += step[pass]) {
                if (DGifGetLine(gif.file, gif.line.data(), desc.Width) != GIF_OK) return fail();
                put_line(row);
            }
    } else {
        for (int row = 0; row < desc.Height; ++row) {
            if (DGifGetLine(gif.file, gif.line.data(), desc.Width) != GIF_OK) return fail();
            put_line(row);
        }
    }
    return Result<FoxFrameDelay>(delay);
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
    animation->poster = picture == FoxPicture::Large ? embedded_large_fox_poster() : embedded_small_fox_poster();
    return std::move(animation.value());
}

namespace {

// cut_out_fox() into `out`, its buffer reused.
void cut_out_fox_into(const RgbaImage& frame, RgbaImage& out) {
    const int x0 = std::min(frame.width, 12), y0 = std::min(frame.height, 85);
    out.width = std::min(frame.width - x0, 140);
    out.height = std::min(frame.height - y0, 140);
    out.rgba.resize(static_cast<std::size_t>(out.width) * out.height * 4);
    static constexpr std::uint8_t kBackground[4] = {0x21, 0x1a, 0x30, 0xff}, kSeeThrough[4] = {0x21, 0x1a, 0x30, 0};
    std::uint32_t background, see_through;
    std::memcpy(&background, kBackground, 4);
    std::memcpy(&see_through, kSeeThrough, 4);
    for (int y = 0; y < out.height; ++y) {
        const std::uint8_t* from = frame.rgba.data() + (static_cast<std::size_t>(y0 + y) * frame.width + x0) * 4;
        std::uint8_t* to = out.rgba.data() + static_cast<std::size_t>(y) * out.width * 4;
        for (int x = 0; x < out.width; ++x) {
            std::uint32_t pixel;
            std::memcpy(&pixel, from + x * 4, 4);
            if (pixel == background) pixel = see_through;
            std::memcpy(to + x * 4, &pixel, 4);
        }
    }
}

}  // namespace

RgbaImage cut_out_fox(const RgbaImage& frame) {
    RgbaImage out;
    cut_out_fox_into(frame, out);
    return out;
}

namespace {

using std::chrono::milliseconds;

milliseconds frame_delay(const FoxFrameDelay& delay) {
    const std::uint32_t denominator = delay.denominator == 0 ? 1 : delay.denominator;
    return milliseconds(std::max<std::uint32_t>(delay.numerator / denominator, 25));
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
    // Every index is written below.
    auto indices = std::make_unique_for_overwrite<std::uint8_t[]>(pixels);
    std::unordered_map<std::uint32_t, std::uint8_t> index_of;
    for (std::size_t i = 0; i < cache.colours.size(); ++i) index_of.emplace(cache.colours[i], static_cast<std::uint8_t>(i));
    const std::uint8_t* from = image.rgba.data();
    std::uint8_t* to = indices.get();
    // The colour found last is the likeliest next: the foxes are mostly runs of one colour.
    std::uint32_t last_colour = 0;
    std::uint8_t last_index = 0;
    bool have_last = false;
    std::size_t i = 0;
    while (i < pixels) {
        std::uint32_t colour;
        std::memcpy(&colour, from + i * 4, 4);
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
        to[i++] = last_index;
        // The rest of the run, eight pixels a step.
        const std::uint64_t two = last_colour * 0x0000000100000001ull;
        const std::uint64_t eight_indices = last_index * 0x0101010101010101ull;
        while (i + 8 <= pixels) {
            std::uint64_t a, b, c, d;
            std::memcpy(&a, from + i * 4, 8);
            std::memcpy(&b, from + i * 4 + 8, 8);
            std::memcpy(&c, from + i * 4 + 16, 8);
            std::memcpy(&d, from + i * 4 + 24, 8);
            if ((a ^ two) | (b ^ two) | (c ^ two) | (d ^ two)) break;
            std::memcpy(to + i, &eight_indices, 8);
            i += 8;
        }
    }
    cache.frames.emplace_back(indices.get(), pixels);
    cache.decoded.push_back(std::move(indices));
    cache.delays.push_back(delay);
}

// Starts the loop being kept with the poster a first picture was painted
// from: its indices stay where they are, so a start copies nothing of the
// picture it shows first.
void keep_poster(FoxFrameCache& cache, const FoxPoster& poster, milliseconds delay) {
    std::uint8_t highest = 0;
    for (std::uint8_t index : poster.indices) highest = std::max(highest, index);
    cache.width = poster.width;
    cache.height = poster.height;
    // Indices beyond the poster's table paint nothing, entry 0's cleared pixel.
    cache.colours.assign(static_cast<std::size_t>(highest) + 1, 0);
    const std::size_t count = std::min(poster.colours.size() / 4, cache.colours.size());
    std::memcpy(cache.colours.data(), poster.colours.data(), count * 4);
    cache.frames.push_back(poster.indices);
    cache.delays.push_back(delay);
}

// Whether the decoder painted the picture from the poster: the first one
// it composes, where the poster has the picture's size.
bool painted_from_poster(const FoxAnimation& animation) {
    const FoxPoster& poster = animation.poster;
    return !animation.cut_out && animation.cache.frames.empty() && !animation.cache.given_up &&
           poster.width == animation.picture.width && poster.height == animation.picture.height &&
           poster.indices.size() == static_cast<std::size_t>(poster.width) * static_cast<std::size_t>(poster.height);
}

void expand_picture(const FoxFrameCache& cache, std::size_t index, RgbaImage& out) {
    const std::uint8_t* indices = cache.frames[index].data();
    const std::size_t pixels = static_cast<std::size_t>(cache.width) * cache.height;
    out.width = cache.width;
    out.height = cache.height;
    out.rgba.resize(pixels * 4);
    std::uint8_t* to = out.rgba.data();
    for (std::size_t i = 0; i < pixels; ++i, to += 4) std::memcpy(to, &cache.colours[indices[i]], 4);
}

// The next picture and its delay from the decoder, keeping it for later
// loops; at the end of the loop the kept pictures take over.
std::optional<milliseconds> decode_next_picture(FoxAnimation& animation) {
    // A whole picture is composed where it is shown; a cut-out one beside it.
    RgbaImage& canvas = animation.cut_out ? animation.canvas : animation.picture;
    std::optional<Result<FoxFrameDelay>> frame;
    if (animation.frames) frame = animation.frames->next_onto(canvas, &animation.poster);
    if (!frame) {
        animation.frames.reset();
        if (!animation.cache.given_up && !animation.cache.frames.empty()) {
            animation.cache.complete = true;
            return std::nullopt;
        }
        // Out of frames: start again from the first.
        if (auto again = load_fox_animation(animation.data)) {
            animation.frames = std::move(again.value());
            frame = animation.frames->next_onto(canvas, &animation.poster);
        } else {
            stop_program("bundled Quorin animation");
        }
    }
    if (!frame || !*frame) {
        // A loop with a broken frame is decoded afresh each time.
        give_up_cache(animation.cache);
        return std::nullopt;
    }
    if (animation.cut_out) cut_out_fox_into(canvas, animation.picture);
    const milliseconds delay = frame_delay(frame->value());
    if (painted_from_poster(animation))
        keep_poster(animation.cache, animation.poster, delay);
    else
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
    const bool held = !animation.cache.frames.empty() || !animation.picture.rgba.empty() ||
                      !animation.canvas.rgba.empty();
    animation.cache = FoxFrameCache{};
    animation.frames.reset();
    animation.next_cached = 0;
    animation.picture = RgbaImage{};
    animation.canvas = RgbaImage{};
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

}  // namespace

int power_of_two_at_least(int size) {
    return size <= 1 ? 1 : static_cast<int>(std::bit_ceil(static_cast<unsigned>(size)));
}

TextureSize fox_texture_size(const RgbaImage& picture) {
    if (picture.width <= 0 || picture.height <= 0) return {};
    return {power_of_two_at_least(picture.width), power_of_two_at_least(picture.height)};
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
            const RgbaImage& image = animation.picture;
            const TextureSize storage = fox_texture_size(image);
            if (!animation.texture) {
                animation.magnify_nearest = magnify_nearest(animation, image.width, image.height);
                if (ops.create)
                    animation.texture =
                        ops.create(animation.texture_name, image, storage, false, animation.magnify_nearest);
            } else if (ops.replace) {
                ops.replace(*animation.texture, image, storage);
            }
            animation.texture_width = image.width;
            animation.texture_height = image.height;
            animation.storage_width = storage.width;
            animation.storage_height = storage.height;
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
    const Result<WindowIcon>& icon = built_in_window_icon();
    if (!icon) stop_program("fox icon");
    const RgbaImage image{icon->width, icon->height, icon->rgba};
    void* texture = nullptr;
    if (texture_ops().create) texture = texture_ops().create(kFoxIconTexture, image, {}, true, true);
    (*textures)[context] = texture;
    return texture;
}

}  // namespace quorin
