// The fox pictures built into the program and the frame-by-frame player.
#include "portrait/fox_animation.h"
#include "portrait/fox_pane.h"

#include "served_textures.h"
#include "texture_texels.h"

#include <gtest/gtest.h>

#include <gif_lib.h>
#include <png.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <span>
#include <vector>

namespace quorin {
namespace {

using namespace std::chrono_literals;
using Time = std::chrono::steady_clock::time_point;

// A GIF89a encoder writing into `out`.
GifFileType* open_gif_into(std::vector<unsigned char>& out) {
    int error = 0;
    GifFileType* gif = EGifOpen(&out, [](GifFileType* g, const GifByteType* bytes, int n) {
        auto* sink = static_cast<std::vector<unsigned char>*>(g->UserData);
        sink->insert(sink->end(), bytes, bytes + n);
        return n;
    }, &error);
    EGifSetGifVersion(gif, true);
    return gif;
}

// A GIF of one colour per frame, written in memory.
std::vector<unsigned char> make_gif(int width, int height, const std::vector<int>& delays_cs) {
    std::vector<unsigned char> out;
    int error = 0;
    GifFileType* gif = open_gif_into(out);
    ColorMapObject* map = GifMakeMapObject(4, nullptr);
    for (int i = 0; i < 4; ++i) map->Colors[i] = GifColorType{static_cast<GifByteType>(i * 60), 0x1a, 0x30};
    map->Colors[1] = GifColorType{0x21, 0x1a, 0x30};
    EGifPutScreenDesc(gif, width, height, 2, 0, map);
    std::vector<GifPixelType> line(static_cast<std::size_t>(width));
    for (std::size_t f = 0; f < delays_cs.size(); ++f) {
        GraphicsControlBlock gcb{};
        gcb.DelayTime = delays_cs[f];
        gcb.TransparentColor = NO_TRANSPARENT_COLOR;
        GifByteType ext[4];
        EGifGCBToExtension(&gcb, ext);
        EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, ext);
        EGifPutImageDesc(gif, 0, 0, width, height, false, nullptr);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) line[static_cast<std::size_t>(x)] = static_cast<GifPixelType>(f % 4);
            EGifPutLine(gif, line.data(), width);
        }
    }
    GifFreeMapObject(map);
    EGifCloseFile(gif, &error);
    return out;
}

// A 16 x 16 GIF whose frames each bring 256 colours of their own.
std::vector<unsigned char> make_many_colour_gif(int frames) {
    std::vector<unsigned char> out;
    int error = 0;
    GifFileType* gif = open_gif_into(out);
    EGifPutScreenDesc(gif, 16, 16, 8, 0, nullptr);
    std::vector<GifPixelType> line(16);
    for (int f = 0; f < frames; ++f) {
        ColorMapObject* map = GifMakeMapObject(256, nullptr);
        for (int i = 0; i < 256; ++i)
            map->Colors[i] = GifColorType{static_cast<GifByteType>(f * 40), static_cast<GifByteType>(i), 7};
        GraphicsControlBlock gcb{};
        gcb.DelayTime = 10;
        gcb.TransparentColor = NO_TRANSPARENT_COLOR;
        GifByteType ext[4];
        EGifGCBToExtension(&gcb, ext);
        EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, ext);
        EGifPutImageDesc(gif, 0, 0, 16, 16, false, map);
        for (int y = 0; y < 16; ++y) {
            for (int x = 0; x < 16; ++x) line[static_cast<std::size_t>(x)] = static_cast<GifPixelType>(y * 16 + x);
            EGifPutLine(gif, line.data(), 16);
        }
        GifFreeMapObject(map);
    }
    EGifCloseFile(gif, &error);
    return out;
}

// Textures recorded instead of made.
struct TextureLog {
    int created = 0;
    int replaced = 0;
    RgbaImage last;  // the texels of the texture written last
    bool magnify_nearest = false;  // the last texture's
    TextureLog() {
        texture_ops().create = [this](const std::string&, const RgbaImage& image, TextureSize storage, bool,
                                      bool nearest_mag) -> void* {
            ++created;
            last = test::padded_texels(image, storage);
            magnify_nearest = nearest_mag;
            return reinterpret_cast<void*>(static_cast<std::uintptr_t>(created));
        };
        texture_ops().set_magnify = [this](void*, bool nearest_mag) { magnify_nearest = nearest_mag; };
        texture_ops().replace = [this](void*, const RgbaImage& image, TextureSize storage) {
            ++replaced;
            last = test::padded_texels(image, storage);
        };
    }
    ~TextureLog() { texture_ops() = TextureOps{}; }
};

TEST(FoxPictures, EmbeddedPicturesHaveTheirSizesAndFormats) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    auto icon = embedded_fox_icon();
    ASSERT_TRUE(png_image_begin_read_from_memory(&png, icon.data(), icon.size()));
    EXPECT_EQ(png.width, 128u);
    EXPECT_EQ(png.height, 128u);
    EXPECT_TRUE(png.format & PNG_FORMAT_FLAG_ALPHA);
    png_image_free(&png);

    const struct {
        std::span<const unsigned char> bytes;
        int width, height;
    } gifs[] = {{embedded_small_fox(), 162, 312}, {embedded_large_fox(), 512, 512}};
    for (const auto& g : gifs) {
        ASSERT_GE(g.bytes.size(), 6u);
        EXPECT_EQ(std::memcmp(g.bytes.data(), "GIF89a", 6), 0);
        auto decoder = load_fox_animation(g.bytes);
        ASSERT_TRUE(decoder);
        int frames = 0;
        while (auto frame = decoder.value()->next()) {
            ASSERT_TRUE(*frame);
            EXPECT_EQ(frame->value().image.width, g.width);
            EXPECT_EQ(frame->value().image.height, g.height);
            ++frames;
        }
        EXPECT_GT(frames, 1);
    }
}

TEST(FoxPictures, MovingFoxIsTheSquareWithItsBackgroundTransparent) {
    auto decoder = load_fox_animation(embedded_small_fox());
    ASSERT_TRUE(decoder);
    auto frame = decoder.value()->next();
    ASSERT_TRUE(frame && *frame);
    RgbaImage cut = cut_out_fox(frame->value().image);
    ASSERT_EQ(cut.width, 140);
    ASSERT_EQ(cut.height, 140);
    EXPECT_EQ(cut.rgba[3], 0) << "corner is background";
    int opaque = 0;
    for (std::size_t i = 3; i < cut.rgba.size(); i += 4) opaque += cut.rgba[i] == 255;
    EXPECT_GT(opaque, 140 * 140 / 10) << "the fox itself stays";

    // A source smaller than 152 x 225 gives a smaller square.
    RgbaImage small{100, 200, std::vector<std::uint8_t>(100 * 200 * 4, 0xff)};
    RgbaImage part = cut_out_fox(small);
    EXPECT_EQ(part.width, 88);
    EXPECT_EQ(part.height, 115);
}

TEST(FoxPictures, DecoderRefusesPicturesOverItsMemoryLimitAndBrokenBytes) {
    auto gif = make_gif(100, 100, {10});
    EXPECT_TRUE(load_fox_animation(gif, 100 * 100 * 4));
    EXPECT_FALSE(load_fox_animation(gif, 100 * 100 * 4 - 1));
    std::vector<unsigned char> junk = {'G', 'I', 'F', '8', '9', 'a', 0xff};
    EXPECT_FALSE(load_fox_animation(junk));
    // A picture cut short gives a frame error, then no more frames.
    auto cut = gif;
    cut.resize(cut.size() - 20);
    auto decoder = load_fox_animation(cut);
    ASSERT_TRUE(decoder);
    auto frame = decoder.value()->next();
    ASSERT_TRUE(frame);
    EXPECT_FALSE(*frame);
    EXPECT_FALSE(decoder.value()->next());
}

// One frame of a GIF made for the decoding tests: its place, how it leaves
// the canvas, its transparent index and its own colour table, if any.
struct PlacedFrame {
    int left, top, width, height;
    int disposal = DISPOSE_DO_NOT;
    int transparent = NO_TRANSPARENT_COLOR;
    int local_colours = 0;  // 0: the picture's table of 256
    bool interlace = false;
};

// A GIF whose frames lie where `frames` say, each pixel a mix of its place
// and frame. A table of two colours leaves indices 2 and 3 in the picture,
// which name no colour.
std::vector<unsigned char> make_placed_gif(int width, int height, const std::vector<PlacedFrame>& frames) {
    std::vector<unsigned char> out;
    int error = 0;
    GifFileType* gif = open_gif_into(out);
    ColorMapObject* global = GifMakeMapObject(256, nullptr);
    for (int i = 0; i < 256; ++i)
        global->Colors[i] = GifColorType{static_cast<GifByteType>(i), static_cast<GifByteType>(255 - i),
                                         static_cast<GifByteType>(i * 7)};
    EGifPutScreenDesc(gif, width, height, 8, 0, global);
    for (std::size_t f = 0; f < frames.size(); ++f) {
        const PlacedFrame& frame = frames[f];
        GraphicsControlBlock gcb{};
        gcb.DisposalMode = frame.disposal;
        gcb.DelayTime = static_cast<int>(3 + f * 2);
        gcb.TransparentColor = frame.transparent;
        GifByteType ext[4];
        EGifGCBToExtension(&gcb, ext);
        EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, ext);
        ColorMapObject* local = nullptr;
        int values = 256;
        if (frame.local_colours > 0) {
            local = GifMakeMapObject(frame.local_colours, nullptr);
            for (int i = 0; i < frame.local_colours; ++i)
                local->Colors[i] = GifColorType{static_cast<GifByteType>(i * 50), 3, 200};
            values = std::max(frame.local_colours, 4);
        }
        EGifPutImageDesc(gif, frame.left, frame.top, frame.width, frame.height, frame.interlace, local);
        std::vector<int> rows;  // in the order they are stored
        if (frame.interlace) {
            static constexpr int start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
            for (int pass = 0; pass < 4; ++pass)
                for (int y = start[pass]; y < frame.height; y += step[pass]) rows.push_back(y);
        } else {
            for (int y = 0; y < frame.height; ++y) rows.push_back(y);
        }
        std::vector<GifPixelType> line(static_cast<std::size_t>(frame.width));
        for (int y : rows) {
            for (int x = 0; x < frame.width; ++x) {
                const int along = y % 2 ? x : x / 9;  // every other row in runs of nine
                line[static_cast<std::size_t>(x)] =
                    static_cast<GifPixelType>((along * 5 + y * 3 + static_cast<int>(f) * 11) % values);
            }
            EGifPutLine(gif, line.data(), frame.width);
        }
        if (local) GifFreeMapObject(local);
        // The writer's copy of the frame's own table: giflib drops it without
        // freeing it when the next frame has none.
        if (gif->Image.ColorMap) {
            GifFreeMapObject(gif->Image.ColorMap);
            gif->Image.ColorMap = nullptr;
        }
    }
    GifFreeMapObject(global);
    EGifCloseFile(gif, &error);
    return out;
}

// The pictures of a GIF composed the plain way, a pixel at a time, from
// what libgif reads of the whole file at once; with their delays.
std::vector<FoxFrame> composed_by_hand(const std::vector<unsigned char>& bytes) {
    struct Source {
        const std::vector<unsigned char>* bytes;
        std::size_t at = 0;
    } source{&bytes};
    int error = 0;
    GifFileType* gif = DGifOpen(&source, [](GifFileType* g, GifByteType* to, int n) {
        auto* s = static_cast<Source*>(g->UserData);
        int k = 0;
        for (; k < n && s->at < s->bytes->size(); ++k) to[k] = (*s->bytes)[s->at++];
        return k;
    }, &error);
    std::vector<FoxFrame> pictures;
    if (!gif) return pictures;
    if (DGifSlurp(gif) != GIF_OK) {
        DGifCloseFile(gif, &error);
        return pictures;
    }
    const int width = gif->SWidth, height = gif->SHeight;
    std::vector<std::uint8_t> canvas(static_cast<std::size_t>(width * height * 4), 0), saved;
    int last_disposal = DISPOSAL_UNSPECIFIED;
    GifImageDesc last{};
    for (int i = 0; i < gif->ImageCount; ++i) {
        const SavedImage& image = gif->SavedImages[i];
        GraphicsControlBlock gcb{};
        gcb.TransparentColor = NO_TRANSPARENT_COLOR;
        DGifSavedExtensionToGCB(gif, i, &gcb);
        if (last_disposal == DISPOSE_BACKGROUND) {
            for (int y = last.Top; y < last.Top + last.Height; ++y)
                for (int x = last.Left; x < last.Left + last.Width; ++x)
                    if (x < width && y < height)
                        for (int k = 0; k < 4; ++k) canvas[static_cast<std::size_t>((y * width + x) * 4 + k)] = 0;
        } else if (last_disposal == DISPOSE_PREVIOUS) {
            canvas = saved;
        }
        if (gcb.DisposalMode == DISPOSE_PREVIOUS) saved = canvas;
        last_disposal = gcb.DisposalMode;
        last = image.ImageDesc;
        const ColorMapObject* map = image.ImageDesc.ColorMap ? image.ImageDesc.ColorMap : gif->SColorMap;
        for (int y = 0; y < image.ImageDesc.Height; ++y)
            for (int x = 0; x < image.ImageDesc.Width; ++x) {
                const int index = image.RasterBits[y * image.ImageDesc.Width + x];
                const int cx = image.ImageDesc.Left + x, cy = image.ImageDesc.Top + y;
                if (cx >= width || cy >= height || index == gcb.TransparentColor || index >= map->ColorCount)
                    continue;
                std::uint8_t* p = &canvas[static_cast<std::size_t>((cy * width + cx) * 4)];
                p[0] = map->Colors[index].Red, p[1] = map->Colors[index].Green, p[2] = map->Colors[index].Blue;
                p[3] = 255;
            }
        pictures.push_back(FoxFrame{RgbaImage{width, height, canvas}, static_cast<std::uint32_t>(gcb.DelayTime * 10), 1});
    }
    DGifCloseFile(gif, &error);
    return pictures;
}

// Pixels of `a` that differ from `b`, or -1 when the sizes differ.
int differing_pixels(const RgbaImage& a, const RgbaImage& b) {
    if (a.width != b.width || a.height != b.height || a.rgba.size() != b.rgba.size()) return -1;
    int wrong = 0;
    for (std::size_t i = 0; i < a.rgba.size(); i += 4) wrong += std::memcmp(&a.rgba[i], &b.rgba[i], 4) != 0;
    return wrong;
}

// Frames lying partly or wholly outside the picture, see-through indices,
// indices beyond a short colour table, interlaced rows and every way a frame
// leaves the canvas: the decoder composes each picture as the plain
// composition does, pixel for pixel.
const struct PlacedGifCase {
    const char* name;
    int width, height;
    std::vector<PlacedFrame> frames;
} kPlacedGifCases[] = {
    {"whole frames, every index a colour", 13, 9, {{0, 0, 13, 9}, {0, 0, 13, 9}}},
    {"frames inside, off the corner", 13, 9, {{0, 0, 13, 9}, {2, 3, 5, 4}, {12, 8, 1, 1}}},
    {"past the right edge", 13, 9, {{0, 0, 13, 9}, {9, 1, 7, 5}, {12, 0, 30, 9}}},
    {"past the bottom", 13, 9, {{0, 0, 13, 9}, {1, 6, 4, 8}, {0, 8, 13, 20}}},
    {"past both, larger than the picture", 13, 9, {{3, 2, 40, 30}, {0, 0, 20, 12}}},
    {"wholly outside", 13, 9, {{0, 0, 13, 9}, {13, 0, 4, 4}, {0, 9, 4, 4}, {20, 20, 3, 3}}},
    {"see-through index", 13, 9,
     {{0, 0, 13, 9}, {1, 1, 11, 7, DISPOSE_DO_NOT, 5}, {8, 4, 9, 9, DISPOSE_DO_NOT, 0}}},
    {"short colour tables", 13, 9,
     {{0, 0, 13, 9}, {2, 1, 9, 6, DISPOSE_DO_NOT, NO_TRANSPARENT_COLOR, 2},
      {7, 3, 10, 10, DISPOSE_DO_NOT, 1, 2}}},
    {"interlaced, past the edges", 13, 9,
     {{0, 0, 13, 9, DISPOSE_DO_NOT, NO_TRANSPARENT_COLOR, 0, true},
      {5, 2, 11, 11, DISPOSE_DO_NOT, 4, 0, true}}},
    {"back to the background", 13, 9,
     {{1, 1, 10, 6, DISPOSE_BACKGROUND}, {6, 4, 10, 10, DISPOSE_BACKGROUND}, {0, 0, 4, 4}, {2, 2, 3, 3}}},
    {"back to the picture before", 13, 9,
     {{0, 0, 13, 9}, {2, 2, 6, 5, DISPOSE_PREVIOUS}, {5, 3, 10, 10, DISPOSE_PREVIOUS, 7},
      {0, 0, 3, 3, DISPOSE_BACKGROUND}, {4, 4, 3, 3, DISPOSE_PREVIOUS}, {1, 5, 4, 4}}},
    {"the fox's square", 40, 120,
     {{0, 0, 40, 120, DISPOSE_DO_NOT, NO_TRANSPARENT_COLOR, 64},
      {10, 80, 40, 50, DISPOSE_PREVIOUS, 9, 32},
      {20, 90, 5, 5, DISPOSE_BACKGROUND},
      {0, 0, 1, 1}}},
};

TEST(FoxPictures, DecodedPicturesAreThoseComposedPixelByPixel) {
    for (const auto& c : kPlacedGifCases) {
        const auto gif = make_placed_gif(c.width, c.height, c.frames);
        const auto expected = composed_by_hand(gif);
        ASSERT_EQ(expected.size(), c.frames.size()) << c.name;
        auto decoder = load_fox_animation(gif);
        ASSERT_TRUE(decoder) << c.name;
        for (std::size_t f = 0; f < expected.size(); ++f) {
            auto frame = decoder.value()->next();
            ASSERT_TRUE(frame && *frame) << c.name << ", frame " << f;
            EXPECT_EQ(differing_pixels(frame->value().image, expected[f].image), 0) << c.name << ", frame " << f;
            EXPECT_EQ(frame->value().delay_numerator, expected[f].delay_numerator) << c.name << ", frame " << f;
        }
        EXPECT_FALSE(decoder.value()->next()) << c.name;
    }
}

// A picture as a poster: its colours in a table whose entry 0 is the
// cleared pixel.
struct PackedPoster {
    int width = 0, height = 0;
    std::vector<std::uint8_t> colours{0, 0, 0, 0}, indices;
    FoxPoster view() const { return FoxPoster{width, height, colours, indices}; }
};

PackedPoster pack_poster(const RgbaImage& picture) {
    PackedPoster packed;
    packed.width = picture.width;
    packed.height = picture.height;
    std::map<std::uint32_t, std::uint8_t> index_of{{0u, 0}};
    for (std::size_t i = 0; i < picture.rgba.size(); i += 4) {
        std::uint32_t pixel;
        std::memcpy(&pixel, &picture.rgba[i], 4);
        auto [at, added] = index_of.emplace(pixel, static_cast<std::uint8_t>(index_of.size()));
        if (added) packed.colours.insert(packed.colours.end(), &picture.rgba[i], &picture.rgba[i] + 4);
        packed.indices.push_back(at->second);
    }
    return packed;
}

// A poster stands for the first frame: that frame is not decoded (a poster
// marked in one pixel shows the mark), the later frames compose onto it as
// onto the decoded picture, and one of another size is left aside.
TEST(FoxPictures, APosterIsTheFirstPictureAndTheFramesAfterItComposeOntoIt) {
    for (const auto& c : kPlacedGifCases) {
        const auto gif = make_placed_gif(c.width, c.height, c.frames);
        const auto expected = composed_by_hand(gif);
        ASSERT_EQ(expected.size(), c.frames.size()) << c.name;
        RgbaImage marked = expected[0].image;
        marked.rgba[0] ^= 0x5a;
        RgbaImage other_size = expected[0].image;
        other_size.width += 1;
        const struct {
            const char* name;
            PackedPoster poster;
            RgbaImage first;  // the first picture expected
        } posters[] = {
            {"the first picture", pack_poster(expected[0].image), expected[0].image},
            {"marked", pack_poster(marked), marked},
            {"of another size", pack_poster(other_size), expected[0].image},
        };
        for (const auto& p : posters) {
            auto decoder = load_fox_animation(gif);
            ASSERT_TRUE(decoder) << c.name;
            const FoxPoster poster = p.poster.view();
            RgbaImage canvas;
            for (std::size_t f = 0; f < expected.size(); ++f) {
                auto delay = decoder.value()->next_onto(canvas, &poster);
                ASSERT_TRUE(delay && *delay) << c.name << ", " << p.name << ", frame " << f;
                EXPECT_EQ(delay->value().numerator, expected[f].delay_numerator) << c.name << ", frame " << f;
                if (f == 0) {
                    EXPECT_EQ(differing_pixels(canvas, p.first), 0) << c.name << ", " << p.name;
                    // Later frames compose onto the picture shown; only the
                    // true first picture leads to the same ones.
                    if (&p != &posters[0] && &p != &posters[2]) break;
                } else {
                    EXPECT_EQ(differing_pixels(canvas, expected[f].image), 0)
                        << c.name << ", " << p.name << ", frame " << f;
                }
            }
        }
    }
}

// The posters built with the program are the bundled foxes' first pictures.
TEST(FoxPictures, BuiltInPostersAreTheFoxesFirstPictures) {
    const struct {
        const char* name;
        std::span<const unsigned char> gif;
        FoxPoster poster;
    } cases[] = {
        {"large", embedded_large_fox(), embedded_large_fox_poster()},
        {"small", embedded_small_fox(), embedded_small_fox_poster()},
    };
    for (const auto& c : cases) {
        auto decoded = load_fox_animation(c.gif);
        auto from_poster = load_fox_animation(c.gif);
        ASSERT_TRUE(decoded && from_poster) << c.name;
        auto first = decoded.value()->next();
        ASSERT_TRUE(first && *first) << c.name;
        RgbaImage canvas;
        auto delay = from_poster.value()->next_onto(canvas, &c.poster);
        ASSERT_TRUE(delay && *delay) << c.name;
        ASSERT_EQ(c.poster.width, first->value().image.width) << c.name;
        ASSERT_EQ(c.poster.height, first->value().image.height) << c.name;
        EXPECT_EQ(differing_pixels(canvas, first->value().image), 0) << c.name;
        EXPECT_EQ(delay->value().numerator, first->value().delay_numerator) << c.name;
        // And the second frame follows from it as from the decoded one.
        auto second = decoded.value()->next();
        ASSERT_TRUE(second && *second && from_poster.value()->next_onto(canvas, &c.poster)) << c.name;
        EXPECT_EQ(differing_pixels(canvas, second->value().image), 0) << c.name;
    }
}

class FoxTiming : public ::testing::Test {
protected:
    TextureLog textures_;
    Repainter repaint_;
    Time t0_{};
};

TEST_F(FoxTiming, DelaysAreAtLeast25msAndTheRhythmHoldsWithoutCatchingUp) {
    auto gif = make_gif(4, 4, {1, 10, 3});  // 10 ms, 100 ms, 30 ms
    auto made = make_fox_animation_from(gif, false, "test fox", t0_);
    ASSERT_TRUE(made);
    FoxAnimation& fox = made.value();
    ASSERT_TRUE(paint_fox_animation(fox, t0_, repaint_));
    EXPECT_EQ(textures_.created, 1);
    EXPECT_EQ(fox.next_frame_at, t0_ + 25ms) << "10 ms shown for 25 ms";
    EXPECT_EQ(repaint_.due_at(), t0_ + 25ms) << "a repaint when the next frame is due";

    // Before it is due nothing is decoded.
    paint_fox_animation(fox, t0_ + 20ms, repaint_);
    EXPECT_EQ(textures_.replaced, 0);
    // Drawn 5 ms late: the next frame is still due 100 ms after the planned instant.
    paint_fox_animation(fox, t0_ + 30ms, repaint_);
    EXPECT_EQ(textures_.replaced, 1);
    EXPECT_EQ(fox.next_frame_at, t0_ + 125ms);
    // Hidden for a minute: one frame, scheduled from now, no fast-forwarding.
    paint_fox_animation(fox, t0_ + 60s, repaint_);
    EXPECT_EQ(textures_.replaced, 2);
    EXPECT_EQ(fox.next_frame_at, t0_ + 60s + 1ms);
    // After the last frame the first follows.
    paint_fox_animation(fox, t0_ + 61s, repaint_);
    EXPECT_EQ(textures_.replaced, 3);
    EXPECT_EQ(textures_.last.rgba[0], 0) << "first frame's colour again";
    EXPECT_EQ(textures_.created, 1) << "one texture whose image is replaced";
}

// Plays `count` frames 100 ms apart from `from` on; the pictures shown.
std::vector<RgbaImage> play(FoxAnimation& fox, const TextureLog& textures, const Repainter& repaint, Time from,
                            int count) {
    std::vector<RgbaImage> shown;
    for (int i = 0; i < count; ++i) {
        paint_fox_animation(fox, from + i * 100ms, repaint);
        shown.push_back(textures.last);
    }
    return shown;
}

TEST_F(FoxTiming, LaterLoopsShowTheKeptPicturesAndDecodeNothing) {
    const struct {
        const char* name;
        int width, height;
        bool cut_out;
    } cases[] = {{"whole picture", 8, 6, false}, {"cut out", 160, 240, true}};
    for (const auto& c : cases) {
        auto gif = make_gif(c.width, c.height, {10, 10, 10});
        auto made = make_fox_animation_from(gif, c.cut_out, "test fox", t0_);
        ASSERT_TRUE(made) << c.name;
        FoxAnimation& fox = made.value();
        const auto first = play(fox, textures_, repaint_, t0_, 3);
        // The frames' bytes go bad: a player decoding them again shows nothing new.
        std::fill(gif.begin() + 6 + 7 + 4 * 3, gif.end() - 1, 0);  // all but the trailer
        const int replaced = textures_.replaced;
        const auto second = play(fox, textures_, repaint_, t0_ + 1s, 6);
        EXPECT_EQ(textures_.replaced, replaced + 6) << c.name;
        for (std::size_t i = 0; i < second.size(); ++i) {
            EXPECT_EQ(second[i].width, first[i % 3].width) << c.name << ", frame " << i;
            EXPECT_EQ(second[i].rgba, first[i % 3].rgba) << c.name << ", frame " << i;
        }
        EXPECT_NE(first[0].rgba, first[1].rgba) << c.name << ": the frames differ";
    }
}

TEST_F(FoxTiming, PicturesOfOver256ColoursAreDecodedAgainEachLoop) {
    auto gif = make_many_colour_gif(3);
    auto made = make_fox_animation_from(gif, false, "test fox", t0_);
    ASSERT_TRUE(made);
    FoxAnimation& fox = made.value();
    const auto first = play(fox, textures_, repaint_, t0_, 3);
    const auto second = play(fox, textures_, repaint_, t0_ + 1s, 3);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(second[i].rgba, first[i].rgba) << "frame " << i;
    EXPECT_EQ(first[2].rgba[0], 80) << "the third frame's own colours";
    EXPECT_TRUE(fox.cache.frames.empty()) << "nothing kept of a picture the cache cannot hold";
}

TEST_F(FoxTiming, OnlyFoxesTheWindowDrewMoveOnBetweenFrames) {
    auto gif = make_gif(4, 4, {10, 10});
    auto drawn = make_fox_animation_from(gif, false, "drawn fox", t0_);
    auto hidden = make_fox_animation_from(gif, false, "hidden fox", t0_);
    ASSERT_TRUE(drawn && hidden);
    paint_fox_animation(drawn.value(), t0_, repaint_);
    paint_fox_animation(hidden.value(), t0_, repaint_);
    ASSERT_TRUE(repaint_.take_animation_due(t0_ + 100ms));
    const std::vector<void*> shown = {*drawn.value().texture};

    EXPECT_TRUE(advance_shown_foxes({&drawn.value(), &hidden.value()}, t0_ + 50ms, shown, repaint_).empty())
        << "not due yet";
    ASSERT_TRUE(repaint_.take_animation_due(t0_ + 100ms));
    EXPECT_EQ(advance_shown_foxes({&drawn.value(), &hidden.value()}, t0_ + 100ms, shown, repaint_), shown);
    EXPECT_EQ(textures_.replaced, 1) << "the fox not drawn stays as it was";
    EXPECT_EQ(repaint_.animation_due_at(), t0_ + 200ms) << "the drawn fox asks for its next picture";
    EXPECT_FALSE(repaint_.frame_due_at()) << "and for no whole frame";

    // Undrawn for a while: its pictures go, and it plays again from the first when drawn.
    ASSERT_FALSE(hidden.value().cache.frames.empty());
    advance_shown_foxes({&drawn.value(), &hidden.value()}, t0_ + 1s, shown, repaint_);
    EXPECT_FALSE(hidden.value().cache.frames.empty()) << "not yet";
    advance_shown_foxes({&drawn.value(), &hidden.value()}, t0_ + 3s, shown, repaint_);
    EXPECT_TRUE(hidden.value().cache.frames.empty());
    EXPECT_TRUE(hidden.value().picture.rgba.empty());
    EXPECT_FALSE(drawn.value().cache.frames.empty()) << "the drawn one keeps them";
    paint_fox_animation(hidden.value(), t0_ + 4s, repaint_);
    EXPECT_EQ(textures_.last.rgba[0], 0) << "the first frame's colour";
}

// The player shows the same pictures, whole or cut out, in the first loop
// (decoded) and in the next (kept).
TEST_F(FoxTiming, PlayedPicturesAreThoseComposedPixelByPixel) {
    for (const auto& c : kPlacedGifCases)
        for (bool cut_out : {false, true}) {
            const auto gif = make_placed_gif(c.width, c.height, c.frames);
            const auto expected = composed_by_hand(gif);
            ASSERT_EQ(expected.size(), c.frames.size()) << c.name;
            auto made = make_fox_animation_from(gif, cut_out, "test fox", t0_);
            ASSERT_TRUE(made) << c.name;
            FoxAnimation& fox = made.value();
            const int count = static_cast<int>(expected.size());
            for (int i = 0; i < 2 * count; ++i) {
                paint_fox_animation(fox, t0_ + i * 200ms, repaint_);
                const RgbaImage& frame = expected[static_cast<std::size_t>(i % count)].image;
                const RgbaImage want = cut_out ? cut_out_fox(frame) : frame;
                EXPECT_EQ(differing_pixels(fox.picture, want), 0)
                    << c.name << (cut_out ? ", cut out" : "") << ", picture " << i;
            }
            EXPECT_TRUE(fox.cache.complete) << c.name;
        }
}

// A first picture painted from a poster is kept as the poster's own
// indices, not as a copy, and every later loop shows what the first did:
// with the poster of the real first picture, and with one marked in a
// pixel (the frames after it compose onto the mark).
TEST_F(FoxTiming, APostersPictureIsKeptAsThePosterItselfForLaterLoops) {
    for (const auto& c : kPlacedGifCases) {
        const auto gif = make_placed_gif(c.width, c.height, c.frames);
        const auto expected = composed_by_hand(gif);
        const int count = static_cast<int>(expected.size());
        RgbaImage marked = expected[0].image;
        marked.rgba[0] ^= 0x5a;
        marked.rgba[3] = 255;
        const RgbaImage* const firsts[] = {&expected[0].image, &marked};
        for (const RgbaImage* first : firsts) {
            const std::string name = std::string(c.name) + (first == &marked ? ", marked" : "");
            const PackedPoster poster = pack_poster(*first);
            auto made = make_fox_animation_from(gif, false, "test fox", t0_);
            ASSERT_TRUE(made) << name;
            FoxAnimation& fox = made.value();
            fox.poster = poster.view();
            std::vector<RgbaImage> shown;
            for (int i = 0; i < 2 * count; ++i) {
                paint_fox_animation(fox, t0_ + i * 200ms, repaint_);
                shown.push_back(fox.picture);
                if (i == 0) {
                    ASSERT_EQ(fox.cache.frames.size(), 1u) << name;
                    EXPECT_EQ(fox.cache.frames[0].data(), poster.indices.data()) << name << ": copied";
                }
            }
            EXPECT_TRUE(fox.cache.complete) << name;
            EXPECT_EQ(differing_pixels(shown[0], *first), 0) << name;
            for (int i = 0; i < count; ++i) {
                if (first == &expected[0].image) {
                    EXPECT_EQ(differing_pixels(shown[static_cast<std::size_t>(i)],
                                               expected[static_cast<std::size_t>(i)].image),
                              0)
                        << name << ", picture " << i;
                }
                EXPECT_EQ(differing_pixels(shown[static_cast<std::size_t>(count + i)], shown[static_cast<std::size_t>(i)]),
                          0)
                    << name << ", picture " << i << " of the second loop";
            }
        }
    }
}

// A picture whose sides are not powers of two lies in the corner of a
// texture whose sides are (what lies beyond it: FoxTexture, on the test
// display).
TEST(FoxPictures, TexturesOfPicturesHavePowerOfTwoSides) {
    const struct {
        int width, height, texture_width, texture_height;
    } cases[] = {{162, 312, 256, 512}, {140, 140, 256, 256}, {5, 3, 8, 4}, {1, 1, 1, 1},
                 {4, 3, 4, 4},         {3, 4, 4, 4},         {17, 1, 32, 1}, {512, 512, 512, 512}};
    for (const auto& c : cases)
        EXPECT_EQ(fox_texture_size(RgbaImage{c.width, c.height, {}}), (TextureSize{c.texture_width, c.texture_height}))
            << c.width << " x " << c.height;
    EXPECT_EQ(fox_texture_size(RgbaImage{}), (TextureSize{0, 0}));
    EXPECT_EQ(power_of_two_at_least(0), 1);
    EXPECT_EQ(power_of_two_at_least(512), 512);
    EXPECT_EQ(power_of_two_at_least(513), 1024);
}

// The player hands its texture a picture of power-of-two sides, and places
// the picture's corners where the picture lies in it.
TEST_F(FoxTiming, TexturesHavePowerOfTwoSidesAndPointsCoverJustThePicture) {
    const struct {
        int width, height;
        bool cut_out;
        int texture_width, texture_height;
    } cases[] = {{8, 6, false, 8, 8}, {16, 8, false, 16, 8}, {160, 240, true, 256, 256}, {20, 3, false, 32, 4}};
    for (const auto& c : cases) {
        auto gif = make_gif(c.width, c.height, {10, 10});
        auto made = make_fox_animation_from(gif, c.cut_out, "test fox", t0_);
        ASSERT_TRUE(made);
        FoxAnimation& fox = made.value();
        EXPECT_EQ(fox_texture_point(fox, 0.5f, 1), (TexturePoint{0.5f, 1})) << "before a texture is made";
        for (Time at : {t0_, t0_ + 100ms}) {  // made, then replaced
            paint_fox_animation(fox, at, repaint_);
            EXPECT_EQ(textures_.last.width, c.texture_width) << c.width << " x " << c.height;
            EXPECT_EQ(textures_.last.height, c.texture_height) << c.width << " x " << c.height;
        }
        const float right = static_cast<float>(fox.picture.width) / static_cast<float>(c.texture_width);
        const float bottom = static_cast<float>(fox.picture.height) / static_cast<float>(c.texture_height);
        EXPECT_EQ(fox_texture_point(fox, 1, 1), (TexturePoint{right, bottom})) << c.width << " x " << c.height;
        EXPECT_EQ(fox_texture_point(fox, 0, 0), (TexturePoint{0, 0}));
        EXPECT_EQ(fox_texture_point(fox, 0.5f, 0.25f), (TexturePoint{0.5f * right, 0.25f * bottom}));
        // The picture in the corner, its own bytes.
        for (int y = 0; y < fox.picture.height; ++y)
            ASSERT_EQ(std::memcmp(&textures_.last.rgba[static_cast<std::size_t>(y * c.texture_width) * 4],
                                  &fox.picture.rgba[static_cast<std::size_t>(y * fox.picture.width) * 4],
                                  static_cast<std::size_t>(fox.picture.width) * 4),
                      0)
                << c.width << " x " << c.height << ", row " << y;
    }
}

TEST(FoxPane, PaneAndPictureFollowTheArea) {
    const struct {
        PaneRect area;
        PaneRect pane, picture;
    } cases[] = {
        {{0, 0, 480, 320}, {0, 0, 188, 320}, {0, 132, 188, 320}},
        {{0, 0, 1600, 900}, {0, 0, 900, 900}, {0, 0, 900, 900}},
        {{10, 20, 300, 220}, {10, 20, 10, 220}, {10, 220, 10, 220}},
    };
    for (const auto& c : cases) {
        FoxPaneLayout layout = fox_pane_layout(c.area);
        EXPECT_EQ(layout.pane, c.pane);
        EXPECT_EQ(layout.picture, c.picture);
    }
}

// A picture drawn shrunk is sampled as the glyph atlas is (linearly, the
// filter GL shrinks it with anyway); drawn at its own size or larger, at the
// nearest texel, as the window grows or its pixels per point change.
TEST(FoxPane, ThePictureSamplesLinearlyOnlyWhereItIsShrunk) {
    TextureLog textures;
    ImGuiContext* gui = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.BackendFlags |= ImGuiBackendFlags_RendererHasTextures;
    io.DisplaySize = ImVec2(2000, 1200);
    io.DeltaTime = 1.0f / 60.0f;
    FoxAnimation fox = make_fox_animation(FoxPicture::Large, false, "large fox", Time{});
    const struct {
        PaneRect area;  // the large fox's picture is the area's height here, 512 x 512 texels
        float scale;    // window pixels per point
        bool nearest;
    } frames[] = {
        {{0, 0, 1600, 509}, 1, false},  // the sign-in window's 509 pixels
        {{0, 0, 1600, 900}, 1, true},   // enlarged
        {{0, 0, 1600, 300}, 1, false},
        {{0, 0, 1600, 512}, 1, true},  // its own size
        {{0, 0, 1600, 300}, 2, true},  // 600 pixels
        {{0, 0, 1600, 200}, 2, false},
    };
    for (const auto& f : frames) {
        io.DisplayFramebufferScale = ImVec2(f.scale, f.scale);
        ImGui::NewFrame();
        ImGui::Begin("fox");
        const PaneRect pane = fox_pane(fox, f.area, Time{}, Repainter());
        ImGui::End();
        ImGui::Render();
        test::serve_texture_requests();
        EXPECT_EQ(pane.bottom - pane.top, f.area.bottom - f.area.top);
        EXPECT_EQ(textures.magnify_nearest, f.nearest) << f.area.bottom << " points at " << f.scale;
    }
    EXPECT_EQ(textures.created, 1);
    ImGui::DestroyContext(gui);
}

}  // namespace
}  // namespace quorin
