// Helpers shared by the test suites.
#pragma once

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

// Sets an environment variable of this process (nullopt removes it) and puts the old value
// back at destruction. Values are UTF-8 on every system.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> saved_;
};
// The variable's value as UTF-8, nullopt when unset.
std::optional<std::string> get_env(const std::string& name);

// The broken-down local time of `when`, thread-safe on every system.
std::tm local_time(std::time_t when);

// True when the tests run with the rights to write anywhere (root on POSIX); never on
// Windows, where rights are not one switch.
bool running_as_root();

// Readers of our files that nobody here wrote (python3 with openpyxl and xlrd, LibreOffice)
// live on Linux. `command` is a shell command run inside `folder`, naming its files
// relatively; what it writes there stays there. Its standard output and error and its exit
// status come back.
//
// On Linux it runs at once. On Windows the readers are reached through a folder shared with
// the Linux side (KALVIDO_READERS): a call is recorded there (a copy of the folder, the
// command) and answers nothing; the Linux side runs every recorded command on its copy; in
// the mode "replay" (KALVIDO_READERS_MODE) the test runs again and each answered call gets
// the answer and the copy of the folder back, while a call not answered yet is recorded in
// turn, until a run records none. A call is known by the test and its place among its calls.
CommandResult run_reader(const std::filesystem::path& folder, const std::string& command);
// True when run_reader can reach the readers (always on Linux).
bool readers_available();

// Skips the test when the readers are out of reach (Windows without a Linux side).
#define KALVIDO_SKIP_WITHOUT_READERS()                                                        \
    do {                                                                                      \
        if (!::kalvido::testing::readers_available())                                         \
            GTEST_SKIP() << "needs python3 and LibreOffice on Linux (KALVIDO_READERS unset)"; \
    } while (false)

// The platform's line end in text files we write.
#ifdef _WIN32
inline constexpr const char* NATIVE_EOL = "\r\n";
#else
inline constexpr const char* NATIVE_EOL = "\n";
#endif
// The system's text for reading a folder as if it were a file.
#ifdef _WIN32
inline constexpr const char* FOLDER_READ_ERROR = "Permission denied";
#else
inline constexpr const char* FOLDER_READ_ERROR = "Is a directory";
#endif
// The text with each "\n" written as the platform's line end.
std::string native_eol(const std::string& text);

}  // namespace kalvido::testing
