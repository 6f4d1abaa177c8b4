// Where the tables live: the executable's folder for a portable copy, the documents folder's
// "Kalvido" for an installed program, checked as a rule and with a real executable.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>

#include <knownfolders.h>
#else
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "common/paths.h"
#include "settings/config.h"
#include "settings/config_detail.h"
#include "settings/platform_paths.h"
#include "support/test_support.h"

namespace kalvido::config {
namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
using platform::known_folder;

// Resolves the Program Files known folder; the rule cases and the installed-copy test both build
// folders under it, and each of them asserts the result is not empty before using it.
fs::path program_files() {
    return known_folder(FOLDERID_ProgramFiles);
}
#endif

// Checks choose_program_dir as a pure rule: each case gives a folder and the writability the
// caller reports, with a fixed documents folder, so nothing on disk is touched.
TEST(ProgramDirRule, ExecutablesFolderOnlyWhenTheUserMayWriteThereAndItIsNotTheSystems) {
    struct Case {
        fs::path folder;
        bool writable;
        bool beside;
    };
#ifdef _WIN32
    // A documents folder with a non-ASCII name checks that the expected "Kalvido" path survives
    // the UTF-8 round trip.
    const fs::path documents = common::path_from_utf8("C:\\Users\\anna\\Документы");
    const fs::path files = program_files();
    const fs::path windows = known_folder(FOLDERID_Windows);
    ASSERT_FALSE(files.empty());
    // The same user folder appears writable and not writable to show that writability alone
    // decides outside the system folders; "data" glued straight onto the Program Files name must
    // still count as beside, so the match is by whole path component, not by string prefix.
    const std::vector<Case> cases = {
        {common::path_from_utf8("C:\\Users\\anna\\Kalvido"), true, true},
        {common::path_from_utf8("C:\\Users\\anna\\Kalvido"), false, false},
        {L"D:\\kalvido", true, true},
        {files / L"Kalvido", true, false},
        {files, true, false},
        {fs::path(files.wstring() + L"data") / L"kalvido", true, true},
        {windows / L"System32", true, false},
    };
#else
    const fs::path documents = common::path_from_utf8("/home/anna/Документы");
    // /usr, /usr/bin, /usr/local/bin and /bin are refused even when writable, while
    // /usrdata/kalvido, which only shares the string prefix "/usr", is accepted.
    const std::vector<Case> cases = {
        {"/home/anna/Kalvido", true, true},
        {"/home/anna/Kalvido", false, false},
        {"/opt/kalvido", true, true},
        {"/opt/kalvido", false, false},
        {"/usr/bin", true, false},
        {"/usr/local/bin", true, false},
        {"/usr", true, false},
        {"/usrdata/kalvido", true, true},
        {"/bin", true, false},
    };
#endif
    // All cases run in one test, so each failure message names the folder and its writability.
    for (const auto& c : cases) {
        const ProgramDir chosen = detail::choose_program_dir(c.folder, c.writable, documents);
        const std::string folder = common::path_to_utf8(c.folder);
        EXPECT_EQ(chosen.beside_executable, c.beside) << folder << " writable " << c.writable;
        // A refused folder must map to documents / "Kalvido", e.g. ".../Документы/Kalvido", and
        // never to the folder itself.
        EXPECT_EQ(chosen.path, c.beside ? c.folder : documents / "Kalvido") << folder;
    }
}

// EXPECT_* does not abort, so the closing set_base_dir(std::nullopt) still runs after a failed
// check and later tests see the normal rule again.
TEST(ProgramDirRule, OverrideCountsAsTheExecutablesFolderAndCreatesNothing) {
    kalvido::testing::TempDir temp;
    set_base_dir(temp.path() / "program");
    EXPECT_TRUE(program_dir().beside_executable);
    EXPECT_EQ(base_dir(), temp.path() / "program");
    EXPECT_FALSE(fs::exists(temp.path() / "program"));
    set_base_dir(std::nullopt);
}

// status stays -1 when the pipe or process could not be started, or when the child did not exit
// normally; output holds everything the probe wrote to stdout.
struct ProbeResult {
    int status = -1;
    std::string output;
};

#ifdef _WIN32
// Runs the probe and collects what it prints.
ProbeResult run_probe(const fs::path& program, const fs::path& /*home*/) {
    // The path is quoted so that a folder containing spaces, as under Program Files, stays one
    // command; the home argument is ignored on this platform.
    ProbeResult result;
    const std::wstring command = L"\"" + program.wstring() + L"\"";
    // Binary mode keeps any "\r" the probe writes; run_in strips it from each line.
    FILE* pipe = _wpopen(command.c_str(), L"rb");
    if (pipe == nullptr) return result;
    char buffer[4096];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        result.output.append(buffer, got);
    result.status = _pclose(pipe);
    return result;
}

#else
// Runs the probe with its own home folder, as another user when the tests run as root (root
// may write anywhere), and collects what it prints.
ProbeResult run_probe(const fs::path& program, const fs::path& home) {
    ProbeResult result;
    int out[2];
    // out[0] is the read end, out[1] the write end.
    if (::pipe(out) != 0) return result;
    const pid_t child = ::fork();
    // The child points stdout at the pipe, clears the XDG variables and sets HOME so that its
    // documents folder can only come from the test's home. setgid comes before setuid because a
    // process that is no longer root cannot change its group. Exit code 97 marks a failed
    // privilege drop and 98 an execl that returned.
    if (child == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        ::setenv("HOME", home.c_str(), 1);
        ::unsetenv("XDG_CONFIG_HOME");
        ::unsetenv("XDG_DATA_HOME");
        // nobody: a user who owns none of these folders.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(97);
        ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        ::_exit(98);
    }
    ::close(out[1]);
    // The parent closes its write end even when fork failed; otherwise read would never see end of
    // file, because the parent itself would still hold a writer.
    if (child < 0) {
        ::close(out[0]);
        return result;
    }
    char buffer[4096];
    ssize_t got = 0;
    // Reads until end of file, which comes once the child has exited and its copy of the write end
    // is closed.
    while ((got = ::read(out[0], buffer, sizeof buffer)) > 0) {
        result.output.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child killed by a signal yields -1, which then fails the status check in run_in.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}
#endif

// The probe executable copied into `folder` (made writable or not) and run with its own
// home folder.
class ProgramDirProbe : public ::testing::Test {
protected:
    // The temp folder gets mode 0755 and the home 0777, so a probe running as nobody can traverse
    // temp and create its documents folder in the home.
    void SetUp() override {
        fs::create_directories(home_);
#ifndef _WIN32
        ::chmod(temp_.path().c_str(), 0755);
        // The home belongs to whoever runs the probe.
        ::chmod(home_.c_str(), 0777);
#endif
    }

    // Returns the two lines the probe prints.
    std::pair<std::string, fs::path> run_in(const fs::path& folder, bool writable) {
        // The probe is copied before the folder's mode is set to 0777 or 0555, so the copy works
        // even for the read-only case; the mode goes back to 0755 afterwards so that TempDir can
        // delete the folder. copy_file fails if the copy already exists, so each folder is meant
        // for one run.
        fs::create_directories(folder);
        const fs::path copy = folder / fs::path(KALVIDO_PROGRAM_DIR_PROBE).filename();
        fs::copy_file(KALVIDO_PROGRAM_DIR_PROBE, copy);
#ifdef _WIN32
        (void)writable;  // Windows: rights are ACLs; the installed case is Program Files
#else
        ::chmod(folder.c_str(), writable ? 0777 : 0555);
#endif
        const ProbeResult probe = run_probe(copy, home_);
        EXPECT_EQ(probe.status, 0) << probe.output;
        std::istringstream lines(probe.output);
        std::string where, path;
        std::getline(lines, where);
        std::getline(lines, path);
        // Drops a trailing "\r" so that output with CRLF line ends compares equal to the plain
        // strings.
        for (std::string* line : {&where, &path}) {
            if (!line->empty() && line->back() == '\r') line->pop_back();
        }
#ifndef _WIN32
        ::chmod(folder.c_str(), 0755);
#endif
        return {where, common::path_from_utf8(path)};
    }

    // temp_ is declared before home_, so it is constructed first; home_'s initializer reads
    // temp_.path().
    kalvido::testing::TempDir temp_;
    fs::path home_ = temp_.path() / "home";
};

// A writable folder with a non-ASCII name must be reported as "beside" with exactly that path, and
// no documents folder may appear in the home.
TEST_F(ProgramDirProbe, PortableCopyKeepsItsTablesBesideItself) {
    const fs::path folder = temp_.path() / "Программа";
    const auto [where, path] = run_in(folder, true);
    EXPECT_EQ(where, "beside");
    EXPECT_EQ(path, folder);
    EXPECT_FALSE(fs::exists(home_ / "Documents" / "Kalvido"));
}

#ifdef _WIN32
// Installed under Program Files (writable for an administrator or not): the documents
// folder's "Kalvido", which the probe creates.
TEST_F(ProgramDirProbe, ProgramFilesCopyUsesTheDocumentsFolderCreatedOnFirstNeed) {
    // Uses the real Program Files, named after the temp folder, and skips when it cannot be
    // created, for example without administrator rights.
    const fs::path root = program_files();
    ASSERT_FALSE(root.empty());
    const fs::path folder = root / temp_.path().filename();
    const fs::path documents = platform::documents_dir() / "Kalvido";
    // Records whether the documents "Kalvido" folder already existed, so the cleanup removes it
    // only when the probe created it.
    const bool existed = fs::exists(documents);
    std::error_code refused;
    fs::create_directories(folder, refused);
    if (refused) GTEST_SKIP() << "Program Files is not writable here: " << refused.message();
    const auto [where, path] = run_in(folder, true);
    EXPECT_EQ(where, "documents");
    EXPECT_EQ(path, documents);
    EXPECT_TRUE(fs::is_directory(documents));
    // Exactly one entry, the probe's own copy, shows that nothing was written beside the
    // executable.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    // fs::remove deletes only an empty directory, so a documents folder that gained content is
    // left alone.
    if (!existed) fs::remove(documents, ignored);
}
#else
// In a 0555 folder the probe, running as a user who cannot write there, must choose the home's
// Documents/Kalvido and create it.
TEST_F(ProgramDirProbe, ReadOnlyProgramFolderUsesTheDocumentsFolderCreatedOnFirstNeed) {
    const fs::path folder = temp_.path() / "installed";
    const auto [where, path] = run_in(folder, false);
    EXPECT_EQ(where, "documents");
    EXPECT_EQ(path, home_ / "Documents" / "Kalvido");
    EXPECT_TRUE(fs::is_directory(home_ / "Documents" / "Kalvido"));
    // Nothing landed in the program's own folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}
#endif

}  // namespace
}  // namespace kalvido::config
