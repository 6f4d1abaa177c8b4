// Where the tables live: the executable's folder for a portable copy, the documents folder's
// "Kalvido" for an installed program, checked as a rule and with a real executable.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

#include "settings/config.h"
#include "settings/config_detail.h"
#include "support/test_support.h"

namespace kalvido::config {
namespace {

namespace fs = std::filesystem;

TEST(ProgramDirRule, ExecutablesFolderOnlyWhenTheUserMayWriteThereAndItIsNotTheSystems) {
    const fs::path documents = "/home/anna/Документы";
    const struct {
        const char* folder;
        bool writable;
        bool beside;
    } cases[] = {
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
    for (const auto& c : cases) {
        const ProgramDir chosen = detail::choose_program_dir(c.folder, c.writable, documents);
        EXPECT_EQ(chosen.beside_executable, c.beside) << c.folder << " writable " << c.writable;
        EXPECT_EQ(chosen.path, c.beside ? fs::path(c.folder) : documents / "Kalvido") << c.folder;
    }
}

TEST(ProgramDirRule, OverrideCountsAsTheExecutablesFolderAndCreatesNothing) {
    kalvido::testing::TempDir temp;
    set_base_dir(temp.path() / "program");
    EXPECT_TRUE(program_dir().beside_executable);
    EXPECT_EQ(base_dir(), temp.path() / "program");
    EXPECT_FALSE(fs::exists(temp.path() / "program"));
    set_base_dir(std::nullopt);
}

// The probe executable copied into `folder` (made writable or not) and run with its own
// home folder, as another user when the tests run as root (root may write anywhere).
class ProgramDirProbe : public ::testing::Test {
protected:
    void SetUp() override {
        ::chmod(temp_.path().c_str(), 0755);
        fs::create_directories(home_);
        // The home belongs to whoever runs the probe.
        ::chmod(home_.c_str(), 0777);
    }

    // Returns the two lines the probe prints.
    std::pair<std::string, fs::path> run_in(const fs::path& folder, bool writable) {
        fs::create_directories(folder);
        const fs::path copy = folder / "kalvido";
        fs::copy_file(KALVIDO_PROGRAM_DIR_PROBE, copy);
        ::chmod(folder.c_str(), writable ? 0777 : 0555);
        QProcess probe;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("HOME"), QString::fromStdString(home_.string()));
        environment.remove(QStringLiteral("XDG_CONFIG_HOME"));
        environment.remove(QStringLiteral("XDG_DATA_HOME"));
        probe.setProcessEnvironment(environment);
        if (::geteuid() == 0) {
            probe.setChildProcessModifier([] {
                // nobody: a user who owns none of these folders.
                if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(97);
            });
        }
        probe.start(QString::fromStdString(copy.string()), {});
        EXPECT_TRUE(probe.waitForFinished(30000));
        EXPECT_EQ(probe.exitCode(), 0) << probe.readAllStandardError().toStdString();
        std::istringstream lines(probe.readAllStandardOutput().toStdString());
        std::string where, path;
        std::getline(lines, where);
        std::getline(lines, path);
        ::chmod(folder.c_str(), 0755);
        return {where, fs::path(path)};
    }

    kalvido::testing::TempDir temp_;
    fs::path home_ = temp_.path() / "home";
};

TEST_F(ProgramDirProbe, PortableCopyKeepsItsTablesBesideItself) {
    const fs::path folder = temp_.path() / "Программа";
    const auto [where, path] = run_in(folder, true);
    EXPECT_EQ(where, "beside");
    EXPECT_EQ(path, folder);
    EXPECT_FALSE(fs::exists(home_ / "Documents" / "Kalvido"));
}

TEST_F(ProgramDirProbe, ReadOnlyProgramFolderUsesTheDocumentsFolderCreatedOnFirstNeed) {
    const fs::path folder = temp_.path() / "installed";
    const auto [where, path] = run_in(folder, false);
    EXPECT_EQ(where, "documents");
    EXPECT_EQ(path, home_ / "Documents" / "Kalvido");
    EXPECT_TRUE(fs::is_directory(home_ / "Documents" / "Kalvido"));
    // Nothing landed in the program's own folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace kalvido::config
