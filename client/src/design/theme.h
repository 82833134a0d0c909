// The one dark theme of both windows, the fonts baked at every text size the
// screens use, and the label and avatar helpers every screen draws with.
#pragma once

#include <imgui.h>

#include <array>
#include <filesystem>
#include <optional>
#include <span>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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
}  // namespace colours

inline constexpr float kBodyTextSize = 16.0f;
inline constexpr float kButtonTextSize = 15.0f;
inline constexpr float kInteractiveHeight = 30.0f;

// Every text size the screens use, baked once (the toolkit has no dynamic sizes).
const std::array<float, 24>& baked_font_sizes();

// The code points every baked font carries (pairs, zero-terminated).
const ImWchar* font_glyph_ranges();

// The six reaction emoji, in their table order, as the server sends them.
// Four lie above U+FFFF, which the toolkit's 16-bit characters cannot hold,
// so each is drawn from a private-use code point of the baked fonts; the
// emoji's own UTF-8 is what is sent and compared.
inline constexpr std::array<char32_t, 6> kReactionEmoji = {0x2764, 0x1F44D, 0x1F389,
                                                           0x1F604, 0x1F440, 0x2705};
inline constexpr char32_t kEmojiGlyphBase = 0xE000;
// The UTF-8 of the private-use glyph standing for reaction `index`.
std::string emoji_glyph_text(std::size_t index);
// Whether the baked fonts carry the colour emoji (the emoji font was found).
// Asked while the atlas holds only the start sizes, it marks the rest wanted.
bool emoji_glyphs_loaded();

// The emoji are in colour and the text is not: the emoji live in a small
// sheet of their own (six squares per glyph side, straight alpha in the
// toolkit's IM_COL32 layout) so the text atlas can be uploaded alpha only.
struct EmojiSheet {
    int width = 0, height = 0;
    std::vector<std::uint32_t> rgba;
};
// The sheet drawn by the last bake, handed once to the renderer (empty when
// there is none new).
EmojiSheet take_emoji_sheet();
// The renderer's texture of the sheet; null while none is uploaded, and the
// emoji quads then stay as the toolkit made them.
void use_emoji_texture(ImTextureID texture);
// Moves the emoji quads among `list`'s commands drawn from `atlas` into
// commands drawn from `emoji`, in place and in drawing order, their
// coordinates turned into the sheet's. apply_theme runs it after every
// frame is rendered.
void route_emoji_quads(ImDrawList& list, ImTextureID atlas, ImTextureID emoji);

// The sizes the sign-in screen draws with. Baking all 24 sizes took about a
// third of start-up, so a window starts with these (without the emoji) and
// bakes the rest when a screen first asks for one of them or for the emoji.
std::span<const float> start_font_sizes();

enum class FontSet { all, start };

// Loads DejaVu Sans at the sizes of `set` into the context's font atlas and
// makes the body size the default. False when the font file is missing (the
// toolkit's built-in font is used then).
bool load_fonts(ImGuiContext* context, FontSet set = FontSet::all);

// Where later bakes keep the built atlas for the next start (none: every
// bake rasterises). Set once by the program before its window opens.
void use_font_cache(std::optional<std::filesystem::path> folder);

// The baked font nearest to `size`; null before load_fonts. Asking for a size
// that is not baked yet marks it wanted.
ImFont* font_for_size(float size);

// Faces besides the regular one, each baked only at the few sizes drawn with
// it (the atlas and the glyph index grow with every face and size).
enum class FontFace { regular, bold, oblique };
// The font of `face` at `size`; the regular font nearest to `size` when that
// face is not baked at that size (its file missing, or the start set).
ImFont* font_for_face(float size, FontFace face);

// Between frames: when a size was wanted, bakes every size into the atlas.
// True when the atlas changed, so its texture must be made again.
bool bake_wanted_fonts(ImGuiContext* context);

// Dark theme with this program's overrides; called once per window. It
// also gives the widget held down with the mouse its accent border, which
// the toolkit has no colour for (see paint_pressed_border).
void apply_theme(ImGuiContext* context, FontSet set = FontSet::all);

// The toolkit draws every frame border in one colour; at the end of a frame
// this repaints the border of the widget the mouse holds down in the accent.
// apply_theme runs it at the end of every frame of the context.
void paint_pressed_border(ImGuiContext* context);

// The clear colour of both windows: #0c0c0c at alpha 180, premultiplied.
std::array<float, 4> clear_color();

struct LabelResponse {
    bool hovered = false;
    bool clicked = false;
};

// One label at `size` points in `colour`, alpha included. The text is drawn
// as is: never a format string, never an id.
LabelResponse colored_label(std::string_view text, float size, Rgba colour, FontFace face = FontFace::regular);
// A colored_label in the main text colour, for panel and dialog titles.
LabelResponse title_label(std::string_view text, float size);

// Buttons drawn while this lives have the button text style (15 points);
// the default font is the body's 16.
class ButtonTextScope {
public:
    ButtonTextScope();
    ~ButtonTextScope();
    ButtonTextScope(const ButtonTextScope&) = delete;
    ButtonTextScope& operator=(const ButtonTextScope&) = delete;

private:
    ImFont* font_ = nullptr;
    float saved_scale_ = 1.0f;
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
