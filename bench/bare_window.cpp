// The reference for the client's start-up: a bare GLFW + OpenGL 3.3 + ImGui
// program (the same toolkit build as the client's) with ImGui's own font
// that paints one frame with a window and its text, marks its window with
// "Quorin.Painted" at the start of the next frame as the client does, and
// waits to be stopped.
#include <GLFW/glfw3.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

// glfw3native.h wants the Xrandr headers only to declare these two.
extern "C" Display* glfwGetX11Display(void);
extern "C" Window glfwGetX11Window(GLFWwindow* window);

#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

int main() {
    if (!glfwInit()) return 1;
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    GLFWwindow* window = glfwCreateWindow(886, 510, "bare", nullptr, nullptr);
    if (!window) return 1;
    glfwMakeContextCurrent(window);
    ImGui::CreateContext();
    ImGui::GetIO().IniFilename = nullptr;
    ImGui_ImplGlfw_InitForOpenGL(window, true);
    ImGui_ImplOpenGL3_Init("#version 330 core");
    for (int frame = 0; !glfwWindowShouldClose(window); ++frame) {
        if (frame < 2)
            glfwPollEvents();
        else
            glfwWaitEvents();
        if (frame == 1) {
            // Like the client: marked once the first frame has been shown,
            // before the second is drawn.
            Display* display = glfwGetX11Display();
            Atom name = XInternAtom(display, "Quorin.Painted", False);
            long one = 1;
            XChangeProperty(display, glfwGetX11Window(window), name, XA_CARDINAL, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(&one), 1);
            XFlush(display);
        }
        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplGlfw_NewFrame();
        ImGui::NewFrame();
        // Placed and sized, so that the first frame draws it (a window
        // sizing itself to its content stays hidden in its first frame),
        // as the client's first frame draws its screen.
        ImGui::SetNextWindowPos(ImVec2(20, 20));
        ImGui::SetNextWindowSize(ImVec2(300, 120));
        ImGui::Begin("Окно");
        ImGui::TextUnformatted("Hello");
        ImGui::End();
        ImGui::Render();
        glClearColor(0.07f, 0.08f, 0.1f, 1.0f);
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
        glfwSwapBuffers(window);
    }
    return 0;
}
