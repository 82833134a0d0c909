// A disk that refuses to flush, for tests of writes that must be durable:
// fsync fails with EIO. The filter stays for the process's life, so it
// belongs in a child (test::text_of_child).
#pragma once

namespace quorin::test {

// From the call on, every fsync of this thread, and of the threads it
// starts, fails with EIO; one on the descriptor `spared` (when not -1)
// still goes through. False when the system does not let a process filter
// its own system calls.
bool fail_every_fsync(int spared = -1);

}  // namespace quorin::test
