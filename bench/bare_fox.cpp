// The floor of an animated picture: the bare GLFW + OpenGL 3.3 + ImGui
// window of bare_window showing a GIF at its own frame delays, each frame
// written into the same texture in place (glTexSubImage2D) and the window
// drawn and swapped whole, as a plain program does. The frames are decoded
// before the first paint, so a tick decodes nothing.
//
//   bare_fox <gif> [<left> <top> <side>]   picture square in window pixels
//                                          (default 0 1 509: the sign-in fox)
#include <GLFW/glfw3.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gif_lib.h>

// Declared here by hand so that the X11 display and window can be fetched for the painted mark
// after the second frame.
extern "C" Display* glfwGetX11Display(void);
extern "C" Window glfwGetX11Window(GLFWwindow* window);

#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// One whole composed picture, width × height × 4 bytes of RGBA, and how long it stays on screen;
// 0.1 s unless the GIF gives a delay.
struct Frame {
    std::vector<std::uint8_t> rgba;
    double delay_s = 0.1;
};

// Every frame composed onto the whole picture (disposal "restore to
// background" clears the frame's area; "restore previous" is not needed
// for the fox).
std::vector<Frame> decode(const char* path, int& width, int& height) {
    int error = 0;
    // An empty result from a failed open or read makes main exit with 1.
    GifFileType* gif = DGifOpenFileName(path, &error);
    if (!gif || DGifSlurp(gif) != GIF_OK) return {};
    width = gif->SWidth;
    height = gif->SHeight;
    // The canvas lives across all frames, so each frame is drawn over what the earlier ones left;
    // it starts as transparent black.
    std::vector<std::uint8_t> canvas(static_cast<std::size_t>(width) * height * 4, 0);
    std::vector<Frame> frames;
    for (int i = 0; i < gif->ImageCount; ++i) {
        const SavedImage& image = gif->SavedImages[i];
        GraphicsControlBlock control{};
        // Preset so that a frame without a graphics control block has no transparent index and
        // keeps every pixel.
        control.TransparentColor = NO_TRANSPARENT_COLOR;
        DGifSavedExtensionToGCB(gif, i, &control);
        // A frame's own colour map wins over the global one.
        const ColorMapObject* map = image.ImageDesc.ColorMap ? image.ImageDesc.ColorMap : gif->SColorMap;
        const GifImageDesc& d = image.ImageDesc;
        for (int y = 0; y < d.Height; ++y)
            for (int x = 0; x < d.Width; ++x) {
                const int px = d.Left + x, py = d.Top + y;
                // Pixels beyond the logical screen are clipped, and a frame with no colour map at
                // all draws nothing.
                if (px >= width || py >= height || !map) continue;
                const int index = image.RasterBits[y * d.Width + x];
                // Transparent and out-of-range indices leave the earlier frame's pixel showing
                // through.
                if (index == control.TransparentColor || index >= map->ColorCount) continue;
                std::uint8_t* out = &canvas[(static_cast<std::size_t>(py) * width + px) * 4];
                out[0] = map->Colors[index].Red;
                out[1] = map->Colors[index].Green;
                out[2] = map->Colors[index].Blue;
                out[3] = 255;
            }
        Frame frame;
        // Copied, so later frames drawing on the canvas leave this one unchanged.
        frame.rgba = canvas;
        // The delay is in hundredths of a second: 7 gives 0.07 s, and 0 falls back to 0.1 s.
        frame.delay_s = control.DelayTime > 0 ? control.DelayTime / 100.0 : 0.1;
        frames.push_back(std::move(frame));
        // Cleared only after this frame was saved, so the disposal shows in the next frame; each
        // row is clipped to the canvas, e.g. Left 500 and Width 100 on a 509-wide canvas clear 9
        // pixels.
        if (control.DisposalMode == DISPOSE_BACKGROUND)
            for (int y = d.Top; y < d.Top + d.Height && y < height; ++y)
                std::memset(&canvas[(static_cast<std::size_t>(y) * width + d.Left) * 4], 0,
                            static_cast<std::size_t>(std::min(d.Width, width - d.Left)) * 4);
    }
    DGifCloseFile(gif, &error);
    return frames;
}

}  // namespace

int main(int argc, char** argv) {
    // Exit code 2 for a missing GIF path, 1 for any failure to decode or open the window.
    if (argc < 2) return 2;
    // The three placement values are read only together: with fewer than five arguments all three
    // keep their defaults.
    const float left = argc >= 5 ? std::strtof(argv[2], nullptr) : 0.0f;
    const float top = argc >= 5 ? std::strtof(argv[3], nullptr) : 1.0f;
    const float side = argc >= 5 ? std::strtof(argv[4], nullptr) : 509.0f;
    int width = 0, height = 0;
    const std::vector<Frame> frames = decode(argv[1], width, height);
    if (frames.empty()) return 1;

    if (!glfwInit()) return 1;
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    GLFWwindow* window = glfwCreateWindow(886, 510, "bare fox", nullptr, nullptr);
    if (!window) return 1;
    glfwMakeContextCurrent(window);
    // Swaps wait for vertical refresh.
    glfwSwapInterval(1);
    ImGui::CreateContext();
    ImGui::GetIO().IniFilename = nullptr;
    ImGui_ImplGlfw_InitForOpenGL(window, true);
    ImGui_ImplOpenGL3_Init("#version 330 core");

    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    // The texture is allocated once at the GIF's size; later frames only overwrite its pixels.
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, frames[0].rgba.data());

    using Clock = std::chrono::steady_clock;
    std::size_t shown = 0;
    // The moment the next frame is due, first after frame 0's own delay.
    Clock::time_point next = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                std::chrono::duration<double>(frames[0].delay_s));
    for (int frame = 0; !glfwWindowShouldClose(window); ++frame) {
        // The first two passes only poll, so the first frame paints without waiting; after that
        // the loop sleeps until the next frame is due or input arrives.
        if (frame < 2) {
            glfwPollEvents();
        } else {
            const double wait = std::chrono::duration<double>(next - Clock::now()).count();
            if (wait > 0) glfwWaitEventsTimeout(wait);
            else glfwPollEvents();
        }
        // Woken early by an event, the pass redraws without advancing the picture.
        if (Clock::now() >= next) {
            shown = (shown + 1) % frames.size();
            glBindTexture(GL_TEXTURE_2D, texture);
            glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE,
                            frames[shown].rgba.data());
            // Advanced from the old deadline rather than from now, so delays do not drift; when
            // the window has fallen behind, the deadline restarts from now.
            next += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(frames[shown].delay_s));
            if (next < Clock::now()) next = Clock::now();
        }
        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplGlfw_NewFrame();
        ImGui::NewFrame();
        // The GIF is stretched into the side × side square at left, top, drawn beneath the ImGui
        // window.
        ImGui::GetBackgroundDrawList()->AddImage(static_cast<ImTextureID>(texture), ImVec2(left, top),
                                                 ImVec2(left + side, top + side));
        ImGui::Begin("Окно");
        ImGui::TextUnformatted("Hello");
        ImGui::End();
        ImGui::Render();
        // The whole window is cleared and redrawn on every pass, including passes woken only by
        // input.
        glClearColor(0.07f, 0.08f, 0.1f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        glfwSwapBuffers(window);
        // Set once, after the second swap, so the mark means the first frame is already on screen.
        if (frame == 1) {
            Display* display = glfwGetX11Display();
            Atom name = XInternAtom(display, "Quorin.Painted", False);
            long one = 1;
            XChangeProperty(display, glfwGetX11Window(window), name, XA_CARDINAL, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(&one), 1);
            XFlush(display);
        }
    }
    return 0;
}
