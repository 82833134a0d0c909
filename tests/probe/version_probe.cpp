// A small program that carries a version section like the client's; the
// installer tests pack it as the installed program.
#include <cstdlib>

__attribute__((section(".quorin_version"), used)) const char kProbeVersion[64] = QUORIN_PROBE_VERSION;

int main() {
    // The tests choose how the "updated client" ends.
    const char* code = std::getenv("QUORIN_PROBE_EXIT");
    return code ? std::atoi(code) : 0;
}
