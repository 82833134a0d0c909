// A small program that carries a version section like the client's; the
// installer tests pack it as the installed program: the release after the
// running one.
#include "versions.h"

#include <cstdlib>

__attribute__((section(".quorin_version"), used)) const std::array<char, 64> kProbeVersion =
    quorin::test::version_beside(quorin::kClientVersion, 1).bytes;

int main() {
    // The tests choose how the "updated client" ends.
    const char* code = std::getenv("QUORIN_PROBE_EXIT");
    return code ? std::atoi(code) : 0;
}
