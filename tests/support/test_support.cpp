// Helpers shared by the test suites.
#include "support/test_support.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <system_error>

#ifdef _WIN32
#include <winsock2.h>

#include <windows.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif
#ifdef __linux__
#include <spawn.h>
// environ is copied into the environment that posix_spawn hands to the child.
extern char** environ;
#endif

namespace kalvido::testing {

// A random number plus a process-wide atomic counter keeps two TempDirs in one process apart even
// if random_device repeats a value.
TempDir::TempDir() {
    static std::atomic<unsigned> counter{0};
    std::random_device random;
    const auto name = "kalvido-test-" + std::to_string(random()) + "-" + std::to_string(counter++);
    path_ = std::filesystem::temp_directory_path() / name;
    std::filesystem::create_directories(path_);
}

// Owner permissions are added to the top folder first, so remove_all can enter it after a test has
// made it read-only; errors are ignored so the destructor never throws.
TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
}

// Binds port 0 on loopback, reads the port the system assigned with getsockname, then closes the
// socket and returns that number.
int free_port() {
#ifdef _WIN32
    using Socket = SOCKET;
    const auto close_socket = [](Socket s) { closesocket(s); };
    using Length = int;
#else
    using Socket = int;
    const auto close_socket = [](Socket s) { ::close(s); };
    using Length = socklen_t;
#endif
    const Socket socket_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(socket_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    Length length = sizeof(address);
    ::getsockname(socket_fd, reinterpret_cast<sockaddr*>(&address), &length);
    close_socket(socket_fd);
    return ntohs(address.sin_port);
}

// On POSIX, pclose yields the raw wait status, so a command that exits with 1 gives 256 here; when
// the pipe cannot be opened, the default result is returned.
CommandResult run_command(const std::string& command) {
    CommandResult result;
#ifdef _WIN32
    FILE* pipe = _popen(command.c_str(), "r");
#else
    FILE* pipe = popen(command.c_str(), "r");
#endif
    if (pipe == nullptr) return result;
    char buffer[65536];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        result.output.append(buffer, got);
#ifdef _WIN32
    result.status = _pclose(pipe);
#else
    result.status = pclose(pipe);
#endif
    return result;
}

#ifdef __linux__
// Reruns this executable, found via /proc/self/exe, filtered to one test and with disabled tests
// allowed, so a DISABLED_ test runs only in the child. The child gets the parent's environment
// plus extra "NAME=value" strings, which are taken by value so their buffers stay valid through
// the spawn. Returns the child's pid, or -1.
int spawn_test_child(const std::string& test_name, std::vector<std::string> variables) {
    std::vector<char*> environment;
    for (char** item = environ; *item; ++item) environment.push_back(*item);
    for (auto& variable : variables) environment.push_back(variable.data());
    environment.push_back(nullptr);
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=" + test_name;
    std::string disabled = "--gtest_also_run_disabled_tests";
    std::vector<char*> arguments = {self.data(), filter.data(), disabled.data(), nullptr};
    pid_t child = -1;
    if (::posix_spawn(&child, self.c_str(), nullptr, nullptr, arguments.data(),
                      environment.data()) != 0) {
        return -1;
    }
    return child;
}
#endif

#ifdef _WIN32
namespace {

// u8path reads the text as UTF-8 before widening it.
std::wstring wide(const std::string& text) {
    return std::filesystem::u8path(text).wstring();
}

}  // namespace

// Reads the wide variable and converts it back to UTF-8.
std::optional<std::string> get_env(const std::string& name) {
    const wchar_t* value = _wgetenv(wide(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::filesystem::path(value).u8string();
}

// std::nullopt becomes an empty value, which removes the variable.
static void put_env(const std::string& name, const std::optional<std::string>& value) {
    // An empty value removes the variable from the C runtime's copy and the system's.
    _wputenv_s(wide(name).c_str(), value ? wide(*value).c_str() : L"");
}

// localtime_s and localtime_r fill a caller-owned std::tm instead of a shared static one.
std::tm local_time(std::time_t when) {
    std::tm parts{};
    localtime_s(&parts, &when);
    return parts;
}

// Never root on Windows, so root-only branches are skipped there.
bool running_as_root() {
    return false;
}
#else
std::optional<std::string> get_env(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

static void put_env(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name.c_str());
    }
}

std::tm local_time(std::time_t when) {
    std::tm parts{};
    localtime_r(&when, &parts);
    return parts;
}

bool running_as_root() {
    return ::geteuid() == 0;
}
#endif

// Each '\n' is replaced by NATIVE_EOL, so "a\nb" becomes "a", NATIVE_EOL, "b"; every other byte is
// copied unchanged.
std::string native_eol(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (c == '\n') {
            out += NATIVE_EOL;
        } else {
            out += c;
        }
    }
    return out;
}

// Saves the current value, or its absence, before setting the new one; the destructor puts it back
// and unsets the variable if it was absent before.
ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)), saved_(get_env(name_)) {
    put_env(name_, value);
}

ScopedEnv::~ScopedEnv() {
    put_env(name_, saved_);
}

#ifdef _WIN32
namespace {

namespace fs = std::filesystem;

// "Suite.Name" of the running test, safe as a file name, with the number of its next call.
std::string test_name() {
    // Outside a running test the name is "none".
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return info ? std::string(info->test_suite_name()) + "." + info->name() : "none";
}

// A counter per test gives each call its own key: "Suite.Name.0", then "Suite.Name.1". Characters
// Windows forbids in file names, such as the '/' in parameterized test names, become '_'.
std::string next_call_key() {
    static std::map<std::string, int> calls;
    std::string name = test_name();
    for (char& c : name) {
        if (c == '/' || c == '\\' || c == ':' || c == '<' || c == '>' || c == '"' || c == '|' ||
            c == '?' || c == '*') {
            c = '_';
        }
    }
    return name + "." + std::to_string(calls[name]++);
}

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

bool readers_available() {
    return get_env("KALVIDO_READERS").has_value();
}

// Each call gets a folder under KALVIDO_READERS. In replay mode a recorded answer is copied back
// into the folder together with its status and output; otherwise the input folder, command and
// test name are written out, and the default result is returned.
CommandResult run_reader(const fs::path& folder, const std::string& command) {
    CommandResult result;
    const auto shared = get_env("KALVIDO_READERS");
    if (!shared) {
        ADD_FAILURE() << "no readers here; the test must begin with KALVIDO_SKIP_WITHOUT_READERS()";
        return result;
    }
    const fs::path call = fs::u8path(*shared) / next_call_key();
    const std::string mode = get_env("KALVIDO_READERS_MODE").value_or("record");
    // A call the Linux side has answered gets its answer, unless it was recorded after an
    // earlier call of its run went unanswered ("stale"): the files then differ from those of
    // a run where that call is answered, so it is recorded again, as is every new call (a
    // test goes further each time its earlier calls are answered).
    static std::map<std::string, bool> unanswered_before;
    // Once any call of a test has been recorded rather than answered, every later call in that
    // test is recorded too and marked stale.
    bool& behind = unanswered_before[test_name()];
    if (mode == "replay" && !behind && fs::exists(call / "status") && !fs::exists(call / "stale")) {
        fs::copy(call / "out", folder,
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        result.status = std::stoi(read_all(call / "status"));
        result.output = read_all(call / "output");
        return result;
    }
    const bool stale = behind;
    behind = true;
    // Clears any earlier recording of this call before writing the new one.
    fs::remove_all(call);
    fs::create_directories(call / "in");
    if (stale) std::ofstream(call / "stale") << "recorded after an unanswered call\n";
    fs::copy(folder, call / "in", fs::copy_options::recursive);
    std::ofstream(call / "command", std::ios::binary) << command;
    std::ofstream(call / "test", std::ios::binary) << test_name();
    return result;
}
#else
// On this platform the readers run directly, so they are always available.
bool readers_available() {
    return true;
}

// Each ' becomes '\'' and the search resumes 4 characters on, past the inserted text, so /tmp/a'b
// becomes '/tmp/a'\''b'. The braces group the command so that 2>&1 merges its stderr into the
// output.
CommandResult run_reader(const std::filesystem::path& folder, const std::string& command) {
    std::string quoted = folder.string();
    for (std::size_t at = quoted.find('\''); at != std::string::npos;
         at = quoted.find('\'', at + 4)) {
        quoted.replace(at, 1, "'\\''");
    }
    return run_command("cd '" + quoted + "' && { " + command + "; } 2>&1");
}
#endif

}  // namespace kalvido::testing
