// Helpers shared by the test suites.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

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

// What a shell command printed on its standard output, and its exit status as pclose gives
// it (-1 when it could not be started).
struct CommandResult {
    int status = -1;
    std::string output;
};
CommandResult run_command(const std::string& command);

#ifdef __linux__
// Starts this test program again as a child process that runs only the (disabled) test
// `test_name`, with `variables` ("NAME=value") added to its environment. The child's
// process id, or -1 when it could not be started.
int spawn_test_child(const std::string& test_name, std::vector<std::string> variables);
#endif

}  // namespace kalvido::testing
