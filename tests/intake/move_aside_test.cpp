// Moving a scan into an outcome subfolder without ever replacing a file already there.
#include <gtest/gtest.h>

#include <ctime>
#include <regex>

#include "intake/no_replace_rename.h"
#include "intake_fixture.h"

namespace kalvido::folder_watch::testing {
namespace {

// The fixture adds nothing to IntakeTest; the separate name only groups these tests in the report.
class RenameTest : public IntakeTest {};

// Each rename way gets the same three steps with the same two paths. First it must refuse an
// occupied target, then it must succeed onto a free one, and last it must fail once the source is
// gone.
TEST_F(RenameTest, EveryWayRefusesAnExistingTarget) {
    using Rename = std::error_code (*)(const fs::path&, const fs::path&);
    // Each entry carries a label so a failed expectation names its way. The link and placeholder
    // ways are only compiled off Windows.
    const std::vector<std::pair<const char*, Rename>> ways = {
        {"exclusive", &rename_no_replace},
#ifndef _WIN32
        {"link", &detail::rename_by_link},
        {"placeholder", &detail::rename_by_placeholder},
#endif
    };
    for (const auto& [label, rename] : ways) {
        const auto from = scans / u8("скан.pdf");
        const auto to = scans / u8("цель.pdf");
        write_file(from, "new");
        write_file(to, "old");
        // The refusal must be exactly file_exists. Both files must keep their own contents, so the
        // old target is neither replaced nor emptied.
        EXPECT_EQ(rename(from, to), std::make_error_code(std::errc::file_exists)) << label;
        EXPECT_EQ(read_file(from), "new") << label;
        EXPECT_EQ(read_file(to), "old") << label;

        fs::remove(to);
        // A default error_code converts to false, so EXPECT_FALSE here means the rename reported
        // success.
        EXPECT_FALSE(rename(from, to)) << label;
        EXPECT_FALSE(fs::exists(from)) << label;
        EXPECT_EQ(read_file(to), "new") << label;
        // Removing the target leaves neither path present for the next step.
        fs::remove(to);

        // A missing source leaves no trace at the target.
        EXPECT_TRUE(rename(from, to)) << label;
        EXPECT_FALSE(fs::exists(to)) << label;
    }
}

class MoveAsideTest : public IntakeTest {};

TEST_F(MoveAsideTest, CreatesTheSubfolderAndKeepsTheName) {
    // A Cyrillic name with an upper-case extension checks that the name arrives byte for byte,
    // with no case change.
    const auto file = scans / u8("Скан 1.PDF");
    write_file(file, "scan");
    _move_aside(file, FAILED_DIR_NAME);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(read_file(scans / u8(FAILED_DIR_NAME) / u8("Скан 1.PDF")), "scan");
    // A move that succeeds writes nothing to any channel.
    EXPECT_TRUE(channels.lines().empty());
}

TEST_F(MoveAsideTest, NameTakenGetsUnixSecondsAndTheOldFileIsUntouched) {
    const auto done = scans / u8(DONE_DIR_NAME);
    fs::create_directory(done);
    write_file(done / u8("лист.Jpeg"), "earlier");
    const auto file = scans / u8("лист.Jpeg");
    write_file(file, "later");

    // The clock is read on both sides so the stamp can be checked as a range. A move that crosses
    // a second boundary, say before 1700000000 and after 1700000001, may use either value.
    const auto before = static_cast<long long>(std::time(nullptr));
    _move_aside(file, DONE_DIR_NAME);
    const auto after = static_cast<long long>(std::time(nullptr));

    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(read_file(done / u8("лист.Jpeg")), "earlier");
    std::vector<std::string> others;
    for (const auto& entry : fs::directory_iterator(done)) {
        const auto name = text(entry.path().filename());
        if (name != "лист.Jpeg") others.push_back(name);
    }
    // Exactly one file besides the old one must appear, named as the stem, a space, the seconds
    // and the unchanged extension.
    ASSERT_EQ(others.size(), 1u);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(others[0], match, std::regex("лист ([0-9]+)\\.Jpeg")))
        << others[0];
    const long long stamp = std::stoll(match[1]);
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    EXPECT_EQ(read_file(done / u8(others[0])), "later");
    EXPECT_TRUE(channels.lines().empty());
}

// A plain file squats on the subfolder name, so creating or entering the subfolder fails. Neither
// the scan nor that file may change.
TEST_F(MoveAsideTest, FailureIsLoggedAndTheFileStays) {
    // The subfolder's name is taken by a plain file, so nothing can go into it.
    write_file(scans / u8(DONE_DIR_NAME), "not a folder");
    const auto file = scans / u8("a.pdf");
    write_file(file, "scan");
    _move_aside(file, DONE_DIR_NAME);
    EXPECT_EQ(read_file(file), "scan");
    EXPECT_EQ(read_file(scans / u8(DONE_DIR_NAME)), "not a folder");
    // Exactly one message is logged. Its fixed prefix is followed by the system's reason, which is
    // why only the start is matched.
    ASSERT_EQ(channels.messages().size(), 1u);
    EXPECT_EQ(channels.count_starting("Не удалось убрать файл a.pdf в «Обработано»: "), 1);
}

}  // namespace
}  // namespace kalvido::folder_watch::testing
