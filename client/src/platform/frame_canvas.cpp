#include "platform/frame_canvas.h"

#include <imgui.h>
#include <backends/imgui_impl_opengl3.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#define GL_GLEXT_PROTOTYPES
#include <GL/gl.h>
#include <GL/glext.h>
#include <GL/glx.h>

// From GLFW's native access (its header would pull in the XRandR headers).
extern "C" Display* glfwGetX11Display(void);
extern "C" GLXWindow glfwGetGLXWindow(GLFWwindow* window);
extern "C" Window glfwGetX11Window(GLFWwindow* window);

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace quorin {

std::vector<void*> drawn_textures(const ImDrawData& draw_data) {
    std::vector<void*> textures;
    for (int n = 0; n < draw_data.CmdListsCount; ++n)
        for (const ImDrawCmd& cmd : draw_data.CmdLists[n]->CmdBuffer)
            if (!cmd.UserCallback)
                if (void* texture = as_texture(cmd.GetTexID());
                    std::find(textures.begin(), textures.end(), texture) == textures.end())
                    textures.push_back(texture);
    return textures;
}

namespace {

// Display coordinates of a command's vertices, cut to its clip rectangle.
std::optional<ImVec4> command_bounds(const ImDrawList& list, const ImDrawCmd& cmd) {
    if (cmd.ElemCount == 0) return std::nullopt;
    ImVec4 box(HUGE_VALF, HUGE_VALF, -HUGE_VALF, -HUGE_VALF);
    for (unsigned i = 0; i < cmd.ElemCount; ++i) {
        const ImDrawIdx index = list.IdxBuffer[static_cast<int>(cmd.IdxOffset + i)];
        const ImVec2 p = list.VtxBuffer[static_cast<int>(cmd.VtxOffset + index)].pos;
        box = ImVec4(std::min(box.x, p.x), std::min(box.y, p.y), std::max(box.z, p.x), std::max(box.w, p.y));
    }
    box = ImVec4(std::max(box.x, cmd.ClipRect.x), std::max(box.y, cmd.ClipRect.y), std::min(box.z, cmd.ClipRect.z),
                 std::min(box.w, cmd.ClipRect.w));
    if (box.z <= box.x || box.w <= box.y) return std::nullopt;
    return box;
}

}  // namespace

std::optional<PixelRect> textures_rect(const ImDrawData& draw_data, const std::vector<void*>& textures) {
    std::optional<ImVec4> all;
    for (int n = 0; n < draw_data.CmdListsCount; ++n) {
        const ImDrawList& list = *draw_data.CmdLists[n];
        for (const ImDrawCmd& cmd : list.CmdBuffer) {
            if (cmd.UserCallback || std::find(textures.begin(), textures.end(), as_texture(cmd.GetTexID())) == textures.end())
                continue;
            auto box = command_bounds(list, cmd);
            if (!box) continue;
            if (!all) all = box;
            else all = ImVec4(std::min(all->x, box->x), std::min(all->y, box->y), std::max(all->z, box->z),
                              std::max(all->w, box->w));
        }
    }
    if (!all) return std::nullopt;
    const ImVec2 origin = draw_data.DisplayPos, scale = draw_data.FramebufferScale;
    const int width = static_cast<int>(draw_data.DisplaySize.x * scale.x);
    const int height = static_cast<int>(draw_data.DisplaySize.y * scale.y);
    const int left = std::max(0, static_cast<int>(std::floor((all->x - origin.x) * scale.x)));
    const int top = std::max(0, static_cast<int>(std::floor((all->y - origin.y) * scale.y)));
    const int right = std::min(width, static_cast<int>(std::ceil((all->z - origin.x) * scale.x)));
    const int bottom = std::min(height, static_cast<int>(std::ceil((all->w - origin.y) * scale.y)));
    if (right <= left || bottom <= top) return std::nullopt;
    return PixelRect{left, top, right - left, bottom - top};
}

namespace {

unsigned long texture_change_count = 0;  // the window thread's
std::vector<void*> changed_textures;
bool changed_unknown = false;
std::vector<void*> opaque_textures;
unsigned long opacity_change_count = 0;

template <class T>
void append(std::vector<unsigned char>& out, const T& value) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&value);
    out.insert(out.end(), bytes, bytes + sizeof value);
}

void append_bytes(std::vector<unsigned char>& out, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    out.insert(out.end(), bytes, bytes + size);
}

// The framebuffer pixels inside the display where the list's commands
// draw: each command's vertices cut to its clip rectangle, rounded
// outwards. A child window's list clips its frame and scroll bar to its
// parent's rectangle: its clip rectangles alone would take in the parent.
std::optional<PixelRect> drawn_bounds(const ImDrawData& draw_data, const ImDrawList& list) {
    const ImVec2 origin = draw_data.DisplayPos, scale = draw_data.FramebufferScale;
    const int width = static_cast<int>(draw_data.DisplaySize.x * scale.x);
    const int height = static_cast<int>(draw_data.DisplaySize.y * scale.y);
    std::optional<PixelRect> all;
    for (const ImDrawCmd& cmd : list.CmdBuffer) {
        // A callback may draw anywhere inside its clip rectangle.
        const std::optional<ImVec4> drawn = cmd.UserCallback ? std::optional<ImVec4>(cmd.ClipRect) : command_bounds(list, cmd);
        if (!drawn) continue;
        const int left = std::max(0, static_cast<int>(std::floor((drawn->x - origin.x) * scale.x)));
        const int top = std::max(0, static_cast<int>(std::floor((drawn->y - origin.y) * scale.y)));
        const int right = std::min(width, static_cast<int>(std::ceil((drawn->z - origin.x) * scale.x)));
        const int bottom = std::min(height, static_cast<int>(std::ceil((drawn->w - origin.y) * scale.y)));
        if (right <= left || bottom <= top) continue;
        const PixelRect box{left, top, right - left, bottom - top};
        all = all ? union_of(*all, box) : box;
    }
    return all;
}

}  // namespace

PixelRect union_of(const PixelRect& a, const PixelRect& b) {
    if (a.width <= 0 || a.height <= 0) return b;
    if (b.width <= 0 || b.height <= 0) return a;
    const int left = std::min(a.x, b.x), top = std::min(a.y, b.y);
    const int right = std::max(a.x + a.width, b.x + b.width), bottom = std::max(a.y + a.height, b.y + b.height);
    return PixelRect{left, top, right - left, bottom - top};
}

void note_texture_change(void* texture) {
    ++texture_change_count;
    if (!texture) changed_unknown = true;
    else if (std::find(changed_textures.begin(), changed_textures.end(), texture) == changed_textures.end())
        changed_textures.push_back(texture);
}
unsigned long texture_changes() { return texture_change_count; }

void note_texture_opaque(void* texture, bool opaque) {
    auto found = std::find(opaque_textures.begin(), opaque_textures.end(), texture);
    if (opaque == (found != opaque_textures.end())) return;
    ++opacity_change_count;
    if (opaque) opaque_textures.push_back(texture);
    else opaque_textures.erase(found);
}

unsigned long texture_opacity_changes() { return opacity_change_count; }

bool texture_is_opaque(void* texture) {
    return std::find(opaque_textures.begin(), opaque_textures.end(), texture) != opaque_textures.end();
}

namespace {

// The scissor box the toolkit's renderer makes of a clip rectangle, in
// window pixels from the top (its rounding, not ours).
PixelRect scissor_of(const ImDrawData& draw_data, const ImVec4& clip) {
    const ImVec2 origin = draw_data.DisplayPos, scale = draw_data.FramebufferScale;
    const int fb_height = static_cast<int>(draw_data.DisplaySize.y * scale.y);
    const ImVec2 low((clip.x - origin.x) * scale.x, (clip.y - origin.y) * scale.y);
    const ImVec2 high((clip.z - origin.x) * scale.x, (clip.w - origin.y) * scale.y);
    const int gl_y = static_cast<int>(static_cast<float>(fb_height) - high.y);
    const int height = static_cast<int>(high.y - low.y);
    return PixelRect{static_cast<int>(low.x), fb_height - gl_y - height, static_cast<int>(high.x - low.x), height};
}

bool contains(const PixelRect& outer, const PixelRect& inner) {
    return inner.x >= outer.x && inner.y >= outer.y && inner.x + inner.width <= outer.x + outer.width &&
           inner.y + inner.height <= outer.y + outer.height;
}

// An opaque picture drawn as one axis-aligned rectangle (two triangles
// sharing a diagonal) whose pixels include every pixel centre of the part,
// with a margin against the rasteriser's rounding.
bool covers_part(const ImDrawData& draw_data, const ImDrawList& list, const ImDrawCmd& cmd, const PixelRect& part) {
    if (cmd.UserCallback || cmd.ElemCount != 6 || !texture_is_opaque(as_texture(cmd.GetTexID()))) return false;
    if (!contains(scissor_of(draw_data, cmd.ClipRect), part)) return false;
    ImDrawIdx at[6];
    for (unsigned i = 0; i < 6; ++i) at[i] = list.IdxBuffer[static_cast<int>(cmd.IdxOffset + i)];
    // a b c, a c d: a and c opposite corners, b and d the other two.
    if (at[3] != at[0] || at[4] != at[2]) return false;
    const ImDrawVert* v = list.VtxBuffer.Data + cmd.VtxOffset;
    const ImDrawVert &a = v[at[0]], &b = v[at[1]], &c = v[at[2]], &d = v[at[5]];
    for (const ImDrawVert* corner : {&a, &b, &c, &d})
        if (((corner->col >> IM_COL32_A_SHIFT) & 0xff) != 0xff) return false;
    const bool b_beside_a = b.pos.y == a.pos.y && b.pos.x == c.pos.x && d.pos.x == a.pos.x && d.pos.y == c.pos.y;
    const bool b_below_a = b.pos.x == a.pos.x && b.pos.y == c.pos.y && d.pos.y == a.pos.y && d.pos.x == c.pos.x;
    if (!b_beside_a && !b_below_a) return false;
    const float left = std::min(a.pos.x, c.pos.x), right = std::max(a.pos.x, c.pos.x);
    const float top = std::min(a.pos.y, c.pos.y), bottom = std::max(a.pos.y, c.pos.y);
    const ImVec2 origin = draw_data.DisplayPos, scale = draw_data.FramebufferScale;
    constexpr float kMargin = 1.0f / 16;  // of a pixel
    auto centre_x = [&](int x) { return origin.x + (static_cast<float>(x) + 0.5f) / scale.x; };
    auto centre_y = [&](int y) { return origin.y + (static_cast<float>(y) + 0.5f) / scale.y; };
    return left + kMargin / scale.x <= centre_x(part.x) && right - kMargin / scale.x >= centre_x(part.x + part.width - 1) &&
           top + kMargin / scale.y <= centre_y(part.y) && bottom - kMargin / scale.y >= centre_y(part.y + part.height - 1);
}

void draw_without_blending(const ImDrawList*, const ImDrawCmd*) { glDisable(GL_BLEND); }

}  // namespace

void cut_to_part(const ImDrawData& draw_data, PixelRect part, PartCommands& out) {
    const ImVec2 origin = draw_data.DisplayPos, scale = draw_data.FramebufferScale;
    const ImVec4 cut(origin.x + static_cast<float>(part.x) / scale.x, origin.y + static_cast<float>(part.y) / scale.y,
                     origin.x + static_cast<float>(part.x + part.width) / scale.x,
                     origin.y + static_cast<float>(part.y + part.height) / scale.y);
    // Which commands reach into the part, and the last that hides all before it.
    struct Reach {
        int list;
        int cmd;
    };
    std::vector<Reach> reach;
    std::size_t first = 0;
    out.covered = false;
    for (int n = 0; n < draw_data.CmdListsCount; ++n) {
        const ImDrawList& list = *draw_data.CmdLists[n];
        for (int i = 0; i < list.CmdBuffer.Size; ++i) {
            const ImDrawCmd& cmd = list.CmdBuffer[i];
            if (!cmd.UserCallback) {
                auto box = command_bounds(list, cmd);
                if (!box || box->z <= cut.x || box->x >= cut.z || box->w <= cut.y || box->y >= cut.w) continue;
                if (covers_part(draw_data, list, cmd, part)) first = reach.size(), out.covered = true;
            }
            reach.push_back(Reach{n, i});
        }
    }
    // One list of ours for each list of theirs that keeps a command.
    std::size_t used = 0;
    int last_list = -1;
    ImDrawList* to = nullptr;
    for (std::size_t r = first; r < reach.size(); ++r) {
        const ImDrawList& list = *draw_data.CmdLists[reach[r].list];
        const ImDrawCmd& cmd = list.CmdBuffer[reach[r].cmd];
        if (reach[r].list != last_list) {
            last_list = reach[r].list;
            if (used == out.lists.size()) out.lists.push_back(std::make_unique<ImDrawList>(nullptr));
            to = out.lists[used++].get();
            to->CmdBuffer.resize(0);
            to->VtxBuffer.resize(0);
            to->IdxBuffer.resize(0);
            to->Flags = list.Flags;
        }
        ImDrawCmd kept = cmd;
        if (!cmd.UserCallback) {
            // Its own vertices only, its indices counted from the first of them.
            ImDrawIdx low = std::numeric_limits<ImDrawIdx>::max(), high = 0;
            const ImDrawIdx* indices = list.IdxBuffer.Data + cmd.IdxOffset;
            for (unsigned i = 0; i < cmd.ElemCount; ++i) low = std::min(low, indices[i]), high = std::max(high, indices[i]);
            const int vertices = static_cast<int>(high) - static_cast<int>(low) + 1;
            kept.VtxOffset = static_cast<unsigned>(to->VtxBuffer.Size);
            kept.IdxOffset = static_cast<unsigned>(to->IdxBuffer.Size);
            to->VtxBuffer.resize(to->VtxBuffer.Size + vertices);
            std::memcpy(to->VtxBuffer.Data + kept.VtxOffset, list.VtxBuffer.Data + cmd.VtxOffset + low,
                        static_cast<std::size_t>(vertices) * sizeof(ImDrawVert));
            to->IdxBuffer.resize(to->IdxBuffer.Size + static_cast<int>(cmd.ElemCount));
            ImDrawIdx* into = to->IdxBuffer.Data + kept.IdxOffset;
            for (unsigned i = 0; i < cmd.ElemCount; ++i) into[i] = static_cast<ImDrawIdx>(indices[i] - low);
            kept.ClipRect = ImVec4(std::max(cmd.ClipRect.x, cut.x), std::max(cmd.ClipRect.y, cut.y),
                                   std::min(cmd.ClipRect.z, cut.z), std::min(cmd.ClipRect.w, cut.w));
        }
        // The cover lets nothing through: blending it would read every
        // pixel under it for nothing.
        const bool cover = out.covered && r == first && !cmd.UserCallback;
        if (cover) {
            ImDrawCmd off = kept;
            off.UserCallback = draw_without_blending;
            off.ElemCount = 0;
            to->CmdBuffer.push_back(off);
        }
        to->CmdBuffer.push_back(kept);
        if (cover) {
            ImDrawCmd on = kept;
            on.UserCallback = ImDrawCallback_ResetRenderState;
            on.ElemCount = 0;
            to->CmdBuffer.push_back(on);
        }
    }
    ImDrawData& data = out.data;
    data.Clear();
    data.Valid = true;
    for (std::size_t i = 0; i < used; ++i) {
        data.CmdLists.push_back(out.lists[i].get());
        data.TotalVtxCount += out.lists[i]->VtxBuffer.Size;
        data.TotalIdxCount += out.lists[i]->IdxBuffer.Size;
    }
    data.CmdListsCount = data.CmdLists.Size;
    data.DisplayPos = draw_data.DisplayPos;
    data.DisplaySize = draw_data.DisplaySize;
    data.FramebufferScale = draw_data.FramebufferScale;
    data.OwnerViewport = draw_data.OwnerViewport;
    data.Textures = draw_data.Textures;
}

std::vector<void*> take_changed_textures(bool& unknown) {
    unknown = changed_unknown;
    changed_unknown = false;
    std::vector<void*> out;
    out.swap(changed_textures);
    return out;
}

std::optional<PixelRect> DrawnFrame::changed_since_last(const ImDrawData& draw_data) {
    next_head_.clear();
    append(next_head_, draw_data.DisplayPos.x), append(next_head_, draw_data.DisplayPos.y);
    append(next_head_, draw_data.DisplaySize.x), append(next_head_, draw_data.DisplaySize.y);
    append(next_head_, draw_data.FramebufferScale.x), append(next_head_, draw_data.FramebufferScale.y);
    append(next_head_, draw_data.CmdListsCount);
    next_.resize(static_cast<std::size_t>(draw_data.CmdListsCount));
    for (int n = 0; n < draw_data.CmdListsCount; ++n) {
        const ImDrawList& list = *draw_data.CmdLists[n];
        std::vector<unsigned char>& out = next_[static_cast<std::size_t>(n)].bytes;
        out.clear();
        append(out, list.CmdBuffer.Size);
        // Field by field: the padding between them holds no meaning.
        for (const ImDrawCmd& cmd : list.CmdBuffer) {
            append(out, cmd.ClipRect.x), append(out, cmd.ClipRect.y);
            append(out, cmd.ClipRect.z), append(out, cmd.ClipRect.w);
            // The atlas's texture may not be made yet: its record, not its name.
            append(out, cmd.TexRef._TexData), append(out, cmd.TexRef._TexID);
            append(out, cmd.VtxOffset), append(out, cmd.IdxOffset);
            append(out, cmd.ElemCount), append(out, cmd.UserCallback), append(out, cmd.UserCallbackData);
        }
        append(out, list.VtxBuffer.Size);
        append_bytes(out, list.VtxBuffer.Data, static_cast<std::size_t>(list.VtxBuffer.size_in_bytes()));
        append(out, list.IdxBuffer.Size);
        append_bytes(out, list.IdxBuffer.Data, static_cast<std::size_t>(list.IdxBuffer.size_in_bytes()));
        next_[static_cast<std::size_t>(n)].bounds = drawn_bounds(draw_data, list);
    }
    std::optional<PixelRect> changed;
    if (next_head_ != last_head_) {
        const ImVec2 scale = draw_data.FramebufferScale;
        changed = PixelRect{0, 0, static_cast<int>(draw_data.DisplaySize.x * scale.x),
                            static_cast<int>(draw_data.DisplaySize.y * scale.y)};
    } else {
        for (std::size_t n = 0; n < next_.size(); ++n) {
            if (next_[n].bytes == last_[n].bytes) continue;
            for (const auto& bounds : {last_[n].bounds, next_[n].bounds})
                if (bounds) changed = changed ? union_of(*changed, *bounds) : *bounds;
        }
    }
    last_head_.swap(next_head_);
    last_.swap(next_);
    return changed;
}

FrameCanvas::FrameCanvas(GLFWwindow* window) : window_(window) {
    Display* display = glfwGetX11Display();
    const char* extensions = display ? glXQueryExtensionsString(display, DefaultScreen(display)) : nullptr;
    if (extensions && std::strstr(extensions, "GLX_MESA_copy_sub_buffer"))
        copy_sub_buffer_ = reinterpret_cast<decltype(copy_sub_buffer_)>(
            glXGetProcAddress(reinterpret_cast<const GLubyte*>("glXCopySubBufferMESA")));
    XWindowAttributes attributes{};
    const Window x11 = glfwGetX11Window(window);
    if (display && x11 && XGetWindowAttributes(display, x11, &attributes) && attributes.visual &&
        attributes.visual->c_class == TrueColor && attributes.visual->red_mask == 0xff0000 &&
        attributes.visual->green_mask == 0xff00 && attributes.visual->blue_mask == 0xff &&
        ImageByteOrder(display) == LSBFirst) {
        int formats = 0;
        XPixmapFormatValues* format = XListPixmapFormats(display, &formats);
        for (int i = 0; i < formats; ++i)
            if (format[i].depth == attributes.depth && format[i].bits_per_pixel == 32) {
                visual_ = attributes.visual;
                depth_ = attributes.depth;
            }
        if (format) XFree(format);
        if (visual_) put_context_ = XCreateGC(display, x11, 0, nullptr);
        if (!put_context_) visual_ = nullptr;
    }
}

FrameCanvas::~FrameCanvas() {
    if (put_context_) XFreeGC(glfwGetX11Display(), static_cast<GC>(put_context_));
    if (copy_program_) glDeleteProgram(copy_program_);
    if (copy_vertices_) glDeleteVertexArrays(1, &copy_vertices_);
    if (framebuffer_) glDeleteFramebuffers(1, &framebuffer_);
    if (texture_) glDeleteTextures(1, &texture_);
}

bool FrameCanvas::kept(int width, int height) const {
    return kept_ && framebuffer_ && width == shown_width_ && height == shown_height_;
}

void FrameCanvas::make(int width, int height) {
    if (framebuffer_ && width == width_ && height == height_) return;
    if (!framebuffer_) {
        glGenFramebuffers(1, &framebuffer_);
        glGenTextures(1, &texture_);
    }
    GLint bound = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    glBindTexture(GL_TEXTURE_2D, texture_);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(bound));
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture_, 0);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    width_ = width;
    height_ = height;
    kept_ = false;
}

void FrameCanvas::draw_full(ImDrawData& draw_data, int width, int height, const float clear_colour[4]) {
    // The frame as the renderer lays it out: whole points, so it may run a
    // pixel past the window's right and bottom edges.
    const ImVec2 scale = draw_data.FramebufferScale;
    make(std::max(width, static_cast<int>(draw_data.DisplaySize.x * scale.x)),
         std::max(height, static_cast<int>(draw_data.DisplaySize.y * scale.y)));
    shown_width_ = width;
    shown_height_ = height;
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
    glViewport(0, 0, width_, height_);
    glClearColor(clear_colour[0], clear_colour[1], clear_colour[2], clear_colour[3]);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(&draw_data);
    kept_ = true;
    part_of_kept_ = std::nullopt;
    present(PixelRect{0, 0, width, height});
}

void FrameCanvas::draw_part(ImDrawData& draw_data, PixelRect part, const float clear_colour[4]) {
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
    glViewport(0, 0, width_, height_);
    glEnable(GL_SCISSOR_TEST);
    glScissor(part.x, height_ - part.y - part.height, part.width, part.height);
    glClearColor(clear_colour[0], clear_colour[1], clear_colour[2], clear_colour[3]);
    glClear(GL_COLOR_BUFFER_BIT);
    glDisable(GL_SCISSOR_TEST);
    // Every command drawn again, cut to the part. The changed part of a
    // whole frame is most of it where it matters (a list that scrolled):
    // copying its commands out as a tick does cost more than it saves.
    const ImVec2 origin = draw_data.DisplayPos, scale = draw_data.FramebufferScale;
    const ImVec4 cut(origin.x + part.x / scale.x, origin.y + part.y / scale.y,
                     origin.x + (part.x + part.width) / scale.x, origin.y + (part.y + part.height) / scale.y);
    std::vector<ImVec4> saved;
    for (int n = 0; n < draw_data.CmdListsCount; ++n)
        for (ImDrawCmd& cmd : draw_data.CmdLists[n]->CmdBuffer) {
            saved.push_back(cmd.ClipRect);
            cmd.ClipRect = ImVec4(std::max(cmd.ClipRect.x, cut.x), std::max(cmd.ClipRect.y, cut.y),
                                  std::min(cmd.ClipRect.z, cut.z), std::min(cmd.ClipRect.w, cut.w));
        }
    ImGui_ImplOpenGL3_RenderDrawData(&draw_data);
    std::size_t i = 0;
    for (int n = 0; n < draw_data.CmdListsCount; ++n)
        for (ImDrawCmd& cmd : draw_data.CmdLists[n]->CmdBuffer) cmd.ClipRect = saved[i++];
    part_of_kept_ = std::nullopt;
    present(part);
}

void FrameCanvas::draw_tick(ImDrawData& draw_data, PixelRect part, const float clear_colour[4]) {
    // The ticks between two whole frames draw the same commands: they are
    // cut out once.
    if (part_of_kept_ != part || opacity_changes_ != texture_opacity_changes()) {
        cut_to_part(draw_data, part, part_);
        part_of_kept_ = part;
        opacity_changes_ = texture_opacity_changes();
    }
    // Into the kept frame, as a whole frame draws: llvmpipe samples a
    // picture drawn into the window's own format by another path, which
    // rounds otherwise where a picture's texels are scaled. Every command
    // that reaches into the part is drawn again, cut to it (a window over the
    // picture stays over it); under a cover, only from it on.
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
    glViewport(0, 0, width_, height_);
    if (!part_.covered) {
        glEnable(GL_SCISSOR_TEST);
        glScissor(part.x, height_ - part.y - part.height, part.width, part.height);
        glClearColor(clear_colour[0], clear_colour[1], clear_colour[2], clear_colour[3]);
        glClear(GL_COLOR_BUFFER_BIT);
        glDisable(GL_SCISSOR_TEST);
    }
    ImGui_ImplOpenGL3_RenderDrawData(&part_.data);
    present(part);
}

namespace {

// RGBA bytes, 0xAABBGGRR words on this byte order, as the window's
// 0xAARRGGBB words: red and blue change places.
std::uint32_t to_window_word(std::uint32_t word) {
    return (word & 0xff00ff00u) | ((word >> 16) & 0xffu) | ((word & 0xffu) << 16);
}

// Two rows of `width` words change places, each word turned into the
// window's form; one row alone when both are the same. Four words at a
// time: a whole frame's read-back is a third of a million words.
void swap_rows_to_window(std::uint32_t* upper, std::uint32_t* lower, std::size_t width) {
    std::size_t x = 0;
#if defined(__SSE2__)
    const __m128i keep = _mm_set1_epi32(static_cast<int>(0xff00ff00u)), low = _mm_set1_epi32(0xff);
    const auto turn = [&](__m128i v) {
        return _mm_or_si128(_mm_and_si128(v, keep),
                            _mm_or_si128(_mm_and_si128(_mm_srli_epi32(v, 16), low),
                                         _mm_slli_epi32(_mm_and_si128(v, low), 16)));
    };
    for (; x + 4 <= width; x += 4) {
        const __m128i above = _mm_loadu_si128(reinterpret_cast<const __m128i*>(upper + x));
        const __m128i below = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lower + x));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(upper + x), turn(below));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(lower + x), turn(above));
    }
#endif
    for (; x < width; ++x) {
        const std::uint32_t above = upper[x];
        upper[x] = to_window_word(lower[x]);
        lower[x] = to_window_word(above);
    }
}

}  // namespace

void frame_rows_to_window(std::uint32_t* pixels, std::size_t width, std::size_t height) {
    // GL's rows go up, the window's down: rows swap places pairwise.
    for (std::size_t top = 0, bottom = height - 1; height > 0 && top < bottom; ++top, --bottom)
        swap_rows_to_window(pixels + top * width, pixels + bottom * width, width);
    if (height % 2 == 1) {
        std::uint32_t* middle = pixels + height / 2 * width;
        swap_rows_to_window(middle, middle, width);
    }
}

bool FrameCanvas::put_part(PixelRect part) {
    Display* display = glfwGetX11Display();
    // The words below are read and written in the client's byte order.
    if constexpr (std::endian::native != std::endian::little) return false;
    if (!visual_ || !display || part.width <= 0 || part.height <= 0) return false;
    // In bands of rows, so that a whole maximised frame needs no buffer of
    // its size kept for the life of the window.
    constexpr std::size_t kBandBytes = 256 * 1024;
    const auto width = static_cast<std::size_t>(part.width), height = static_cast<std::size_t>(part.height);
    const std::size_t band_rows = std::clamp<std::size_t>(kBandBytes / 4 / width, 1, height);
    if (pixels_size_ < width * band_rows) {
        pixels_.reset(new std::uint32_t[width * band_rows]);
        pixels_size_ = width * band_rows;
    }
    std::uint32_t* pixels = pixels_.get();
    XImage* image = XCreateImage(display, static_cast<Visual*>(visual_), static_cast<unsigned>(depth_), ZPixmap, 0,
                                 reinterpret_cast<char*>(pixels), static_cast<unsigned>(part.width),
                                 static_cast<unsigned>(band_rows), 32, static_cast<int>(width * 4));
    if (!image) return false;
    // In the frame's own format, so the renderer copies the bytes out as
    // they are instead of converting them with a draw of its own.
    glBindFramebuffer(GL_READ_FRAMEBUFFER, framebuffer_);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    for (std::size_t top = 0; top < height; top += band_rows) {
        const std::size_t rows = std::min(band_rows, height - top);
        const int window_y = part.y + static_cast<int>(top);
        glReadPixels(part.x, height_ - window_y - static_cast<int>(rows), part.width, static_cast<int>(rows), GL_RGBA,
                     GL_UNSIGNED_BYTE, pixels);
        frame_rows_to_window(pixels, width, rows);
        XPutImage(display, glfwGetX11Window(window_), static_cast<GC>(put_context_), image, 0, 0, part.x, window_y,
                  static_cast<unsigned>(part.width), static_cast<unsigned>(rows));
    }
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    image->data = nullptr;  // ours
    XDestroyImage(image);
    XFlush(display);
    return true;
}

namespace {

GLuint compiled(GLenum kind, const char* source) {
    GLuint shader = glCreateShader(kind);
    glShaderSource(shader, 1, &source, nullptr);
    glCompileShader(shader);
    GLint ok = GL_FALSE;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
    if (ok) return shader;
    glDeleteShader(shader);
    return 0;
}

}  // namespace

bool FrameCanvas::make_copy_program() {
    if (copy_program_ || copy_tried_) return copy_program_ != 0;
    copy_tried_ = true;  // else the blit
    // The frame's texels, one for each window pixel: a program of ours, which
    // the GL driver's shader cache keeps from one start to the next (the
    // driver's own blit shader is compiled again at every start).
    const GLuint vertex = compiled(GL_VERTEX_SHADER,
                                   "#version 330 core\n"
                                   "const vec2 corners[4] = vec2[4](vec2(-1, -1), vec2(1, -1), vec2(-1, 1), vec2(1, 1));\n"
                                   "void main() { gl_Position = vec4(corners[gl_VertexID], 0, 1); }\n");
    const GLuint fragment = compiled(GL_FRAGMENT_SHADER,
                                     "#version 330 core\n"
                                     "uniform sampler2D frame;\n"
                                     "uniform int below;\n"
                                     "out vec4 colour;\n"
                                     "void main() { colour = texelFetch(frame, ivec2(gl_FragCoord.xy) + ivec2(0, below), 0); }\n");
    if (vertex && fragment) {
        const GLuint program = glCreateProgram();
        glAttachShader(program, vertex);
        glAttachShader(program, fragment);
        glLinkProgram(program);
        GLint ok = GL_FALSE;
        glGetProgramiv(program, GL_LINK_STATUS, &ok);
        if (ok) copy_program_ = program;
        else glDeleteProgram(program);
    }
    if (vertex) glDeleteShader(vertex);
    if (fragment) glDeleteShader(fragment);
    if (copy_program_) glGenVertexArrays(1, &copy_vertices_);
    return copy_program_ != 0;
}

void FrameCanvas::present(PixelRect part) {
    // Only the window's pixels: the frame may run a pixel past its edges.
    const int right = std::min(part.x + part.width, shown_width_), bottom = std::min(part.y + part.height, shown_height_);
    part = PixelRect{std::max(part.x, 0), std::max(part.y, 0), 0, 0};
    part.width = right - part.x;
    part.height = bottom - part.y;
    if (part.width <= 0 || part.height <= 0) return;
    // Read back and put as a tick is: the renderer then draws one scene a
    // frame, and a first start compiles no program to copy with.
    if (put_part(part)) return;
    const bool whole = part == PixelRect{0, 0, shown_width_, shown_height_};
    if (!whole && !copy_sub_buffer_) part = PixelRect{0, 0, shown_width_, shown_height_};
    // GL counts rows from the bottom: the frame's extra rows lie below the window's.
    const int below = height_ - shown_height_;
    const int gl_y = shown_height_ - part.y - part.height;
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    if (make_copy_program()) {
        glViewport(0, 0, shown_width_, shown_height_);
        glDisable(GL_BLEND);
        glEnable(GL_SCISSOR_TEST);
        glScissor(part.x, gl_y, part.width, part.height);
        glUseProgram(copy_program_);
        glUniform1i(glGetUniformLocation(copy_program_, "below"), below);
        glBindVertexArray(copy_vertices_);
        glActiveTexture(GL_TEXTURE0);
        glBindTexture(GL_TEXTURE_2D, texture_);
        glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
        glDisable(GL_SCISSOR_TEST);
    } else {
        glBindFramebuffer(GL_READ_FRAMEBUFFER, framebuffer_);
        glBlitFramebuffer(part.x, gl_y + below, part.x + part.width, gl_y + below + part.height, part.x, gl_y,
                          part.x + part.width, gl_y + part.height, GL_COLOR_BUFFER_BIT, GL_NEAREST);
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
    }
    if (whole || !copy_sub_buffer_)
        glfwSwapBuffers(window_);
    else
        copy_sub_buffer_(glfwGetX11Display(), glfwGetGLXWindow(window_), part.x, gl_y, part.width, part.height);
}

}  // namespace quorin
