#include "design/theme.h"

#include "design/cursor.h"
#include "design/font_faces.h"
#include "platform/owned_fd.h"

#include <imgui_internal.h>
#include <imgui_freetype.h>

#include <algorithm>

#include <quorin/text.h>

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace quorin {

ImU32 to_im_u32(Rgba colour) { return IM_COL32(colour.r, colour.g, colour.b, colour.a); }

ImVec4 to_im_vec4(Rgba colour) {
    return ImVec4(static_cast<float>(colour.r) / 255.0f, static_cast<float>(colour.g) / 255.0f,
                  static_cast<float>(colour.b) / 255.0f, static_cast<float>(colour.a) / 255.0f);
}

namespace {

// A font file mapped read-only for the life of the process (the atlas reads
// it at every build): clean pages the kernel may drop, not a heap copy.
struct FontFile {
    const unsigned char* data = nullptr;
    std::size_t size = 0;
};

std::optional<FontFile> map_font_file(const char* path) {
    const OwnedFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    struct stat info{};
    void* data = MAP_FAILED;
    // A font is a few hundred kilobytes; refuse anything absurd.
    if (::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0 && info.st_size < (32 << 20))
        data = ::mmap(nullptr, static_cast<std::size_t>(info.st_size), PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (data == MAP_FAILED) return std::nullopt;
    return FontFile{static_cast<const unsigned char*>(data), static_cast<std::size_t>(info.st_size)};
}

const char* font_path(FontFace face) {
    switch (face) {
        case FontFace::bold: return "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";
        case FontFace::oblique: return "/usr/share/fonts/truetype/dejavu/DejaVuSans-Oblique.ttf";
        case FontFace::regular: break;
    }
    return "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
}

const std::optional<FontFile>& font_file(FontFace face = FontFace::regular) {
    static const std::array<std::optional<FontFile>, 3> files = {
        map_font_file(font_path(FontFace::regular)), map_font_file(font_path(FontFace::bold)),
        map_font_file(font_path(FontFace::oblique))};
    return files[static_cast<std::size_t>(face)];
}

// The names the fonts are added under: a context's fonts are found in its
// own atlas by them (the harness and the windows each have their own).
const char* font_name(FontFace face) {
    switch (face) {
        case FontFace::bold: return "DejaVu Sans Bold";
        case FontFace::oblique: return "DejaVu Sans Oblique";
        case FontFace::regular: break;
    }
    return "DejaVu Sans";
}

ImFont* find_font(FontFace face) {
    if (!ImGui::GetCurrentContext()) return nullptr;
    const char* name = font_name(face);
    for (ImFont* font : ImGui::GetIO().Fonts->Fonts)
        if (!font->Sources.empty() && std::strcmp(font->Sources[0]->Name, name) == 0) return font;
    return nullptr;
}

// The one place every face's font gets the sources it draws from after its
// own file, in the order the toolkit searches them: the colour emoji face
// (the six reactions in colour too) and then the faces fontconfig finds for
// characters no other source has. A character none of them has is drawn as
// the replacement mark.
void add_text_sources(ImFontAtlas* atlas, ImFont* font) {
    add_colour_emoji_source(atlas, font, kReactionEmoji);
    add_fallback_source(atlas, font);
}

bool is_mapped_font(const void* block) {
    for (FontFace face : {FontFace::regular, FontFace::bold, FontFace::oblique})
        if (const std::optional<FontFile>& file = font_file(face); file && block == file->data) return true;
    return false;
}

void* toolkit_alloc(std::size_t size, void*) { return std::malloc(size); }

void toolkit_free(void* block, void*) {
    if (!is_mapped_font(block)) std::free(block);
}

// The toolkit copies any font data it is not given to own: two megabytes of
// fresh pages at every start and in every context. It owns the mapped files
// instead, and its allocator leaves them mapped when it lets them go.
void hand_mapped_fonts_to_toolkit() {
    static const bool installed = [] {
        ImGui::SetAllocatorFunctions(toolkit_alloc, toolkit_free);
        return true;
    }();
    (void)installed;
}

// One face, reading the mapped file (the atlas neither copies nor unmaps it).
ImFont* add_face(ImFontAtlas* atlas, FontFace face) {
    const std::optional<FontFile>& file = font_file(face);
    if (!file) return nullptr;
    hand_mapped_fonts_to_toolkit();
    ImFontConfig config;
    config.FontDataOwnedByAtlas = true;
    std::snprintf(config.Name, sizeof config.Name, "%s", font_name(face));
    auto* data = const_cast<unsigned char*>(file->data);
    ImFont* font = atlas->AddFontFromMemoryTTF(data, static_cast<int>(file->size), kBodyTextSize, &config);
    if (font) add_text_sources(atlas, font);
    return font;
}

}  // namespace

bool load_fonts(ImGuiContext* context) {
    ImGui::SetCurrentContext(context);
    ImGuiIO& io = ImGui::GetIO();
    ImFontAtlas* atlas = io.Fonts;
    atlas->Clear();
    atlas->UserData = nullptr;  // the discs drawn into it went with it
    io.FontDefault = nullptr;
    // Unhinted outlines keep the advances of the font's own design (hinting
    // rounds every advance to a whole pixel); colour glyphs stay in colour.
    atlas->FontLoaderFlags = ImGuiFreeTypeLoaderFlags_NoHinting | ImGuiFreeTypeLoaderFlags_LoadColor;
    ImFont* regular = add_face(atlas, FontFace::regular);
    if (!regular) {
        atlas->Clear();
        return false;
    }
    add_face(atlas, FontFace::bold);
    add_face(atlas, FontFace::oblique);
    io.FontDefault = regular;
    ImGui::GetStyle().FontSizeBase = kBodyTextSize;
    keep_atlas_bounded(context);
    return true;
}

ImFont* font_for_size(float size) {
    (void)size;  // every size is drawn from the one font
    return find_font(FontFace::regular);
}

ImFont* font_for_face(float size, FontFace face) {
    if (face != FontFace::regular)
        if (ImFont* font = find_font(face)) return font;
    return font_for_size(size);
}

namespace {

void pressed_border_hook(ImGuiContext* context, ImGuiContextHook*) { paint_pressed_border(context); }

}  // namespace

void paint_pressed_border(ImGuiContext* context) {
    ImGuiContext& g = *context;
    // Only a widget pressed with the mouse and still held, that was laid out
    // in this frame; a click takes the keyboard focus, so the focus
    // rectangle is the widget's own.
    if (g.ActiveId == 0 || g.ActiveIdIsAlive != g.ActiveId || g.ActiveIdSource != ImGuiInputSource_Mouse ||
        !g.IO.MouseDown[0] || g.NavId != g.ActiveId || !g.NavWindow)
        return;
    ImGuiWindow* window = g.NavWindow;
    const ImRect rel = window->NavRectRel[g.NavLayer];
    const ImVec2 origin = window->DC.CursorStartPos;
    // Border strokes reach a pixel and a half beyond the frame's edge.
    const ImRect frame(rel.Min.x + origin.x - 2.0f, rel.Min.y + origin.y - 2.0f, rel.Max.x + origin.x + 2.0f,
                       rel.Max.y + origin.y + 2.0f);
    const ImU32 border = ImGui::ColorConvertFloat4ToU32(g.Style.Colors[ImGuiCol_Border]) & ~IM_COL32_A_MASK;
    const ImU32 accent = to_im_u32(colours::kAccent) & ~IM_COL32_A_MASK;
    // The border's own vertices keep their alpha (anti-aliased fringes,
    // disabled widgets); nothing else in the frame has the border colour.
    for (ImDrawVert& vertex : window->DrawList->VtxBuffer)
        if ((vertex.col & ~IM_COL32_A_MASK) == border && frame.Contains(vertex.pos))
            vertex.col = accent | (vertex.col & IM_COL32_A_MASK);
}

void apply_theme(ImGuiContext* context) {
    ImGui::SetCurrentContext(context);
    ImGuiStyle style = ImGui::GetStyle();  // keeps sizes the theme does not name
    ImGui::StyleColorsDark(&style);
    ImVec4* c = style.Colors;
    c[ImGuiCol_WindowBg] = to_im_vec4(colours::kWindow);
    c[ImGuiCol_ChildBg] = ImVec4(0, 0, 0, 0);
    c[ImGuiCol_PopupBg] = to_im_vec4(colours::kWindow);
    c[ImGuiCol_Text] = to_im_vec4(colours::kMainText);
    c[ImGuiCol_TableRowBgAlt] = to_im_vec4(colours::kWindow);
    c[ImGuiCol_FrameBg] = to_im_vec4(colours::kField);
    c[ImGuiCol_ScrollbarBg] = to_im_vec4(colours::kField);
    c[ImGuiCol_TextSelectedBg] = to_im_vec4(colours::kSelection);
    c[ImGuiCol_Header] = to_im_vec4(colours::kSelection);
    c[ImGuiCol_Button] = to_im_vec4(colours::kField);
    c[ImGuiCol_Border] = to_im_vec4(colours::kInactiveBorder);
    c[ImGuiCol_Separator] = to_im_vec4(colours::kNonInteractiveBorder);
    c[ImGuiCol_FrameBgHovered] = to_im_vec4(colours::kHovered);
    c[ImGuiCol_ButtonHovered] = to_im_vec4(colours::kHovered);
    c[ImGuiCol_HeaderHovered] = to_im_vec4(colours::kHovered);
    c[ImGuiCol_FrameBgActive] = to_im_vec4(colours::kPressed);
    c[ImGuiCol_ButtonActive] = to_im_vec4(colours::kPressed);
    c[ImGuiCol_HeaderActive] = to_im_vec4(colours::kPressed);
    c[ImGuiCol_NavCursor] = to_im_vec4(colours::kAccent);
    // Marks (a ticked checkbox) are the accent, and nothing keeps the
    // toolkit's own blue.
    c[ImGuiCol_CheckMark] = to_im_vec4(colours::kAccent);
    c[ImGuiCol_SliderGrab] = to_im_vec4(colours::kAccent);
    c[ImGuiCol_SliderGrabActive] = to_im_vec4(colours::kAccent);
    c[ImGuiCol_ResizeGrip] = to_im_vec4(colours::kInactiveBorder);
    c[ImGuiCol_ResizeGripHovered] = to_im_vec4(colours::kHovered);
    c[ImGuiCol_ResizeGripActive] = to_im_vec4(colours::kAccent);
    // Floating windows carry the caption's colour whether focused or not.
    for (ImGuiCol col : {ImGuiCol_TitleBg, ImGuiCol_TitleBgActive, ImGuiCol_TitleBgCollapsed})
        c[col] = to_im_vec4(colours::kCaptionFill);
    // The backdrop of a modal; the toolkit paints it after every window has
    // ended, so it cannot be pushed around the modal itself.
    c[ImGuiCol_ModalWindowDimBg] = to_im_vec4(rgb(0x000000).with_alpha(100));
    style.FrameBorderSize = 1.0f;
    style.ItemSpacing = ImVec2(9, 8);
    style.FramePadding = ImVec2(12, 7);
    style.WindowBorderSize = 1.0f;
    ImGui::GetStyle() = style;
    ImGuiContext& g = *context;
    const bool hooked = std::any_of(g.Hooks.begin(), g.Hooks.end(), [](const ImGuiContextHook& hook) {
        return hook.Callback == pressed_border_hook;
    });
    if (!hooked) {
        ImGuiContextHook hook;
        hook.Type = ImGuiContextHookType_EndFramePre;
        hook.Callback = pressed_border_hook;
        ImGui::AddContextHook(context, &hook);
    }
    if (!find_font(FontFace::regular)) load_fonts(context);
}

std::array<float, 4> clear_color() {
    return {8.0f / 255.0f, 8.0f / 255.0f, 8.0f / 255.0f, 180.0f / 255.0f};
}

std::array<float, 4> clear_color_of(Rgba opaque) {
    return {static_cast<float>(opaque.r) / 255.0f, static_cast<float>(opaque.g) / 255.0f,
            static_cast<float>(opaque.b) / 255.0f, 1.0f};
}

LabelResponse colored_label(std::string_view text, float size, Rgba colour, FontFace face) {
    ImFont* font = font_for_face(size, face);
    if (font) ImGui::PushFont(font, size);
    ImGui::PushStyleColor(ImGuiCol_Text, to_im_u32(colour));
    ImGui::TextUnformatted(text.data(), text.data() + text.size());
    ImGui::PopStyleColor();
    if (font) ImGui::PopFont();
    return {ImGui::IsItemHovered(), ImGui::IsItemClicked()};
}

LabelResponse title_label(std::string_view text, float size) {
    return colored_label(text, size, colours::kMainText);
}

ButtonTextScope::ButtonTextScope(FontFace face) : font_(font_for_face(kButtonTextSize, face)) {
    if (font_) ImGui::PushFont(font_, kButtonTextSize);
    // The padding that makes a 15-point label's frame the 30-point
    // interactive height (the theme's 7 points suit the body's 16).
    const ImVec2 padding = ImGui::GetStyle().FramePadding;
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding,
                        ImVec2(padding.x, std::max(padding.y, (kInteractiveHeight - kButtonTextSize) / 2)));
}

ButtonTextScope::~ButtonTextScope() {
    ImGui::PopStyleVar();
    if (font_) ImGui::PopFont();
}

void add_space(float points) { set_cursor_pos_y(ImGui::GetCursorPosY() + points); }

void spaced_separator(float spacing) {
    add_space(spacing / 2);
    ImGui::Separator();
    add_space(spacing / 2);
}

std::string avatar_letter(std::string_view name) {
    if (name.empty()) return "?";
    std::size_t pos = 0;
    char32_t first = next_scalar(name, pos);
    UChar source[2];
    int32_t length = 0;
    UBool error = false;
    U16_APPEND(source, length, 2, static_cast<UChar32>(first), error);
    UChar upper[8];
    UErrorCode status = U_ZERO_ERROR;
    int32_t upper_length = u_strToUpper(upper, 8, source, length, "", &status);
    if (U_FAILURE(status) || error) return std::string(name.substr(0, pos));
    std::string out;
    for (int32_t i = 0; i < upper_length;) {
        UChar32 c;
        U16_NEXT(upper, i, upper_length, c);
        append_utf8(out, static_cast<char32_t>(c));
    }
    return out;
}

AvatarColours avatar_colours(std::uint64_t user_id) {
    static const AvatarColours palette[3] = {
        {rgb(0x312d45), rgb(0xbaa8ff)}, {rgb(0x293e3a), rgb(0x9be0c5)}, {rgb(0x44352b), rgb(0xffc079)}};
    return palette[user_id % 3];
}

namespace {

// Discs drawn once into the toolkit's atlas, white, one for each diameter
// in pixels. Drawn from there texel for pixel on whole pixels, a disc in a
// scrolled list is moved with the rest of its row; the toolkit's polygon,
// whose corners lie between pixels, was drawn again at every scroll.
struct DiscMasks {
    void* atlas_mark = nullptr;  // the atlas these were drawn into
    std::vector<std::pair<int, ImFontAtlasRectId>> rects;
};

std::optional<ImFontAtlasRect> disc_mask(ImFontAtlas& atlas, int diameter) {
    static DiscMasks masks;
    static std::uintptr_t marks = 0;
    // An atlas of its own mark: another one, even where an old one lay,
    // starts without discs.
    if (!atlas.UserData || atlas.UserData != masks.atlas_mark) {
        if (!atlas.UserData) atlas.UserData = reinterpret_cast<void*>(++marks);
        masks.atlas_mark = atlas.UserData;
        masks.rects.clear();
    }
    ImFontAtlasRect rect;
    for (auto it = masks.rects.begin(); it != masks.rects.end(); ++it) {
        if (it->first != diameter) continue;
        if (atlas.GetCustomRect(it->second, &rect)) return rect;
        masks.rects.erase(it);  // the atlas was cleared
        break;
    }
    const ImFontAtlasRectId id = atlas.AddCustomRect(diameter, diameter, &rect);
    ImTextureData* texture = atlas.TexData;
    if (id == ImFontAtlasRectId_Invalid || !texture || !texture->Pixels) return std::nullopt;
    // Each pixel's share of the disc, from 8 x 8 samples.
    constexpr int kSamples = 8;
    const double radius = diameter / 2.0;
    for (int y = 0; y < diameter; ++y) {
        auto* row = static_cast<unsigned char*>(texture->GetPixelsAt(rect.x, rect.y + y));
        for (int x = 0; x < diameter; ++x) {
            int inside = 0;
            for (int sy = 0; sy < kSamples; ++sy)
                for (int sx = 0; sx < kSamples; ++sx) {
                    const double dx = x + (sx + 0.5) / kSamples - radius, dy = y + (sy + 0.5) / kSamples - radius;
                    inside += dx * dx + dy * dy <= radius * radius;
                }
            const auto alpha = static_cast<unsigned char>((inside * 255 + kSamples * kSamples / 2) / (kSamples * kSamples));
            if (texture->Format == ImTextureFormat_RGBA32) {
                const ImU32 pixel = IM_COL32(255, 255, 255, alpha);
                std::memcpy(row + x * 4, &pixel, 4);
            } else {
                row[x] = alpha;
            }
        }
    }
    ImFontAtlasTextureBlockQueueUpload(&atlas, texture, rect.x, rect.y, rect.w, rect.h);
    masks.rects.emplace_back(diameter, id);
    return rect;
}

}  // namespace

void paint_avatar(ImDrawList* painter, ImVec2 centre, std::uint64_t user_id, std::string_view name,
                  float size) {
    AvatarColours palette = avatar_colours(user_id);
    // On whole pixels: the disc from the atlas texel for pixel, the letter
    // on a whole row (sharper, and moved with its row when a list scrolls).
    const ImVec2 scale = ImGui::GetIO().DisplayFramebufferScale;
    const float pixels_x = scale.x > 0 ? scale.x : 1.0f, pixels_y = scale.y > 0 ? scale.y : 1.0f;
    const int diameter = static_cast<int>(std::lround(size * pixels_y));
    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    std::optional<ImFontAtlasRect> mask;
    if (atlas && diameter > 0 && pixels_x == pixels_y) mask = disc_mask(*atlas, diameter);
    if (mask) {
        const float side = static_cast<float>(diameter) / pixels_y;
        const ImVec2 min(std::round(centre.x * pixels_x - diameter / 2.0f) / pixels_x,
                         std::round(centre.y * pixels_y - diameter / 2.0f) / pixels_y);
        painter->AddImage(atlas->TexRef, min, ImVec2(min.x + side, min.y + side), mask->uv0, mask->uv1,
                          to_im_u32(palette.disc));
    } else {
        painter->AddCircleFilled(centre, size / 2.0f, to_im_u32(palette.disc), 48);
    }
    std::string letter = avatar_letter(name);
    float text_size = size * 0.52f;
    ImFont* font = font_for_size(text_size);
    if (!font) font = ImGui::GetFont();
    ImVec2 extent = font->CalcTextSizeA(text_size, 1e9f, 0.0f, letter.data(), letter.data() + letter.size());
    ImVec2 at(centre.x - extent.x / 2.0f, std::round((centre.y - extent.y / 2.0f) * pixels_y) / pixels_y);
    painter->AddText(font, text_size, at, to_im_u32(palette.letter), letter.data(), letter.data() + letter.size());
}

}  // namespace quorin
