#include "platform/frame_canvas.h"

#include <imgui.h>
#include <imgui_internal.h>
#include <backends/imgui_impl_opengl3.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#define GL_GLEXT_PROTOTYPES
#include <GL/gl.h>
#include <GL/glext.h>
#include <GL/glx.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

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
#include <span>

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

// The first `used` of the part's lists as one draw of the frame's display.
void gather_lists(const ImDrawData& draw_data, std::size_t used, PartCommands& out) {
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
    gather_lists(draw_data, used, out);
}

namespace {
unsigned long scrolled_frame_count = 0;
unsigned long shared_put_count = 0;
}  // namespace

unsigned long scrolled_frames() { return scrolled_frame_count; }
unsigned long shared_puts() { return shared_put_count; }

void cut_to_parts(const ImDrawData& draw_data, const std::vector<PixelRect>& parts, PartCommands& out) {
    const ImVec2 origin = draw_data.DisplayPos, scale = draw_data.FramebufferScale;
    std::vector<ImVec4> cuts;
    for (const PixelRect& part : parts)
        cuts.emplace_back(origin.x + static_cast<float>(part.x) / scale.x, origin.y + static_cast<float>(part.y) / scale.y,
                          origin.x + static_cast<float>(part.x + part.width) / scale.x,
                          origin.y + static_cast<float>(part.y + part.height) / scale.y);
    out.covered = false;
    std::size_t used = 0;
    // The renderer's indices are 16 bits: a command of ours takes at most
    // this many triangles, each with vertices of its own.
    constexpr unsigned kMostTriangles = 65535 / 3;
    std::vector<int> reaching;
    for (int n = 0; n < draw_data.CmdListsCount; ++n) {
        const ImDrawList& list = *draw_data.CmdLists[n];
        if (used == out.lists.size()) out.lists.push_back(std::make_unique<ImDrawList>(nullptr));
        ImDrawList* to = out.lists[used++].get();
        to->CmdBuffer.resize(0);
        to->VtxBuffer.resize(0);
        to->IdxBuffer.resize(0);
        to->Flags = list.Flags;
        for (const ImDrawCmd& cmd : list.CmdBuffer) {
            if (cmd.UserCallback) {
                to->CmdBuffer.push_back(cmd);
                continue;
            }
            const std::optional<ImVec4> box = command_bounds(list, cmd);
            if (!box) continue;
            reaching.clear();
            for (std::size_t c = 0; c < cuts.size(); ++c) {
                const ImVec4& cut = cuts[c];
                if (box->z > cut.x && box->x < cut.z && box->w > cut.y && box->y < cut.w) reaching.push_back(static_cast<int>(c));
            }
            for (int c : reaching) {
                const ImVec4& cut = cuts[static_cast<std::size_t>(c)];
                const ImVec4 clip(std::max(cmd.ClipRect.x, cut.x), std::max(cmd.ClipRect.y, cut.y),
                                  std::min(cmd.ClipRect.z, cut.z), std::min(cmd.ClipRect.w, cut.w));
                if (clip.z <= clip.x || clip.w <= clip.y) continue;
                ImDrawCmd kept = cmd;
                kept.ClipRect = clip;
                kept.ElemCount = 0;
                const ImDrawIdx* indices = list.IdxBuffer.Data + cmd.IdxOffset;
                const ImDrawVert* vertices = list.VtxBuffer.Data + cmd.VtxOffset;
                for (unsigned t = 0; t + 3 <= cmd.ElemCount; t += 3) {
                    const ImVec2 a = vertices[indices[t]].pos, b = vertices[indices[t + 1]].pos,
                                 d = vertices[indices[t + 2]].pos;
                    if (std::max({a.x, b.x, d.x}) <= clip.x || std::min({a.x, b.x, d.x}) >= clip.z ||
                        std::max({a.y, b.y, d.y}) <= clip.y || std::min({a.y, b.y, d.y}) >= clip.w)
                        continue;
                    if (kept.ElemCount == 0) {
                        kept.VtxOffset = static_cast<unsigned>(to->VtxBuffer.Size);
                        kept.IdxOffset = static_cast<unsigned>(to->IdxBuffer.Size);
                    }
                    for (unsigned k = 0; k < 3; ++k) {
                        to->IdxBuffer.push_back(static_cast<ImDrawIdx>(kept.ElemCount + k));
                        to->VtxBuffer.push_back(vertices[indices[t + k]]);
                    }
                    kept.ElemCount += 3;
                    if (kept.ElemCount / 3 == kMostTriangles) {
                        to->CmdBuffer.push_back(kept);
                        kept.ElemCount = 0;
                    }
                }
                if (kept.ElemCount) to->CmdBuffer.push_back(kept);
            }
        }
        if (to->CmdBuffer.empty()) --used;
    }
    gather_lists(draw_data, used, out);
}

std::vector<void*> take_changed_textures(bool& unknown) {
    unknown = changed_unknown;
    changed_unknown = false;
    std::vector<void*> out;
    out.swap(changed_textures);
    return out;
}

FrameChange DrawnFrame::changes_since_last(const ImDrawData& draw_data, const std::vector<ListScroll>& scrolls) {
    next_head_.clear();
    append(next_head_, draw_data.DisplayPos.x), append(next_head_, draw_data.DisplayPos.y);
    append(next_head_, draw_data.DisplaySize.x), append(next_head_, draw_data.DisplaySize.y);
    append(next_head_, draw_data.FramebufferScale.x), append(next_head_, draw_data.FramebufferScale.y);
    append(next_head_, draw_data.CmdListsCount);
    next_.resize(static_cast<std::size_t>(draw_data.CmdListsCount));
    for (int n = 0; n < draw_data.CmdListsCount; ++n) {
        const ImDrawList& list = *draw_data.CmdLists[n];
        List& kept = next_[static_cast<std::size_t>(n)];
        std::vector<unsigned char>& out = kept.bytes;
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
        kept.cmds.assign(list.CmdBuffer.begin(), list.CmdBuffer.end());
        kept.vertices.assign(list.VtxBuffer.begin(), list.VtxBuffer.end());
        kept.indices.assign(list.IdxBuffer.begin(), list.IdxBuffer.end());
        kept.bounds = drawn_bounds(draw_data, list);
    }
    auto same = [](const List& a, const List& b) {
        return a.bytes == b.bytes && a.indices == b.indices && a.vertices.size() == b.vertices.size() &&
               (a.vertices.empty() ||
                std::memcmp(a.vertices.data(), b.vertices.data(), a.vertices.size() * sizeof(ImDrawVert)) == 0);
    };
    FrameChange change;
    std::vector<std::size_t> changed_lists;
    if (next_head_ != last_head_) {
        const ImVec2 scale = draw_data.FramebufferScale;
        change.part = PixelRect{0, 0, static_cast<int>(draw_data.DisplaySize.x * scale.x),
                                static_cast<int>(draw_data.DisplaySize.y * scale.y)};
    } else {
        for (std::size_t n = 0; n < next_.size(); ++n) {
            if (same(next_[n], last_[n])) continue;
            changed_lists.push_back(n);
            for (const auto& bounds : {last_[n].bounds, next_[n].bounds})
                if (bounds) change.part = change.part ? union_of(*change.part, *bounds) : *bounds;
        }
    }
    // The largest list that scrolled, if its window and rectangle stayed.
    if (change.part && !changed_lists.empty()) {
        const ListScroll* best = nullptr;
        float by = 0;
        for (const ListScroll& now : scrolls) {
            if (now.list < 0 || now.list >= draw_data.CmdListsCount) continue;
            for (const ListScroll& before : last_scrolls_) {
                if (before.window != now.window || before.list != now.list ||
                    std::memcmp(&before.clip, &now.clip, sizeof now.clip) != 0 || before.scroll_y == now.scroll_y)
                    continue;
                const auto area = [](const ImVec4& r) { return (r.z - r.x) * (r.w - r.y); };
                if (!best || area(now.clip) > area(best->clip)) best = &now, by = now.scroll_y - before.scroll_y;
            }
        }
        if (best) change.scrolled = scrolled(draw_data, *best, by, *change.part, changed_lists);
    }
    last_head_.swap(next_head_);
    last_.swap(next_);
    last_scrolls_ = scrolls;
    return change;
}

namespace {

long long area_of(const PixelRect& r) { return static_cast<long long>(r.width) * r.height; }

std::optional<PixelRect> intersection(const PixelRect& a, const PixelRect& b) {
    const int left = std::max(a.x, b.x), top = std::max(a.y, b.y);
    const int right = std::min(a.x + a.width, b.x + b.width), bottom = std::min(a.y + a.height, b.y + b.height);
    if (right <= left || bottom <= top) return std::nullopt;
    return PixelRect{left, top, right - left, bottom - top};
}

PixelRect moved_by(PixelRect r, int rows) {
    r.y += rows;
    return r;
}

// `a` less `b`: up to four bands.
void add_difference(const PixelRect& a, const PixelRect& b, std::vector<PixelRect>& out) {
    const std::optional<PixelRect> both = intersection(a, b);
    if (!both) return out.push_back(a);
    if (both->y > a.y) out.push_back(PixelRect{a.x, a.y, a.width, both->y - a.y});
    if (both->y + both->height < a.y + a.height)
        out.push_back(PixelRect{a.x, both->y + both->height, a.width, a.y + a.height - both->y - both->height});
    if (both->x > a.x) out.push_back(PixelRect{a.x, both->y, both->x - a.x, both->height});
    if (both->x + both->width < a.x + a.width)
        out.push_back(PixelRect{both->x + both->width, both->y, a.x + a.width - both->x - both->width, both->height});
}

// One primitive reaching into the part a scroll moves: a triangle, or a
// rectangle of one colour over all of the part (before and after the move).
struct Primitive {
    const ImDrawVert* vertices[3] = {};
    ImTextureRef texture;
    PixelRect scissor;  // cut to the part
    PixelRect box;      // where it may draw, cut to the part
    bool cover = false;
    bool callback = false;
};

// Framebuffer pixels of a point, as floating point.
struct PixelSpace {
    ImVec2 origin, scale;
    int width = 0, height = 0;
    PixelRect box_of(const ImDrawVert* const* v, int count, const PixelRect& scissor) const {
        float left = HUGE_VALF, top = HUGE_VALF, right = -HUGE_VALF, bottom = -HUGE_VALF;
        for (int i = 0; i < count; ++i) {
            left = std::min(left, v[i]->pos.x), right = std::max(right, v[i]->pos.x);
            top = std::min(top, v[i]->pos.y), bottom = std::max(bottom, v[i]->pos.y);
        }
        const int l = static_cast<int>(std::floor((left - origin.x) * scale.x));
        const int t = static_cast<int>(std::floor((top - origin.y) * scale.y));
        const int r = static_cast<int>(std::ceil((right - origin.x) * scale.x));
        const int b = static_cast<int>(std::ceil((bottom - origin.y) * scale.y));
        return intersection(PixelRect{l, t, r - l, b - t}, scissor).value_or(PixelRect{});
    }
    // Every pixel of `whole` lies inside the rectangle from `low` to `high`.
    bool covers(const ImDrawVert& low, const ImDrawVert& high, const PixelRect& whole) const {
        return (low.pos.x - origin.x) * scale.x <= static_cast<float>(whole.x) &&
               (low.pos.y - origin.y) * scale.y <= static_cast<float>(whole.y) &&
               (high.pos.x - origin.x) * scale.x >= static_cast<float>(whole.x + whole.width) &&
               (high.pos.y - origin.y) * scale.y >= static_cast<float>(whole.y + whole.height);
    }
    // The framebuffer row on the sixteenth of a pixel that a vertex lies
    // on, to within a sixty-fourth of that; none when it lies between.
    std::optional<double> row_on_grid(const ImDrawVert& v) const {
        const double y = (static_cast<double>(v.pos.y) - origin.y) * scale.y * 16;
        const double gy = std::round(y);
        if (std::abs(y - gy) > 1.0 / 64) return std::nullopt;
        return gy / 16;
    }
};

// The primitives of `lists` that reach into `part`, in drawing order;
// `whole` is where a cover must reach (both places).
// Those whose box lies inside `left_out` are left out.
template <class Lists>
std::vector<Primitive> primitives_in(const ImDrawData& draw_data, const Lists& lists, PixelRect part, PixelRect whole,
                                     const PixelSpace& space, std::optional<PixelRect> left_out = std::nullopt) {
    std::vector<Primitive> out;
    for (const auto& list : lists) {
        for (const ImDrawCmd& cmd : list.cmds) {
            const PixelRect scissor_all = scissor_of(draw_data, cmd.ClipRect);
            const std::optional<PixelRect> scissor = intersection(scissor_all, part);
            if (!scissor) continue;
            if (cmd.UserCallback) {
                Primitive p;
                p.callback = true;
                p.box = p.scissor = *scissor;
                out.push_back(p);
                continue;
            }
            const ImDrawIdx* idx = list.indices.data() + cmd.IdxOffset;
            const ImDrawVert* vtx = list.vertices.data() + cmd.VtxOffset;
            for (unsigned t = 0; t + 3 <= cmd.ElemCount;) {
                // The toolkit's rectangles: two triangles over four corners.
                if (t + 6 <= cmd.ElemCount && idx[t + 3] == idx[t] && idx[t + 4] == idx[t + 2]) {
                    const ImDrawVert* q[4] = {vtx + idx[t], vtx + idx[t + 1], vtx + idx[t + 2], vtx + idx[t + 5]};
                    const bool flat = std::all_of(q + 1, q + 4, [&](const ImDrawVert* v) {
                        return v->col == q[0]->col && v->uv.x == q[0]->uv.x && v->uv.y == q[0]->uv.y;
                    });
                    const bool square = q[0]->pos.y == q[1]->pos.y && q[1]->pos.x == q[2]->pos.x &&
                                        q[2]->pos.y == q[3]->pos.y && q[3]->pos.x == q[0]->pos.x;
                    if (flat && square && space.covers(*q[0], *q[2], whole) &&
                        intersection(scissor_all, whole) == whole) {
                        {
                            Primitive p;
                            p.cover = true;
                            p.vertices[0] = q[0], p.vertices[1] = q[1], p.vertices[2] = q[2];
                            p.texture = cmd.TexRef;
                            p.scissor = *scissor;
                            p.box = *scissor;
                            out.push_back(p);
                            t += 6;
                            continue;
                        }
                    }
                }
                Primitive p;
                p.vertices[0] = vtx + idx[t], p.vertices[1] = vtx + idx[t + 1], p.vertices[2] = vtx + idx[t + 2];
                t += 3;
                const PixelRect box = space.box_of(p.vertices, 3, *scissor);
                if (box.width <= 0 || box.height <= 0) continue;
                if (left_out && intersection(box, *left_out) == box) continue;
                p.texture = cmd.TexRef;
                p.scissor = *scissor;
                p.box = box;
                out.push_back(p);
            }
        }
    }
    return out;
}

// Walks two sequences of primitives in order, pairing those that `match`,
// with a short look ahead for primitives that came or went (a row under
// the pointer, a new picture): `added` is told of each new one left
// unpaired, `gone` of each old one, `paired` of each new one paired.
template <class Match, class Added, class Gone, class Paired>
void align(const std::vector<Primitive>& after, const std::vector<Primitive>& before, const Match& match,
           const Added& added, const Gone& gone, const Paired& paired) {
    constexpr std::size_t kLookAhead = 48;
    std::size_t i = 0, j = 0;
    while (i < after.size() && j < before.size()) {
        if (match(after[i], before[j])) {
            paired(after[i], before[j]);
            ++i, ++j;
            continue;
        }
        std::size_t skip_before = 0, skip_after = 0;
        for (std::size_t k = 1; k <= kLookAhead && !skip_before && !skip_after; ++k) {
            if (j + k < before.size() && match(after[i], before[j + k])) skip_before = k;
            else if (i + k < after.size() && match(after[i + k], before[j])) skip_after = k;
        }
        if (!skip_before && !skip_after) skip_before = skip_after = 1;
        for (std::size_t k = 0; k < skip_after; ++k) added(after[i + k]);
        for (std::size_t k = 0; k < skip_before; ++k) gone(before[j + k]);
        i += skip_after, j += skip_before;
    }
    for (; i < after.size(); ++i) added(after[i]);
    for (; j < before.size(); ++j) gone(before[j]);
}

// Rectangles to draw, each new one joined to the last when that adds
// little: the triangles of one shape come one after another.
constexpr std::size_t kMostRects = 96;
struct DrawnRects {
    std::vector<PixelRect> rects;
    void add(const PixelRect& box) {
        if (box.width <= 0 || box.height <= 0) return;
        if (!rects.empty()) {
            PixelRect& last = rects.back();
            const PixelRect both = union_of(last, box);
            if (area_of(both) <= area_of(last) + area_of(box) + 256) return (void)(last = both);
        }
        rects.push_back(box);
    }
};

bool same_texture(const ImTextureRef& a, const ImTextureRef& b) {
    return a._TexData == b._TexData && a._TexID == b._TexID;
}

bool same_vertex(const ImDrawVert& a, const ImDrawVert& b) {
    return a.pos.x == b.pos.x && a.pos.y == b.pos.y && a.uv.x == b.uv.x && a.uv.y == b.uv.y && a.col == b.col;
}

}  // namespace

std::optional<ScrolledPart> DrawnFrame::scrolled(const ImDrawData& draw_data, const ListScroll& now, float by,
                                                 PixelRect changed, const std::vector<std::size_t>& changed_lists) const {
    PixelSpace space{draw_data.DisplayPos, draw_data.FramebufferScale,
                     static_cast<int>(draw_data.DisplaySize.x * draw_data.FramebufferScale.x),
                     static_cast<int>(draw_data.DisplaySize.y * draw_data.FramebufferScale.y)};
    const double rows_exact = static_cast<double>(by) * space.scale.y;
    const int rows = static_cast<int>(std::lround(rows_exact));
    if (rows == 0 || static_cast<double>(rows) != rows_exact) return std::nullopt;
    // The list's rectangle in whole pixels, inside the display.
    const int left = static_cast<int>(std::ceil((now.clip.x - space.origin.x) * space.scale.x));
    const int top = static_cast<int>(std::ceil((now.clip.y - space.origin.y) * space.scale.y));
    const int right = static_cast<int>(std::floor((now.clip.z - space.origin.x) * space.scale.x));
    const int bottom = static_cast<int>(std::floor((now.clip.w - space.origin.y) * space.scale.y));
    const std::optional<PixelRect> shown =
        intersection(PixelRect{left, top, right - left, bottom - top}, PixelRect{0, 0, space.width, space.height});
    if (!shown || std::abs(rows) >= shown->height) return std::nullopt;
    // Content moved up by `rows`: what stood at y + rows stands at y.
    const PixelRect to{shown->x, shown->y + std::max(0, -rows), shown->width, shown->height - std::abs(rows)};
    const PixelRect from = moved_by(to, rows);
    const PixelRect both = union_of(to, from);
    const std::vector<Primitive> after = primitives_in(draw_data, next_, to, both, space);
    const std::vector<Primitive> before = primitives_in(draw_data, last_, from, both, space);

    const double moved = static_cast<double>(by);
    // Paired primitives: the same but for where they are, a scroll apart
    // to within what the renderer cannot tell.
    constexpr double kNear = 1.0 / 1024;
    auto match = [&](const Primitive& a, const Primitive& b) {
        if (a.callback || b.callback || a.cover != b.cover || !same_texture(a.texture, b.texture)) return false;
        if (a.cover)
            return same_vertex(*a.vertices[0], *b.vertices[0]) && same_vertex(*a.vertices[1], *b.vertices[1]) &&
                   same_vertex(*a.vertices[2], *b.vertices[2]);
        if (a.scissor != moved_by(b.scissor, -rows)) return false;
        for (int k = 0; k < 3; ++k) {
            const ImDrawVert &va = *a.vertices[k], &vb = *b.vertices[k];
            if (va.col != vb.col || va.uv.x != vb.uv.x || va.uv.y != vb.uv.y ||
                std::abs(static_cast<double>(va.pos.x) - vb.pos.x) > kNear ||
                std::abs(static_cast<double>(vb.pos.y) - va.pos.y - moved) > kNear)
                return false;
        }
        return true;
    };
    // Of one colour, and its corners in the same columns and on the same
    // sixteenths of a row in both places: the renderer rounds each corner
    // to a finer grid first, so it draws the same pixels there. A column
    // may lie anywhere (text stands on fractions of a pixel): only the rows
    // move, and the same number goes through the same sums. A picture of
    // ours may be scaled, and its samples between texels would differ with
    // the place; the toolkit's atlas is drawn texel for pixel in height.
    auto movable = [&](const Primitive& a, const Primitive& b) {
        if (a.cover) return true;
        if (a.vertices[0]->col != a.vertices[1]->col || a.vertices[1]->col != a.vertices[2]->col) return false;
        const bool one_texel = a.vertices[0]->uv.x == a.vertices[1]->uv.x && a.vertices[1]->uv.x == a.vertices[2]->uv.x &&
                               a.vertices[0]->uv.y == a.vertices[1]->uv.y && a.vertices[1]->uv.y == a.vertices[2]->uv.y;
        if (!one_texel && !a.texture._TexData) return false;
        for (int k = 0; k < 3; ++k) {
            if (a.vertices[k]->pos.x != b.vertices[k]->pos.x) return false;
            const std::optional<double> at = space.row_on_grid(*a.vertices[k]), was = space.row_on_grid(*b.vertices[k]);
            if (!at || !was || *was - *at != rows_exact) return false;
        }
        return true;
    };
    DrawnRects drawn;
    align(after, before, match, [&](const Primitive& p) { drawn.add(p.box); },
          [&](const Primitive& p) {
              if (auto box = intersection(moved_by(p.box, -rows), to)) drawn.add(*box);
          },
          [&](const Primitive& a, const Primitive& b) {
              if (movable(a, b)) return;
              drawn.add(a.box);
              if (auto box = intersection(moved_by(b.box, -rows), to)) drawn.add(*box);
          });
    // What scrolled into sight.
    std::vector<PixelRect> pieces;
    add_difference(*shown, to, pieces);
    // Outside where the pixels go: what the changed lists draw otherwise
    // there, primitive by primitive in place.
    const PixelRect display{0, 0, space.width, space.height};
    for (std::size_t n : changed_lists) {
        const std::vector<Primitive> now_drawn =
            primitives_in(draw_data, std::span(next_).subspan(n, 1), display, both, space, to);
        const std::vector<Primitive> last_drawn =
            primitives_in(draw_data, std::span(last_).subspan(n, 1), display, both, space, to);
        auto in_place = [&](const Primitive& a, const Primitive& b) {
            if (a.callback || b.callback || a.cover != b.cover || !same_texture(a.texture, b.texture) ||
                a.scissor != b.scissor)
                return false;
            return same_vertex(*a.vertices[0], *b.vertices[0]) && same_vertex(*a.vertices[1], *b.vertices[1]) &&
                   same_vertex(*a.vertices[2], *b.vertices[2]);
        };
        align(now_drawn, last_drawn, in_place, [&](const Primitive& p) { add_difference(p.box, to, pieces); },
              [&](const Primitive& p) { add_difference(p.box, to, pieces); }, [](const Primitive&, const Primitive&) {});
    }
    for (const PixelRect& piece : pieces) drawn.add(piece);
    // Many scattered changes: drawing the part whole costs less.
    if (drawn.rects.size() > kMostRects) return std::nullopt;
    std::vector<PixelRect> parts = apart(std::move(drawn.rects));
    long long drawn_area = 0;
    for (const PixelRect& r : parts) drawn_area += area_of(r);
    // Moving costs a copy and the cut commands: worth it only for a good part.
    if (drawn_area * 3 > area_of(changed) * 2) return std::nullopt;
    return ScrolledPart{from, to, std::move(parts)};
}

std::vector<ListScroll> list_scrolls(const ImDrawData& draw_data) {
    std::vector<ListScroll> out;
    const ImGuiContext* context = ImGui::GetCurrentContext();
    if (!context) return out;
    for (const ImGuiWindow* window : context->Windows) {
        if (!window->Active || window->ScrollMax.y <= 0) continue;
        for (int n = 0; n < draw_data.CmdListsCount; ++n)
            if (draw_data.CmdLists[n] == window->DrawList)
                out.push_back(ListScroll{n, window->ID, window->Scroll.y,
                                         ImVec4(window->InnerClipRect.Min.x, window->InnerClipRect.Min.y,
                                                window->InnerClipRect.Max.x, window->InnerClipRect.Max.y)});
    }
    return out;
}

std::vector<PixelRect> apart(std::vector<PixelRect> rects) {
    std::erase_if(rects, [](const PixelRect& r) { return r.width <= 0 || r.height <= 0; });
    // Two close ones cost less as one when their union adds little; too
    // many cost a pass over the commands each, and then the pair whose
    // union adds least becomes one.
    constexpr long long kSlack = 2048;
    constexpr std::size_t kMost = 16;
    for (bool merged = true; merged;) {
        merged = false;
        for (std::size_t a = 0; a < rects.size(); ++a)
            for (std::size_t b = a + 1; b < rects.size(); ++b) {
                const PixelRect both = union_of(rects[a], rects[b]);
                if (area_of(both) <= area_of(rects[a]) + area_of(rects[b]) + kSlack) {
                    rects[a] = both;
                    rects.erase(rects.begin() + static_cast<std::ptrdiff_t>(b));
                    merged = true;
                    b = a;  // the grown one against all after it again
                }
            }
        if (!merged && rects.size() > kMost) {
            std::size_t best_a = 0, best_b = 1;
            long long best = std::numeric_limits<long long>::max();
            for (std::size_t a = 0; a < rects.size(); ++a)
                for (std::size_t b = a + 1; b < rects.size(); ++b) {
                    const long long added = area_of(union_of(rects[a], rects[b])) - area_of(rects[a]) - area_of(rects[b]);
                    if (added < best) best = added, best_a = a, best_b = b;
                }
            rects[best_a] = union_of(rects[best_a], rects[best_b]);
            rects.erase(rects.begin() + static_cast<std::ptrdiff_t>(best_b));
            merged = true;
        }
    }
    // Those that still overlap are cut, so that no pixel is drawn twice.
    std::vector<PixelRect> out;
    for (const PixelRect& rect : rects) {
        std::vector<PixelRect> pieces{rect}, cut;
        for (const PixelRect& kept : out) {
            cut.clear();
            for (const PixelRect& piece : pieces) add_difference(piece, kept, cut);
            pieces.swap(cut);
        }
        out.insert(out.end(), pieces.begin(), pieces.end());
    }
    return out;
}

namespace {

// The window of `visual` and `depth` takes put frames (see display_takes_put_frames).
bool window_takes_put_frames(Display* display, const Visual* visual, int depth) {
    if (!display || !visual || visual->c_class != TrueColor || visual->red_mask != 0xff0000 ||
        visual->green_mask != 0xff00 || visual->blue_mask != 0xff || ImageByteOrder(display) != LSBFirst)
        return false;
    int formats = 0;
    XPixmapFormatValues* format = XListPixmapFormats(display, &formats);
    bool words = false;
    for (int i = 0; i < formats; ++i)
        if (format[i].depth == depth && format[i].bits_per_pixel == 32) words = true;
    if (format) XFree(format);
    return words;
}

}  // namespace

FrameCanvas::FrameCanvas(GLFWwindow* window) : window_(window) {
    // Asked of the context: this window library cannot tell it.
    GLboolean buffers = GL_TRUE;
    glGetBooleanv(GL_DOUBLEBUFFER, &buffers);
    double_buffered_ = buffers == GL_TRUE;
    Display* display = glfwGetX11Display();
    const char* extensions = display ? glXQueryExtensionsString(display, DefaultScreen(display)) : nullptr;
    if (extensions && std::strstr(extensions, "GLX_MESA_copy_sub_buffer"))
        copy_sub_buffer_ = reinterpret_cast<decltype(copy_sub_buffer_)>(
            glXGetProcAddress(reinterpret_cast<const GLubyte*>("glXCopySubBufferMESA")));
    XWindowAttributes attributes{};
    const Window x11 = glfwGetX11Window(window);
    if (display && x11 && XGetWindowAttributes(display, x11, &attributes) &&
        window_takes_put_frames(display, attributes.visual, attributes.depth)) {
        visual_ = attributes.visual;
        depth_ = attributes.depth;
        put_context_ = XCreateGC(display, x11, 0, nullptr);
        if (!put_context_) visual_ = nullptr;
    }
}

bool display_takes_put_frames(Display* display) {
    if (!display) return false;
    const int screen = DefaultScreen(display);
    return window_takes_put_frames(display, DefaultVisual(display, screen), DefaultDepth(display, screen));
}

FrameCanvas::~FrameCanvas() {
    drop_shared();
    if (put_context_) XFreeGC(glfwGetX11Display(), static_cast<GC>(put_context_));
    if (copy_program_) glDeleteProgram(copy_program_);
    if (copy_vertices_) glDeleteVertexArrays(1, &copy_vertices_);
    if (framebuffer_) glDeleteFramebuffers(1, &framebuffer_);
    if (texture_) glDeleteTextures(1, &texture_);
    if (move_framebuffer_) glDeleteFramebuffers(1, &move_framebuffer_);
    if (move_texture_) glDeleteTextures(1, &move_texture_);
}

bool FrameCanvas::kept(int width, int height) const {
    return kept_ && framebuffer_ && width == shown_width_ && height == shown_height_;
}

namespace {

// Gives `framebuffer` (made on first use, with its texture) a colour
// texture of width x height; leaves `framebuffer` bound.
void size_framebuffer(GLuint& framebuffer, GLuint& texture, int width, int height) {
    if (!framebuffer) {
        glGenFramebuffers(1, &framebuffer);
        glGenTextures(1, &texture);
    }
    GLint bound = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(bound));
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
    glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
}

}  // namespace

void FrameCanvas::make(int width, int height) {
    if (framebuffer_ && width == width_ && height == height_) return;
    size_framebuffer(framebuffer_, texture_, width, height);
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

bool FrameCanvas::make_move_storage(int width, int height) {
    if (move_framebuffer_ && move_width_ >= width && move_height_ >= height) return false;
    move_width_ = std::max(move_width_, width);
    move_height_ = std::max(move_height_, height);
    size_framebuffer(move_framebuffer_, move_texture_, move_width_, move_height_);
    return true;
}

void FrameCanvas::prepare_moves(const ImDrawData& draw_data, const std::vector<ListScroll>& scrolls) {
    if (!kept_) return;
    int width = 0, height = 0;
    for (const ListScroll& scroll : scrolls) {
        const PixelRect rect = scissor_of(draw_data, scroll.clip);
        width = std::max(width, std::min(rect.width, width_));
        height = std::max(height, std::min(rect.height, height_));
    }
    if (width <= 0 || height <= 0 || !make_move_storage(width, height)) return;
    // Written once as a move writes it, so that its pages are the
    // process's before the first frame that scrolls.
    glBindFramebuffer(GL_READ_FRAMEBUFFER, framebuffer_);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, move_framebuffer_);
    glBlitFramebuffer(0, 0, width, height, 0, 0, width, height, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

void FrameCanvas::draw_scrolled(ImDrawData& draw_data, const ScrolledPart& scrolled, const float clear_colour[4]) {
    const PixelRect& from = scrolled.from;
    const PixelRect& to = scrolled.to;
    // Through a framebuffer of its own: the two places overlap.
    make_move_storage(from.width, from.height);
    const int from_gl = height_ - from.y - from.height, to_gl = height_ - to.y - to.height;
    glBindFramebuffer(GL_READ_FRAMEBUFFER, framebuffer_);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, move_framebuffer_);
    glBlitFramebuffer(from.x, from_gl, from.x + from.width, from_gl + from.height, 0, 0, from.width, from.height,
                      GL_COLOR_BUFFER_BIT, GL_NEAREST);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, move_framebuffer_);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, framebuffer_);
    glBlitFramebuffer(0, 0, to.width, to.height, to.x, to_gl, to.x + to.width, to_gl + to.height, GL_COLOR_BUFFER_BIT,
                      GL_NEAREST);
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
    glViewport(0, 0, width_, height_);
    glEnable(GL_SCISSOR_TEST);
    glClearColor(clear_colour[0], clear_colour[1], clear_colour[2], clear_colour[3]);
    for (const PixelRect& part : scrolled.drawn) {
        glScissor(part.x, height_ - part.y - part.height, part.width, part.height);
        glClear(GL_COLOR_BUFFER_BIT);
    }
    glDisable(GL_SCISSOR_TEST);
    cut_to_parts(draw_data, scrolled.drawn, part_);
    part_of_kept_ = std::nullopt;
    ImGui_ImplOpenGL3_RenderDrawData(&part_.data);
    ++scrolled_frame_count;
    present(to);
    for (const PixelRect& part : scrolled.drawn)
        if (intersection(part, to) != part) present(part);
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

namespace {

// A whole maximised frame of 1280x800 in one put; larger parts go in bands.
// The puts of the frames after it take the segment's bytes in turn, so
// that one seldom waits for the server to have read an earlier one.
constexpr std::size_t kSharedBytes = 4u << 20;

bool g_attach_refused = false;
int note_attach_refused(Display*, XErrorEvent*) {
    g_attach_refused = true;
    return 0;
}

}  // namespace

bool FrameCanvas::make_shared(std::size_t bytes) {
    drop_shared();
    Display* display = glfwGetX11Display();
    if (!XShmQueryExtension(display)) return false;
    const int id = ::shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0) return false;
    void* address = ::shmat(id, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
        ::shmctl(id, IPC_RMID, nullptr);
        return false;
    }
    XShmSegmentInfo info{};
    info.shmid = id;
    info.shmaddr = static_cast<char*>(address);
    info.readOnly = True;
    // A server elsewhere, or one that may not see this process's memory,
    // refuses the segment with an error, not a status: it is caught here
    // instead of ending the program.
    XSync(display, False);
    g_attach_refused = false;
    XErrorHandler before = XSetErrorHandler(note_attach_refused);
    const bool attached = XShmAttach(display, &info) && (XSync(display, False), !g_attach_refused);
    XSetErrorHandler(before);
    // Removed now, so that it goes with the last of the two that hold it,
    // however this process ends.
    ::shmctl(id, IPC_RMID, nullptr);
    if (!attached) {
        ::shmdt(address);
        return false;
    }
    shared_segment_ = info.shmseg;
    shared_id_ = id;
    shared_pixels_ = info.shmaddr;
    shared_bytes_ = bytes;
    shared_puts_.clear();
    shared_next_ = 0;
    return true;
}

void FrameCanvas::drop_shared() {
    if (!shared_pixels_) return;
    // After the puts that read it, in the order the server handles them.
    if (Display* display = glfwGetX11Display()) {
        XShmSegmentInfo info{};
        info.shmseg = shared_segment_;
        info.shmid = shared_id_;
        info.shmaddr = shared_pixels_;
        XShmDetach(display, &info);
        XFlush(display);
    }
    ::shmdt(shared_pixels_);
    shared_pixels_ = nullptr;
    shared_bytes_ = 0;
    shared_id_ = -1;
    shared_puts_.clear();
    shared_next_ = 0;
}

std::size_t FrameCanvas::take_shared(std::size_t bytes) {
    const std::size_t begin = shared_next_ + bytes <= shared_bytes_ ? shared_next_ : 0;
    const std::size_t end = begin + bytes;
    // The server handles a client's requests in order: once it has handled
    // the newest put that reads these bytes, every earlier one is done too.
    // Its replies and events say how far it got; no completion events are
    // asked for, as each would wake the window loop once more.
    unsigned long newest = 0;
    for (const SharedPut& put : shared_puts_)
        if (put.begin < end && begin < put.end) newest = put.request;
    Display* display = glfwGetX11Display();
    if (newest != 0 && LastKnownRequestProcessed(display) < newest) {
        XEventsQueued(display, QueuedAfterReading);
        if (LastKnownRequestProcessed(display) < newest) XSync(display, False);
    }
    const unsigned long handled = LastKnownRequestProcessed(display);
    while (!shared_puts_.empty() && shared_puts_.front().request <= handled) shared_puts_.pop_front();
    shared_next_ = (end + 63) & ~std::size_t{63};
    return begin;
}

bool FrameCanvas::put_shared(PixelRect part) {
    Display* display = glfwGetX11Display();
    if (shared_refused_) return false;
    if (!shared_pixels_ && !make_shared(kSharedBytes)) {
        shared_refused_ = true;
        return false;
    }
    const auto width = static_cast<std::size_t>(part.width), height = static_cast<std::size_t>(part.height);
    const std::size_t band_rows = std::clamp<std::size_t>(shared_bytes_ / 4 / width, 1, height);
    if (band_rows * width * 4 > shared_bytes_) return false;  // a row wider than the segment
    XShmSegmentInfo info{};
    info.shmseg = shared_segment_;
    info.shmid = shared_id_;
    info.shmaddr = shared_pixels_;
    info.readOnly = True;
    glBindFramebuffer(GL_READ_FRAMEBUFFER, framebuffer_);
    glPixelStorei(GL_PACK_ALIGNMENT, 4);
    for (std::size_t top = 0; top < height; top += band_rows) {
        const std::size_t rows = std::min(band_rows, height - top);
        const int window_y = part.y + static_cast<int>(top);
        const std::size_t begin = take_shared(width * rows * 4);
        auto* pixels = reinterpret_cast<std::uint32_t*>(shared_pixels_ + begin);
        glReadPixels(part.x, height_ - window_y - static_cast<int>(rows), part.width, static_cast<int>(rows), GL_RGBA,
                     GL_UNSIGNED_BYTE, pixels);
        frame_rows_to_window(pixels, width, rows);
        XImage* image = XShmCreateImage(display, static_cast<Visual*>(visual_), static_cast<unsigned>(depth_),
                                        ZPixmap, reinterpret_cast<char*>(pixels), &info,
                                        static_cast<unsigned>(part.width), static_cast<unsigned>(rows));
        if (!image) {
            glBindFramebuffer(GL_FRAMEBUFFER, 0);
            return false;
        }
        XShmPutImage(display, glfwGetX11Window(window_), static_cast<GC>(put_context_), image, 0, 0, part.x,
                     window_y, static_cast<unsigned>(part.width), static_cast<unsigned>(rows), False);
        shared_puts_.push_back({NextRequest(display) - 1, begin, begin + width * rows * 4});
        image->data = nullptr;  // the segment's
        XDestroyImage(image);
    }
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    XFlush(display);
    ++shared_put_count;
    return true;
}

bool FrameCanvas::put_part(PixelRect part) {
    Display* display = glfwGetX11Display();
    // The words below are read and written in the client's byte order.
    if constexpr (std::endian::native != std::endian::little) return false;
    if (!visual_ || !display || part.width <= 0 || part.height <= 0) return false;
    if (put_shared(part)) return true;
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
    // A window made with one buffer (its display takes put frames, this
    // visual does not) was drawn into directly: only a flush shows it.
    if (!double_buffered_)
        glFlush();
    else if (whole || !copy_sub_buffer_)
        glfwSwapBuffers(window_);
    else
        copy_sub_buffer_(glfwGetX11Display(), glfwGetGLXWindow(window_), part.x, gl_y, part.width, part.height);
}

}  // namespace quorin
