// Helpers shared by the test suites.
#include "support/test_support.h"

#include <atomic>
#include <chrono>
#include <random>
#include <string>
#include <system_error>

namespace kalvido::testing {

TempDir::TempDir() {
    static std::atomic<unsigned> counter{0};
    std::random_device random;
    const auto name = "kalvido-test-" + std::to_string(random()) + "-" + std::to_string(counter++);
    path_ = std::filesystem::temp_directory_path() / name;
    std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace kalvido::testing
