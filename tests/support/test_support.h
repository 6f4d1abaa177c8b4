// Helpers shared by the test suites.
#pragma once

#include <filesystem>

namespace kalvido::testing {

// A fresh empty folder under the system's temporary folder, removed at destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A loopback port that nothing listens on right now.
int free_port();

}  // namespace kalvido::testing
