// Work that must end with a process of its own (resource limits, system
// call filters, a program started in place of the child), and what it wrote.
#pragma once

#include <functional>
#include <string>

namespace quorin::test {

// Runs `child` in a forked process, which ends when it returns; gives
// everything written to the descriptor it is handed (closed on exec).
std::string output_of_child(const std::function<void(int fd)>& child);

// The common case: the text the child's work returns.
std::string text_of_child(const std::function<std::string()>& work);

}  // namespace quorin::test
