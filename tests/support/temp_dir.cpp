/*
 * Makes a uniquely named folder with mkdtemp and removes the whole tree in the destructor; if
 * creation fails, path stays empty and nothing is removed.
 */
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace quorin::test {

TempDir::TempDir() : TempDir(std::filesystem::temp_directory_path()) {}

TempDir::TempDir(const std::filesystem::path& parent) {
    // mkdtemp fills in the XXXXXX inside the buffer, so the buffer becomes the new path.
    std::string pattern = (parent / "quorin-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp failed";
        return;
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing.
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

}  // namespace quorin::test
