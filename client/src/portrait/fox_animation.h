// The fox pictures built into the program and the player of its animated
// ones: frames are decoded one at a time as they fall due, each replacing the
// image of the same texture.
#pragma once

#include "platform/repaint.h"

#include <quorin/result.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quorin {

// The embedded pictures.
std::span<const unsigned char> embedded_fox_icon();   // PNG, 128 x 128 RGBA
std::span<const unsigned char> embedded_small_fox();  // GIF, 162 x 312
std::span<const unsigned char> embedded_large_fox();  // GIF, 512 x 512

enum class FoxPicture {
    Large,  // 512 x 512: beside the login form and on the update screens
    Small,  // 162 x 312: the moving fox and the installer fox
};

// One picture in RGBA, not premultiplied, rows top to bottom.
struct RgbaImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;
};

// A GIF's first picture, decoded while the program was built: each pixel is
// an index into a table of RGBA colours, four bytes each; entry 0 is what a
// cleared canvas holds.
struct FoxPoster {
    int width = 0;
    int height = 0;
    std::span<const std::uint8_t> colours;
    std::span<const std::uint8_t> indices;  // width x height, rows top to bottom
};
FoxPoster embedded_small_fox_poster();
FoxPoster embedded_large_fox_poster();

// One frame composed onto the whole picture, with its delay as a fraction
// of milliseconds.
struct FoxFrame {
    RgbaImage image;
    std::uint32_t delay_numerator = 0;
    std::uint32_t delay_denominator = 1;
};

// How long a frame is shown, as a fraction of milliseconds.
struct FoxFrameDelay {
    std::uint32_t numerator = 0;
    std::uint32_t denominator = 1;
};

// The decoder's memory limit for one picture's buffers.
inline constexpr std::size_t kFoxDecodeLimit = 50'000'000;

// Yields the frames of one GIF in order; holds only the composed picture,
// unless it composes onto the caller's, and the one before it when a frame
// asks to be restored.
class FoxFrameDecoder {
public:
    ~FoxFrameDecoder();
    FoxFrameDecoder(const FoxFrameDecoder&) = delete;
    FoxFrameDecoder& operator=(const FoxFrameDecoder&) = delete;

    // None when the frames have run out; an error for a frame that cannot
    // be decoded (the decoder is finished then).
    std::optional<Result<FoxFrame>> next();

    // The same without a copy of the picture: each frame is composed onto
    // `canvas`, which must hold what the last call left in it (before the
    // first call, anything: that call makes it the picture's cleared canvas).
    // An error, too, for a canvas not of the picture's size. Use either this
    // or next() on one decoder. `first`, if of the picture's size, is the
    // first frame's picture: that frame's data is passed over, not decoded.
    std::optional<Result<FoxFrameDelay>> next_onto(RgbaImage& canvas, const FoxPoster* first = nullptr);

private:
    friend Result<std::unique_ptr<FoxFrameDecoder>> load_fox_animation(std::span<const unsigned char>,
                                                                       std::size_t);
    FoxFrameDecoder() = default;
    std::optional<Result<FoxFrameDelay>> compose(RgbaImage& canvas, const FoxPoster* built = nullptr);
    struct Gif;
    std::unique_ptr<Gif> gif_;
};

// Opens a decoder over all frames of the GIF; the picture's buffers must fit
// within `limit` bytes.
Result<std::unique_ptr<FoxFrameDecoder>> load_fox_animation(std::span<const unsigned char> gif,
                                                            std::size_t limit = kFoxDecodeLimit);

// The size of a texture's storage.
struct TextureSize {
    int width = 0, height = 0;
    bool operator==(const TextureSize&) const = default;
};

// How the textures of the GUI are made: the window sets the GL one; tests a
// recording one. A handle is the toolkit's texture id. A texture's storage
// is `storage` (a side smaller than the picture's is the picture's own): the
// picture lies in its top-left corner, each row's last pixel is repeated to
// its right edge and the last row, so extended, down to its bottom, so a
// linear filter at the picture's edge reads what clamping to the edge would,
// and an opaque picture stays opaque. An empty picture makes an empty
// texture.
struct TextureOps {
    std::function<void*(const std::string& name, const RgbaImage& image, TextureSize storage, bool nearest_min,
                        bool nearest_mag)>
        create;
    std::function<void(void* texture, const RgbaImage& image, TextureSize storage)> replace;
    // How an enlarged picture is sampled: at the nearest texel, or linearly.
    std::function<void(void* texture, bool nearest_mag)> set_magnify;
};
TextureOps& texture_ops();

// The pictures of one loop, kept once decoded so that later loops decode
// nothing. Each pixel is an index into one table of colours (the foxes use
// about a hundred): a 512 x 512 frame costs 256 KB instead of 1 MB. A
// first picture painted from a poster is the poster's own indices, with the
// poster's table leading this one.
struct FoxFrameCache {
    int width = 0;
    int height = 0;
    std::vector<std::uint32_t> colours;  // RGBA bytes as they lie in memory
    std::vector<std::span<const std::uint8_t>> frames;  // width x height indices each
    std::vector<std::unique_ptr<std::uint8_t[]>> decoded;  // the indices of the frames not from a poster
    std::vector<std::chrono::milliseconds> delays;
    bool complete = false;  // the whole loop is held; the decoder is gone
    bool given_up = false;  // over 256 colours or the size limit: decode every loop
};

// The most a cache may hold before the player decodes every loop instead.
inline constexpr std::size_t kFoxCacheLimit = 16'000'000;

struct FoxAnimation {
    std::optional<void*> texture;  // none until the first frame is decoded
    std::chrono::steady_clock::time_point next_frame_at{};
    std::span<const unsigned char> data;  // the embedded GIF, kept to loop
    std::string texture_name;
    std::unique_ptr<FoxFrameDecoder> frames;
    bool cut_out = false;  // cut to the fox's square with a transparent background
    FoxPoster poster;      // the first picture, where it is built in
    FoxFrameCache cache;
    std::size_t next_cached = 0;  // the cached picture shown next
    // The picture handed to the texture, reused. While frames are decoded,
    // a whole picture is also the canvas they are composed onto; a cut-out
    // one is cut from `canvas`.
    RgbaImage picture;
    RgbaImage canvas;
    int texture_width = 0, texture_height = 0;  // of the picture the texture holds
    int storage_width = 0, storage_height = 0;  // of the texture: powers of two, the picture in its corner
    float drawn_width = 0, drawn_height = 0;    // window pixels of the whole picture, as last fitted
    bool magnify_nearest = true;                // how the texture samples where enlarged
};

inline constexpr const char* kMovingFoxTexture = "Quorin · moving fox";
inline constexpr const char* kInstallerFoxTexture = "Quorin · installer fox";
inline constexpr const char* kLargeFoxTexture = "Quorin · large fox";
inline constexpr const char* kFoxIconTexture = "Quorin fox";

// The smallest power of two not below `size`; 1 for sizes below 1.
int power_of_two_at_least(int size);

// The storage of a fox picture's texture: its sides rounded up to powers of
// two, as a software GL builds its shaders once for textures of such sizes
// and once more for any other; none for an empty picture.
TextureSize fox_texture_size(const RgbaImage& picture);

// Where a point of the fox's picture, in shares of its width and height,
// lies in its texture, which may be larger than the picture.
struct TexturePoint {
    float u = 0, v = 0;
    bool operator==(const TexturePoint&) const = default;
};
TexturePoint fox_texture_point(const FoxAnimation& animation, float x, float y);

// A player for one picture, its clock starting at `now`. A picture that
// cannot be opened stops the program with "bundled Quorin animation".
FoxAnimation make_fox_animation(FoxPicture picture, bool cut_out, std::string texture_name,
                                std::chrono::steady_clock::time_point now);
// The same over any GIF bytes; an error when they cannot be opened.
Result<FoxAnimation> make_fox_animation_from(std::span<const unsigned char> gif, bool cut_out,
                                             std::string texture_name,
                                             std::chrono::steady_clock::time_point now);

// The moving fox's square: cut from (12, 85), 140 x 140 at most, with the
// background #211a30 made transparent.
RgbaImage cut_out_fox(const RgbaImage& frame);

// Puts the frame that is due, if any, into the texture and asks for an
// animation repaint when the next one is. True when the picture changed.
bool advance_fox_animation(FoxAnimation& animation, std::chrono::steady_clock::time_point now,
                           const Repainter& repaint);

// Fits the texture's sampling to a fox drawn `width` x `height` window
// pixels from the share `part_x` x `part_y` of its picture (from now on, and
// for the texture made next): enlarged or at its own size, at the nearest
// texel; shrunk in both directions, linearly, as the glyph atlas. GL shrinks
// it with its linear minifying filter either way, so the pixels are the
// same, but a software GL builds one shader fewer for the frame when the
// sampling matches the atlas's. Call before the picture
// is painted: a texture made with the sampling it is drawn with costs less
// than one changed before its first draw.
void fit_fox_sampling(FoxAnimation& animation, float width, float height, float part_x = 1, float part_y = 1);

// Drops the decoded pictures (the texture keeps showing the last one).
void forget_fox_pictures(FoxAnimation& animation);

// How long a fox may go undrawn before its pictures are dropped.
inline constexpr std::chrono::seconds kFoxForgetAfter{2};

// Advances those of `foxes` whose textures are among `shown` (those the
// window drew last); the textures whose picture changed. Forgets the
// pictures of the others once undrawn for kFoxForgetAfter.
std::vector<void*> advance_shown_foxes(std::initializer_list<FoxAnimation*> foxes,
                                       std::chrono::steady_clock::time_point now, const std::vector<void*>& shown,
                                       const Repainter& repaint);

// Advances the animation as above; the texture showing the current frame;
// none only before the first frame could be decoded.
std::optional<void*> paint_fox_animation(FoxAnimation& animation, std::chrono::steady_clock::time_point now,
                                         const Repainter& repaint);

// The fox icon as a texture "Quorin fox", decoded once per GUI context.
void* fox_icon_texture();

}  // namespace quorin
