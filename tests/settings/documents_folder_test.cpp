// The documents folder as the desktop names it: the user-dirs.dirs entry on Linux (and
// there exactly the folder Qt's standard paths name), the known folder on Windows.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#ifdef KALVIDO_COMPARE_WITH_QT
#include <QStandardPaths>
#include <QString>
#endif

#include "common/paths.h"
#include "settings/platform_paths.h"
#include "support/test_support.h"

namespace kalvido::config {
namespace {

namespace fs = std::filesystem;
using kalvido::testing::ScopedEnv;

#ifdef _WIN32
// On Windows this only checks that the known folder is absolute and exists.
TEST(DocumentsFolder, IsTheSystemsKnownFolder) {
    const fs::path documents = platform::documents_dir();
    EXPECT_TRUE(documents.is_absolute()) << common::path_to_utf8(documents);
    EXPECT_TRUE(fs::is_directory(documents)) << common::path_to_utf8(documents);
}
#else
// One documents_dir case; the "@" in both the file text and the expectation is replaced by the
// test's home folder.
struct DocumentsCase {
    const char* label;
    std::optional<std::string> file;  // user-dirs.dirs, "@" standing for the home folder
    std::string expected;             // "@" standing for the home folder
};

// Replaces every '@' with home and resumes the search after the inserted text, so an '@' inside
// home is not replaced again. For example, "@/b" with home "/t/дом" becomes "/t/дом/b".
std::string with_home(std::string text, const std::string& home) {
    for (std::size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at)) {
        text.replace(at, 1, home);
        at += home.size();
    }
    return text;
}

class DocumentsFolder : public ::testing::TestWithParam<DocumentsCase> {};

// Writes the optional user-dirs.dirs into HOME/.config under a fresh home with a Cyrillic name.
// XDG_CONFIG_HOME is unset so that folder is the one read.
TEST_P(DocumentsFolder, FollowsUserDirsAsTheDesktopDoes) {
    const DocumentsCase& c = GetParam();
    kalvido::testing::TempDir temp;
    const std::string home = common::path_to_utf8(temp.path() / "дом");
    fs::create_directories(common::path_from_utf8(home) / ".config");
    if (c.file) {
        // Binary mode keeps the CRLF of the CommentsAndCrLf case as written.
        std::ofstream(common::path_from_utf8(home) / ".config" / "user-dirs.dirs", std::ios::binary)
            << with_home(*c.file, home);
    }
    ScopedEnv home_variable("HOME", home);
    ScopedEnv config_home("XDG_CONFIG_HOME", std::nullopt);
    const fs::path documents = platform::documents_dir();
    EXPECT_EQ(common::path_to_utf8(documents), with_home(c.expected, home));
#ifdef KALVIDO_COMPARE_WITH_QT
    // Qt's answer as the program took it before: an empty one meant ~/Documents.
    const QString qt = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    // An empty answer from Qt is treated as home/Documents.
    const std::string before = qt.isEmpty() ? home + "/Documents" : qt.toStdString();
    EXPECT_EQ(common::path_to_utf8(documents), before) << "differs from Qt's answer";
#endif
}

// No file, unrelated keys or an empty value give home/Documents. A quoted $HOME is expanded, an
// unquoted absolute path loses its trailing slash, comments and CR are ignored, the last line
// wins, $HOME joins directly with following text, and a missing final newline is accepted.
INSTANTIATE_TEST_SUITE_P(
    Cases, DocumentsFolder,
    ::testing::Values(
        DocumentsCase{"NoFile", std::nullopt, "@/Documents"},
        DocumentsCase{"RussianDesktop",
                      std::string("XDG_DESKTOP_DIR=\"$HOME/Рабочий стол\"\n"
                                  "XDG_DOCUMENTS_DIR=\"$HOME/Документы\"\n"),
                      "@/Документы"},
        DocumentsCase{"AbsoluteUnquotedWithSlash", std::string("XDG_DOCUMENTS_DIR=/srv/бумаги/\n"),
                      "/srv/бумаги"},
        DocumentsCase{"CommentsAndCrLf",
                      std::string("# XDG_DOCUMENTS_DIR=\"$HOME/no\"\r\n"
                                  "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\r\n"),
                      "@/Docs"},
        DocumentsCase{"LastLineWins",
                      std::string("XDG_DOCUMENTS_DIR=\"$HOME/a\"\nXDG_DOCUMENTS_DIR=\"$HOME/b\"\n"),
                      "@/b"},
        DocumentsCase{"OtherKeysOnly", std::string("XDG_MUSIC_DIR=\"$HOME/Music\"\n"),
                      "@/Documents"},
        DocumentsCase{"HomeWithoutSlash", std::string("XDG_DOCUMENTS_DIR=\"$HOMEdocs\"\n"),
                      "@docs"},
        DocumentsCase{"EmptyValue", std::string("XDG_DOCUMENTS_DIR=\n"), "@/Documents"},
        DocumentsCase{"NoEndOfLine", std::string("XDG_DOCUMENTS_DIR=\"$HOME/Бумаги\""),
                      "@/Бумаги"}),
    [](const auto& info) { return std::string(info.param.label); });

// With XDG_CONFIG_HOME set, user-dirs.dirs is read from that folder instead of HOME/.config.
TEST(DocumentsFolderConfigHome, XdgConfigHomeHoldsTheFile) {
    kalvido::testing::TempDir temp;
    fs::create_directories(temp.path() / "conf");
    std::ofstream(temp.path() / "conf" / "user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/Д\"\n";
    ScopedEnv home_variable("HOME", common::path_to_utf8(temp.path()));
    ScopedEnv config_home("XDG_CONFIG_HOME", common::path_to_utf8(temp.path() / "conf"));
    // path_from_utf8 builds the non-ASCII name from UTF-8 text, so the comparison does not depend
    // on the narrow encoding.
    EXPECT_EQ(platform::documents_dir(), temp.path() / common::path_from_utf8("Д"));
#ifdef KALVIDO_COMPARE_WITH_QT
    EXPECT_EQ(common::path_to_utf8(platform::documents_dir()),
              QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation).toStdString());
#endif
}
#endif

}  // namespace
}  // namespace kalvido::config
