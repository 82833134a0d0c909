// A fresh private folder under the system's temporary folder (or under
// `parent`), removed with everything in it when the object goes.
#pragma once

#include <filesystem>

namespace quorin::test {

class TempDir {
public:
    TempDir();
    explicit TempDir(const std::filesystem::path& parent);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace quorin::test
