// The last whole frame kept in an offscreen framebuffer, so that an
// animation tick redraws and presents only its pictures' rectangle.
#pragma once

#include <imgui.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

struct GLFWwindow;
struct _XDisplay;

namespace quorin {

// The program's textures are GL names held as pointers; the toolkit's are
// 64-bit numbers.
inline ImTextureID as_texture_id(const void* texture) {
    return static_cast<ImTextureID>(reinterpret_cast<std::uintptr_t>(texture));
}
inline void* as_texture(ImTextureID id) { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(id)); }

// Window pixels, origin at the top left.
struct PixelRect {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const PixelRect&) const = default;
};

// The textures the draw data uses, each once.
std::vector<void*> drawn_textures(const ImDrawData& draw_data);

// The framebuffer pixels that draws of `textures` cover (inside their clip
// rectangles), rounded outwards; none when they draw nothing.
std::optional<PixelRect> textures_rect(const ImDrawData& draw_data, const std::vector<void*>& textures);

// Counts changes of the pictures of textures the frames draw (made or
// replaced), so that a frame drawing the same commands is still shown;
// keeps which textures changed (none: one that cannot be told, such as the
// toolkit's glyph atlas) until they are taken.
void note_texture_change(void* texture = nullptr);
unsigned long texture_changes();
// The textures changed since the last call; `unknown` when a change did
// not say which.
std::vector<void*> take_changed_textures(bool& unknown);

// Whether a texture's picture has no pixel that lets what is under it show
// through; said by whoever writes its pixels, and held until said again.
void note_texture_opaque(void* texture, bool opaque);
bool texture_is_opaque(void* texture);
// Counts the changes of what note_texture_opaque holds.
unsigned long texture_opacity_changes();

// The commands of a draw data that reach into a part of the framebuffer,
// each cut to it, as draw lists of their own: drawing them draws the part's
// pixels as the whole draw data would, with fewer vertices to go through.
// Commands under the last opaque picture that covers every pixel of the
// part are left out too, and then the part need not be cleared first; the
// cover itself is drawn without blending (a callback around it).
struct PartCommands {
    std::vector<std::unique_ptr<ImDrawList>> lists;
    ImDrawData data;
    bool covered = false;
};
void cut_to_part(const ImDrawData& draw_data, PixelRect part, PartCommands& out);

// Pixels read back from GL (rows upwards, RGBA bytes) turned in place into
// what an X image of 32-bit 0xAARRGGBB words on a little-endian client
// holds (rows downwards).
void frame_rows_to_window(std::uint32_t* pixels, std::size_t width, std::size_t height);

// Two rectangles' union; an empty one counts as none.
PixelRect union_of(const PixelRect& a, const PixelRect& b);

// A toolkit window's draw list that can scroll: which list of the draw
// data it is, the window, how far its content is scrolled (points) and the
// rectangle its content is cut to.
struct ListScroll {
    int list = -1;
    unsigned window = 0;
    float scroll_y = 0;
    ImVec4 clip{};
};
// The draw lists of the toolkit's windows that can scroll, from the
// toolkit's own records of the frame just rendered.
std::vector<ListScroll> list_scrolls(const ImDrawData& draw_data);

// A frame in which a list scrolled by whole pixels: the kept pixels of
// `from` go to `to` (of the same size), then the rectangles `drawn`, apart
// from each other, are drawn anew; together they are all that changed.
struct ScrolledPart {
    PixelRect from, to;
    std::vector<PixelRect> drawn;
};

struct FrameChange {
    // Where the frame may draw otherwise than the last (see changed_since_last).
    std::optional<PixelRect> part;
    // The same change drawn by moving the kept pixels of a scrolled list,
    // when that draws fewer pixels.
    std::optional<ScrolledPart> scrolled;
};

// Rectangles that overlap (or lie so close that one costs less than two)
// made one, until none overlaps another.
std::vector<PixelRect> apart(std::vector<PixelRect> rects);

// A copy of what the last frame drew (commands, vertices, indices: a few
// MB for a full chat), to tell whether the next frame draws the same, and
// where it differs.
class DrawnFrame {
public:
    // True when `draw_data` draws just what the last call's did; keeps it.
    bool same_as_last(const ImDrawData& draw_data) { return !changed_since_last(draw_data); }
    // The framebuffer pixels where `draw_data` may draw otherwise than the
    // last call's: where each draw list that differs draws (its commands'
    // vertices inside their clip rectangles), as it was and as it is (lists
    // are matched by their order); the whole framebuffer when the lists or
    // the display changed. None when it draws the same. Keeps it.
    std::optional<PixelRect> changed_since_last(const ImDrawData& draw_data) {
        return changes_since_last(draw_data, {}).part;
    }
    // As changed_since_last, and where a list of `scrolls` moved by whole
    // pixels since the last call, the change as that move: every primitive
    // reaching into where the kept pixels go must be the last frame's, in
    // the same order, moved exactly by the scroll, of one colour and on a
    // sixteenth of a pixel (the renderer then draws the same pixels there),
    // or one rectangle of one colour over both places; the rest is drawn.
    FrameChange changes_since_last(const ImDrawData& draw_data, const std::vector<ListScroll>& scrolls);

private:
    struct List {
        std::vector<unsigned char> bytes;
        std::optional<PixelRect> bounds;
        std::vector<ImDrawCmd> cmds;
        std::vector<ImDrawVert> vertices;
        std::vector<ImDrawIdx> indices;
    };
    std::optional<ScrolledPart> scrolled(const ImDrawData& draw_data, const ListScroll& now, float by,
                                         PixelRect changed, const std::vector<std::size_t>& changed_lists) const;
    std::vector<unsigned char> last_head_, next_head_;
    std::vector<List> last_, next_;
    std::vector<ListScroll> last_scrolls_;
};

// Every command of a draw data cut to each of some rectangles apart from
// each other, with only the triangles that reach into it: drawing them
// draws those rectangles' pixels as the whole draw data would.
void cut_to_parts(const ImDrawData& draw_data, const std::vector<PixelRect>& parts, PartCommands& out);

// Frames drawn by moving a scrolled list's kept pixels, for the tests.
unsigned long scrolled_frames();
// Parts of frames put into their windows through shared memory, in this
// process so far.
unsigned long shared_puts();

// Whether a window of the display's default visual takes the frame's pixels
// as images (TrueColor, 8 bits a colour in 32-bit words of this machine's
// byte order); other windows get them by a copy drawn into the GL buffers.
bool display_takes_put_frames(_XDisplay* display);

class FrameCanvas {
public:
    explicit FrameCanvas(GLFWwindow* window);
    ~FrameCanvas();
    FrameCanvas(const FrameCanvas&) = delete;
    FrameCanvas& operator=(const FrameCanvas&) = delete;

    // A whole frame: draws the draw data offscreen, then shows all of it.
    void draw_full(ImDrawData& draw_data, int width, int height, const float clear_colour[4]);
    // Only inside `part`: every command of the draw data drawn again cut to
    // it, then only that part shown. The draw data must draw what the kept
    // frame holds everywhere outside `part` (the last whole frame's again for
    // an animation tick, or a frame that changed only inside `part`), and
    // `kept` true for the present size.
    void draw_part(ImDrawData& draw_data, PixelRect part, const float clear_colour[4]);
    // An animation tick: as draw_part, but only the commands that reach
    // into the part, from the last opaque picture over all of it on (see
    // cut_to_part), cut out once for the ticks between two whole frames.
    void draw_tick(ImDrawData& draw_data, PixelRect part, const float clear_colour[4]);
    // A list scrolled: its kept pixels moved inside the kept frame, then
    // the rectangles that changed otherwise drawn anew, and all of them
    // shown. The draw data must draw what the kept frame holds everywhere
    // else.
    void draw_scrolled(ImDrawData& draw_data, const ScrolledPart& scrolled, const float clear_colour[4]);

    // The last whole frame is held for a window of this framebuffer size.
    bool kept(int width, int height) const;
    // After a whole frame: the storage the moves of these lists will need,
    // made and written now. Its pages faulted in by the first frame that
    // scrolls cost that frame 20 - 30 ms under llvmpipe in a virtual
    // machine, and the first new message was shown late.
    void prepare_moves(const ImDrawData& draw_data, const std::vector<ListScroll>& scrolls);
    // What the canvas holds no longer matches the window (hidden, changed).
    void forget() {
        kept_ = false;
        part_of_kept_ = std::nullopt;
    }

private:
    void make(int width, int height);
    bool make_copy_program();
    // Grows the storage of moved pixels to at least this size; true when it
    // was made anew.
    bool make_move_storage(int width, int height);
    void present(PixelRect part);
    // A part of the kept frame read back and put into the window as it is:
    // no second scene for the renderer and no wait for the X server. False
    // where the window's pixels are not the frame's bytes in another order.
    bool put_part(PixelRect part);
    // put_part through memory shared with the X server (MIT-SHM), so that
    // the pixels do not go through the connection; false where the server
    // cannot share memory with this process.
    bool put_shared(PixelRect part);
    bool make_shared(std::size_t bytes);
    void drop_shared();
    // Where in the segment a put of `bytes` may write: the next bytes after
    // the last put's, from the start when they would run past the end, once
    // the server has read what an earlier put left there.
    std::size_t take_shared(std::size_t bytes);

    GLFWwindow* window_;
    // Copies the frame to the window (see make_copy_program).
    unsigned copy_program_ = 0, copy_vertices_ = 0;
    bool copy_tried_ = false;
    unsigned framebuffer_ = 0;
    unsigned texture_ = 0;
    // Holds the pixels that a scroll moves on their way (source and
    // destination overlap in the frame).
    unsigned move_framebuffer_ = 0, move_texture_ = 0;
    int move_width_ = 0, move_height_ = 0;
    int width_ = 0, height_ = 0;  // the frame's pixels
    int shown_width_ = 0, shown_height_ = 0;  // the window's: the frame's or a pixel fewer
    bool kept_ = false;
    PartCommands part_;  // reused from call to call
    // The part that part_ holds of the kept frame's draw data, for ticks.
    std::optional<PixelRect> part_of_kept_;
    unsigned long opacity_changes_ = 0;
    // GLX_MESA_copy_sub_buffer: shows part of the back buffer without a swap.
    void (*copy_sub_buffer_)(void* display, unsigned long drawable, int x, int y, int width, int height) = nullptr;
    // The window's X visual when its pixels are 32-bit 0xAARRGGBB words in
    // the client's byte order (put_part), and a context to put them with.
    void* visual_ = nullptr;
    int depth_ = 0;
    void* put_context_ = nullptr;
    bool double_buffered_ = true;
    // A band of the pixels read back, reused from frame to frame; never
    // cleared, as each read writes all it puts.
    std::unique_ptr<std::uint32_t[]> pixels_;
    std::size_t pixels_size_ = 0;
    // The segment shared with the X server, attached there too; its
    // identifier and where it lies here.
    unsigned long shared_segment_ = 0;  // the server's name for it
    int shared_id_ = -1;
    char* shared_pixels_ = nullptr;
    std::size_t shared_bytes_ = 0;
    bool shared_refused_ = false;
    // Puts the server may not have handled yet, oldest first: their
    // requests and the bytes of the segment each reads while handled.
    struct SharedPut {
        unsigned long request;
        std::size_t begin, end;
    };
    std::deque<SharedPut> shared_puts_;
    std::size_t shared_next_ = 0;
};

}  // namespace quorin
