/*
 * Installs a seccomp filter on the calling thread that makes fsync fail with EIO, except on one
 * spared descriptor, on the two architectures whose system call numbers it knows.
 */
#include "fsync_faults.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <iterator>

namespace quorin::test {

bool fail_every_fsync(int spared) {
#if defined(__x86_64__) || defined(__aarch64__)
#if defined(__x86_64__)
    // The filter checks this value first: calls made under another architecture's numbering are
    // allowed untouched.
    constexpr std::uint32_t arch = AUDIT_ARCH_X86_64;
#else
    constexpr std::uint32_t arch = AUDIT_ARCH_AARCH64;
#endif
    // The descriptor is the low word of the first argument (both machines
    // are little-endian); -1 matches no descriptor.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fsync, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(spared), 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EIO & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    // Nine instructions: a non-fsync call jumps to allow, an fsync on `spared` skips the EIO
    // return.
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    // No-new-privileges must be set first for an unprivileged process to install a filter; either
    // failure gives false.
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
#else
    (void)spared;
    return false;
#endif
}

}  // namespace quorin::test
