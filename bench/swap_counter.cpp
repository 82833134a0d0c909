// Preloaded into the client by window_bench to count the frames it really
// shows: every glfwSwapBuffers bumps a counter kept in the file named by
// QUORIN_SWAP_COUNT_FILE (eight bytes, rewritten in place).
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

struct GLFWwindow;

extern "C" void glfwSwapBuffers(GLFWwindow* window) {
    using Swap = void (*)(GLFWwindow*);
    static const Swap real = reinterpret_cast<Swap>(dlsym(RTLD_NEXT, "glfwSwapBuffers"));
    static const int fd = [] {
        const char* path = std::getenv("QUORIN_SWAP_COUNT_FILE");
        return path ? ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600) : -1;
    }();
    static std::uint64_t count = 0;
    if (real) real(window);
    ++count;
    if (fd >= 0) (void)::pwrite(fd, &count, sizeof count, 0);
}
