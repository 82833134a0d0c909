// The one dark theme of both windows, the fonts drawn at every text size the
// screens use, and the label and avatar helpers every screen draws with.
#pragma once

#include <imgui.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorin {

// A 32-bit colour: red, green, blue and alpha (not premultiplied). A type of
// its own, so a bare 0xRRGGBB can never be taken for one with alpha.
struct Rgba {
    std::uint8_t r = 0, g = 0, b = 0, a = 255;
    constexpr Rgba with_alpha(std::uint8_t alpha) const { return Rgba{r, g, b, alpha}; }
    bool operator==(const Rgba&) const = default;
};

// 0xRRGGBB, opaque.
constexpr Rgba rgb(std::uint32_t rrggbb) {
    return Rgba{static_cast<std::uint8_t>(rrggbb >> 16), static_cast<std::uint8_t>(rrggbb >> 8),
                static_cast<std::uint8_t>(rrggbb), 255};
}
// 0xRRGGBBAA.
constexpr Rgba rgba(std::uint32_t rrggbbaa) {
    return Rgba{static_cast<std::uint8_t>(rrggbbaa >> 24), static_cast<std::uint8_t>(rrggbbaa >> 16),
                static_cast<std::uint8_t>(rrggbbaa >> 8), static_cast<std::uint8_t>(rrggbbaa)};
}

// The toolkit's packed and float forms.
ImU32 to_im_u32(Rgba colour);
ImVec4 to_im_vec4(Rgba colour);

namespace colours {
inline constexpr Rgba kMainText = rgb(0xefecf5);
inline constexpr Rgba kSecondaryText = rgb(0xaba8bc);
inline constexpr Rgba kAccent = rgb(0xbaa8ff);
inline constexpr Rgba kField = rgb(0x222330);
inline constexpr Rgba kPositive = rgb(0x9be0c5);
inline constexpr Rgba kPanel = rgb(0x13141b);
inline constexpr Rgba kWindow = rgb(0x181922);
inline constexpr Rgba kSelection = rgb(0x534279);
inline constexpr Rgba kHovered = rgb(0x373145);
inline constexpr Rgba kInactiveBorder = rgb(0x353444);
inline constexpr Rgba kNonInteractiveBorder = rgb(0x3c3c3c);
inline constexpr Rgba kPressed = rgb(0x373737);
inline constexpr Rgba kPrimaryFill = rgb(0xbaa8ff);
inline constexpr Rgba kPrimaryText = rgb(0x211736);
inline constexpr Rgba kSecondaryFill = rgb(0x222330);
inline constexpr Rgba kSecondaryButtonText = rgb(0xefecf5);
// The caption's fill, also the title bar of every floating window.
inline constexpr Rgba kCaptionFill = rgb(0x3b3247);
// The ground of the sign-in and update screens, all of the window below the caption.
inline constexpr Rgba kScreenGround = rgb(0x161127);
}  // namespace colours

inline constexpr float kBodyTextSize = 16.0f;
inline constexpr float kButtonTextSize = 15.0f;
inline constexpr float kInteractiveHeight = 30.0f;

// The six reaction emoji, in their table order, as the server sends them:
// ordinary characters of the text, drawn by the colour emoji face.
inline constexpr std::array<char32_t, 6> kReactionEmoji = {0x2764, 0x1F44D, 0x1F389,
                                                           0x1F604, 0x1F440, 0x2705};

// Loads DejaVu Sans (regular, bold and oblique) into the context's font
// atlas, one font per face: the toolkit makes each glyph when it is first
// drawn, at the size drawn and the window's pixels per point, so no size is
// baked at start. The regular face at the body size is the default. False
// when the regular font file is missing (the toolkit's built-in font is
// used then).
bool load_fonts(ImGuiContext* context);

// The regular font, drawn at any size (pass the size to PushFont, AddText or
// CalcTextSizeA); null before load_fonts.
ImFont* font_for_size(float size);

// The faces besides the regular one.
enum class FontFace { regular, bold, oblique };
// The font of `face`; the regular font when that face's file is missing.
ImFont* font_for_face(float size, FontFace face);

// Dark theme with this program's overrides; called once per window. It
// also gives the widget held down with the mouse its accent border, which
// the toolkit has no colour for (see paint_pressed_border).
void apply_theme(ImGuiContext* context);

// The toolkit draws every frame border in one colour; at the end of a frame
// this repaints the border of the widget the mouse holds down in the accent.
// apply_theme runs it at the end of every frame of the context.
void paint_pressed_border(ImGuiContext* context);

// The clear colour of both windows: #0c0c0c at alpha 180, premultiplied.
std::array<float, 4> clear_color();
// An opaque colour as a clear colour.
std::array<float, 4> clear_color_of(Rgba opaque);

struct LabelResponse {
    bool hovered = false;
    bool clicked = false;
};

// One label at `size` points in `colour`, alpha included. The text is drawn
// as is: never a format string, never an id.
LabelResponse colored_label(std::string_view text, float size, Rgba colour, FontFace face = FontFace::regular);
// A colored_label in the main text colour, for panel and dialog titles.
LabelResponse title_label(std::string_view text, float size);

// Buttons drawn while this lives have the button text style (15 points,
// the strong face where a screen asks for it) and frames of the 30-point
// interactive height; the default font is the body's 16.
class ButtonTextScope {
public:
    explicit ButtonTextScope(FontFace face = FontFace::regular);
    ~ButtonTextScope();
    ButtonTextScope(const ButtonTextScope&) = delete;
    ButtonTextScope& operator=(const ButtonTextScope&) = delete;

private:
    ImFont* font_ = nullptr;
};

// Vertical space in points as the screens give it: the next item comes
// `points` lower than the item spacing alone would put it (higher when
// negative). A Dummy of that height would add the spacing twice more, and
// nothing at all for a negative height.
void add_space(float points);

// A horizontal separator taking `spacing` points between the item spacings,
// its line in the middle (the default separator is 6 points).
void spaced_separator(float spacing = 6.0f);

// The avatar letter: the first character of the name upper-cased (possibly
// several characters), or "?" for an empty name.
std::string avatar_letter(std::string_view name);

struct AvatarColours {
    Rgba disc;
    Rgba letter;
};
AvatarColours avatar_colours(std::uint64_t user_id);

// A letter disc of diameter `size` centred on `centre`.
void paint_avatar(ImDrawList* painter, ImVec2 centre, std::uint64_t user_id,
                  std::string_view name, float size);

}  // namespace quorin
