// Draws the program's fox and writes its three pictures:
//   fox-icon.png        128 x 128 RGBA, the head on a transparent background
//   fox-small.gif       162 x 312 animation, the fox in the square at (12, 85)
//                       of side 140 on #211a30
//   fox-large.gif       512 x 512 animation on the login panel's colour
// Usage: quorin-fox-pictures OUTPUT_FOLDER
// The pictures are the same bytes on every run: no clock, no randomness.
#include <gif_lib.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr double kPi = 3.14159265358979323846;

struct Rgb {
    std::uint8_t r, g, b;
    bool operator==(const Rgb&) const = default;
};

constexpr Rgb kOrange{0xe8, 0x74, 0x2a};
constexpr Rgb kDeepOrange{0xc2, 0x55, 0x1c};
constexpr Rgb kCream{0xf6, 0xee, 0xe2};
constexpr Rgb kInk{0x1e, 0x14, 0x20};
constexpr Rgb kInnerEar{0x5a, 0x2e, 0x1c};
constexpr Rgb kPaw{0x3a, 0x24, 0x18};
constexpr Rgb kShine{0xff, 0xff, 0xff};
constexpr Rgb kSmallBackground{0x21, 0x1a, 0x30};  // made transparent by the player
constexpr Rgb kLargeBackground{0x16, 0x11, 0x27};  // the login panel's fill
constexpr Rgb kGround{0x2a, 0x22, 0x3d};

struct Vec {
    double x, y;
};

// Signed distance to an ellipse (approximation good near the edge), rotated by `angle`.
double ellipse(Vec p, Vec c, Vec r, double angle = 0) {
    double dx = p.x - c.x, dy = p.y - c.y;
    double ca = std::cos(angle), sa = std::sin(angle);
    double x = dx * ca + dy * sa, y = -dx * sa + dy * ca;
    double k0 = std::hypot(x / r.x, y / r.y);
    double k1 = std::hypot(x / (r.x * r.x), y / (r.y * r.y));
    if (k1 == 0) return -std::min(r.x, r.y);
    return k0 * (k0 - 1.0) / k1;
}

double dot(Vec a, Vec b) { return a.x * b.x + a.y * b.y; }
Vec sub(Vec a, Vec b) { return {a.x - b.x, a.y - b.y}; }

// Signed distance to a triangle.
double triangle(Vec p, Vec a, Vec b, Vec c) {
    Vec e0 = sub(b, a), e1 = sub(c, b), e2 = sub(a, c);
    Vec v0 = sub(p, a), v1 = sub(p, b), v2 = sub(p, c);
    auto seg = [](Vec v, Vec e) {
        double t = std::clamp(dot(v, e) / dot(e, e), 0.0, 1.0);
        Vec d{v.x - e.x * t, v.y - e.y * t};
        return dot(d, d);
    };
    double d = std::min({seg(v0, e0), seg(v1, e1), seg(v2, e2)});
    double s = e0.x * e2.y - e0.y * e2.x;
    double s0 = s * (v0.x * e0.y - v0.y * e0.x);
    double s1 = s * (v1.x * e1.y - v1.y * e1.x);
    double s2 = s * (v2.x * e2.y - v2.y * e2.x);
    bool inside = s0 >= 0 && s1 >= 0 && s2 >= 0;
    return inside ? -std::sqrt(d) : std::sqrt(d);
}

// One pixel being painted: premultiplied colour and coverage.
struct Pixel {
    double r = 0, g = 0, b = 0, a = 0;
    void over(Rgb c, double alpha) {
        r = r * (1 - alpha) + c.r * alpha;
        g = g * (1 - alpha) + c.g * alpha;
        b = b * (1 - alpha) + c.b * alpha;
        a = a * (1 - alpha) + alpha;
    }
};

// The pose of one frame: t runs from 0 to 1 over the loop.
struct Pose {
    double breath;   // -1..1
    double tail;     // tail angle in radians
    bool blink;
    double ear;      // ear tip shift
};

Pose pose_at(int frame, int frames) {
    double t = static_cast<double>(frame) / frames;
    Pose pose;
    pose.breath = std::sin(2 * kPi * t);
    pose.tail = -0.45 + 0.16 * std::sin(2 * kPi * t + 0.8);
    pose.blink = frame == frames * 7 / 10 || frame == frames * 7 / 10 + 1;
    pose.ear = frame >= frames / 4 && frame < frames / 4 + 2 ? 0.012 : 0.0;
    return pose;
}

// Paints the fox at unit coordinates `p` (the fox fills the unit square,
// y down); `px` is the size of a pixel in those units.
void paint_fox(Pixel& out, Vec p, double px, const Pose& pose, bool ground) {
    auto cover = [px](double d) { return std::clamp(0.5 - d / px, 0.0, 1.0); };
    auto fill = [&](double d, Rgb c) {
        double a = cover(d);
        if (a > 0) out.over(c, a);
    };
    const double lift = 0.006 * pose.breath;  // the head rises as the fox breathes in

    if (ground) fill(ellipse(p, {0.52, 0.955}, {0.34, 0.035}), kGround);

    // Tail, its white tip the part of a second ellipse inside it.
    Vec tail_c{0.72, 0.83};
    Vec tail_r{0.24, 0.085};
    double tail_d = ellipse(p, tail_c, tail_r, pose.tail);
    fill(tail_d, kOrange);
    Vec tip{tail_c.x + std::cos(pose.tail) * 0.2, tail_c.y + std::sin(pose.tail) * 0.2};
    fill(std::max(tail_d, ellipse(p, tip, {0.08, 0.09})), kCream);

    // Body and chest.
    Vec body_r{0.18, 0.22 * (1 + 0.015 * pose.breath)};
    Vec body_c{0.5, 0.935 - body_r.y};
    double body_d = ellipse(p, body_c, body_r);
    fill(body_d, kOrange);
    fill(std::max(body_d, ellipse(p, {0.56, body_c.y + 0.02}, {0.1, 0.2})), kDeepOrange);
    fill(std::max(body_d, ellipse(p, {0.5, body_c.y - 0.02}, {0.09, 0.17})), kCream);
    fill(ellipse(p, {0.44, 0.925}, {0.05, 0.028}), kPaw);
    fill(ellipse(p, {0.56, 0.925}, {0.05, 0.028}), kPaw);

    // Ears.
    double hy = 0.40 - lift;
    for (int side : {-1, 1}) {
        double s = side;
        Vec a{0.5 + s * 0.17, hy - 0.05}, b{0.5 + s * (0.15 + pose.ear), hy - 0.28}, c{0.5 + s * 0.04, hy - 0.12};
        fill(triangle(p, a, b, c), kOrange);
        Vec ia{0.5 + s * 0.145, hy - 0.07}, ib{0.5 + s * (0.148 + pose.ear), hy - 0.22}, ic{0.5 + s * 0.075, hy - 0.12};
        fill(triangle(p, ia, ib, ic), kInnerEar);
    }

    // Head, cheeks, snout, nose.
    double head_d = ellipse(p, {0.5, hy}, {0.21, 0.16});
    fill(head_d, kOrange);
    fill(std::max(head_d, ellipse(p, {0.41, hy + 0.085}, {0.12, 0.07}, 0.35)), kCream);
    fill(std::max(head_d, ellipse(p, {0.59, hy + 0.085}, {0.12, 0.07}, -0.35)), kCream);
    fill(ellipse(p, {0.5, hy + 0.095}, {0.055, 0.045}), kCream);
    fill(ellipse(p, {0.5, hy + 0.078}, {0.024, 0.017}), kInk);

    // Eyes: closed to a line while blinking.
    for (int side : {-1, 1}) {
        Vec eye{0.5 + side * 0.075, hy - 0.005};
        if (pose.blink) {
            fill(ellipse(p, eye, {0.024, 0.006}), kInk);
        } else {
            fill(ellipse(p, eye, {0.02, 0.03}), kInk);
            fill(ellipse(p, {eye.x + 0.007, eye.y - 0.011}, {0.0065, 0.0065}), kShine);
        }
    }
}

// Fixed palette: the picture's colours and three blends between each pair,
// so anti-aliased edges survive the 256-colour limit.
std::vector<Rgb> palette_of(const std::vector<Rgb>& base) {
    std::vector<Rgb> colours = base;
    for (std::size_t i = 0; i < base.size(); ++i)
        for (std::size_t j = i + 1; j < base.size(); ++j)
            for (int k = 1; k <= 3; ++k) {
                auto mix = [&](std::uint8_t a, std::uint8_t b) {
                    return static_cast<std::uint8_t>(std::lround((a * (4 - k) + b * k) / 4.0));
                };
                Rgb c{mix(base[i].r, base[j].r), mix(base[i].g, base[j].g), mix(base[i].b, base[j].b)};
                if (std::find(colours.begin(), colours.end(), c) == colours.end()) colours.push_back(c);
            }
    return colours;
}

std::uint8_t nearest(const std::vector<Rgb>& palette, double r, double g, double b) {
    std::size_t best = 0;
    double best_d = 1e18;
    for (std::size_t i = 0; i < palette.size(); ++i) {
        double dr = palette[i].r - r, dg = palette[i].g - g, db = palette[i].b - b;
        double d = dr * dr + dg * dg + db * db;
        if (d < best_d) best_d = d, best = i;
    }
    return static_cast<std::uint8_t>(best);
}

// Writes an endlessly looping animation of `frames` frames.
bool write_gif(const std::string& path, int width, int height, int frames, int delay_cs,
               Rgb background, int fox_x, int fox_y, int fox_side, bool ground) {
    std::vector<Rgb> palette =
        palette_of({background, kGround, kOrange, kDeepOrange, kCream, kInk, kInnerEar, kPaw, kShine});
    if (palette.size() > 256) return false;
    int error = 0;
    GifFileType* gif = EGifOpenFileName(path.c_str(), false, &error);
    if (!gif) return false;
    EGifSetGifVersion(gif, true);
    ColorMapObject* map = GifMakeMapObject(256, nullptr);
    for (int i = 0; i < 256; ++i) {
        Rgb c = i < static_cast<int>(palette.size()) ? palette[static_cast<std::size_t>(i)] : Rgb{0, 0, 0};
        map->Colors[i] = GifColorType{c.r, c.g, c.b};
    }
    bool ok = EGifPutScreenDesc(gif, width, height, 8, 0, map) == GIF_OK;
    unsigned char loop_name[] = "NETSCAPE2.0";
    unsigned char loop_count[] = {1, 0, 0};
    ok = ok && EGifPutExtensionLeader(gif, APPLICATION_EXT_FUNC_CODE) == GIF_OK &&
         EGifPutExtensionBlock(gif, 11, loop_name) == GIF_OK &&
         EGifPutExtensionBlock(gif, 3, loop_count) == GIF_OK && EGifPutExtensionTrailer(gif) == GIF_OK;
    std::vector<GifPixelType> line(static_cast<std::size_t>(width));
    for (int f = 0; ok && f < frames; ++f) {
        Pose pose = pose_at(f, frames);
        GraphicsControlBlock gcb{};
        gcb.DisposalMode = DISPOSE_DO_NOT;
        gcb.DelayTime = delay_cs;
        gcb.TransparentColor = NO_TRANSPARENT_COLOR;
        GifByteType ext[4];
        EGifGCBToExtension(&gcb, ext);
        ok = EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, ext) == GIF_OK &&
             EGifPutImageDesc(gif, 0, 0, width, height, false, nullptr) == GIF_OK;
        for (int y = 0; ok && y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                Pixel px;
                px.over(background, 1.0);
                Vec p{(x + 0.5 - fox_x) / fox_side, (y + 0.5 - fox_y) / fox_side};
                if (p.x > -0.05 && p.x < 1.05 && p.y > -0.05 && p.y < 1.05)
                    paint_fox(px, p, 1.0 / fox_side, pose, ground);
                line[static_cast<std::size_t>(x)] = nearest(palette, px.r, px.g, px.b);
            }
            ok = EGifPutLine(gif, line.data(), width) == GIF_OK;
        }
    }
    GifFreeMapObject(map);
    if (EGifCloseFile(gif, &error) != GIF_OK) ok = false;
    return ok;
}

// The icon: the head zoomed in, on a transparent background.
bool write_icon(const std::string& path) {
    const int side = 128;
    std::vector<std::uint8_t> rgba(side * side * 4);
    Pose pose = pose_at(0, 20);
    // The head and ears span about x 0.26..0.74, y 0.10..0.58 of the fox.
    const double x0 = 0.24, y0 = 0.095, span = 0.52;
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
            Pixel px;
            Vec p{x0 + (x + 0.5) / side * span, y0 + (y + 0.5) / side * span};
            // Only the head: the body below the chin stays out of the icon.
            if (p.y < 0.585) paint_fox(px, p, span / side, pose, false);
            std::uint8_t* o = &rgba[static_cast<std::size_t>((y * side + x) * 4)];
            if (px.a <= 0) continue;
            // Stored unpremultiplied.
            o[0] = static_cast<std::uint8_t>(std::lround(std::clamp(px.r / px.a, 0.0, 255.0)));
            o[1] = static_cast<std::uint8_t>(std::lround(std::clamp(px.g / px.a, 0.0, 255.0)));
            o[2] = static_cast<std::uint8_t>(std::lround(std::clamp(px.b / px.a, 0.0, 255.0)));
            o[3] = static_cast<std::uint8_t>(std::lround(px.a * 255.0));
        }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = side;
    image.height = side;
    image.format = PNG_FORMAT_RGBA;
    return png_image_write_to_file(&image, path.c_str(), 0, rgba.data(), 0, nullptr) != 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_FOLDER\n", argv[0]);
        return 2;
    }
    std::string folder = argv[1];
    bool ok = write_icon(folder + "/fox-icon.png") &&
              write_gif(folder + "/fox-small.gif", 162, 312, 20, 8, kSmallBackground, 12, 85, 140, false) &&
              write_gif(folder + "/fox-large.gif", 512, 512, 20, 8, kLargeBackground, 0, 0, 512, true);
    if (!ok) {
        std::fprintf(stderr, "could not write the fox pictures into %s\n", folder.c_str());
        return 1;
    }
    return 0;
}
