// Which files of the scan folder are scans, in which order, and how results are worded.
#include <gtest/gtest.h>

#include "intake_fixture.h"

namespace kalvido::folder_watch::testing {
namespace {

// The extension runs from the last dot and keeps its case. A name with no dot, a trailing dot, or
// a single leading dot gives an empty extension. "..pdf" still gives ".pdf" because it has a later
// dot.
TEST(Extension, DotRules) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"scan.pdf", ".pdf"}, {"Скан.PDF", ".PDF"}, {"a.b.Jpeg", ".Jpeg"}, {"noext", ""},
        {"trailing.", ""},    {".pdf", ""},         {"..pdf", ".pdf"},     {"scan.pdf.tmp", ".tmp"},
    };
    for (const auto& [name, expected] : cases) {
        EXPECT_EQ(extension(name), expected) << name;
    }
}

class CandidatesTest : public IntakeTest {};

// Kept are pdf, png, jpeg, jpg, tiff, tif and bmp in any case. Names without an extension, with
// .tmp, or with .txt are dropped.
TEST_F(CandidatesTest, KeepsScanFilesOnlyInNameOrder) {
    for (const char* name : {"c.png", "A.PDF", "b.Jpeg", "d.tiff", "e.TIF", "f.bmp", "g.jpg",
                             "noext", "trailing.", ".pdf", "scan.pdf.tmp", "notes.txt"}) {
        write_file(scans / u8(name), "x");
    }
    // Folders are never listed or entered: not the done folder, and not a folder named like a
    // scan. Only files directly in scans count.
    fs::create_directory(scans / u8(DONE_DIR_NAME));
    write_file(scans / u8(DONE_DIR_NAME) / u8("old.pdf"), "x");
    fs::create_directory(scans / u8("folder.pdf"));  // a folder with a scan's name
    write_file(scans / u8("folder.pdf") / u8("inner.pdf"), "x");

    std::vector<std::string> names;
    for (const auto& path : _candidates(scans, config::Platform::Other)) {
        EXPECT_EQ(path.parent_path(), scans);
        names.push_back(text(path.filename()));
    }
    // On Platform::Other, upper-case "A.PDF" sorts before "b.Jpeg"; the rest are lower-case and in
    // alphabetical order.
    const std::vector<std::string> expected = {"A.PDF", "b.Jpeg", "c.png", "d.tiff",
                                               "e.TIF", "f.bmp",  "g.jpg"};
    EXPECT_EQ(names, expected);
    // Skipped names produce no log line.
    EXPECT_TRUE(channels.lines().empty());
}

TEST_F(CandidatesTest, LinksCountOnlyWhenTheyLeadToAScanFile) {
#ifdef _WIN32
    GTEST_SKIP() << "symbolic links need a privilege ordinary Windows users lack";
#endif
    write_file(scans / u8("c.png"), "x");
    fs::create_directory(scans / u8(DONE_DIR_NAME));
    // Whether a link's target is a scan file decides. A link to a png counts, while a link to a
    // folder or a dangling link is dropped even though it ends in .pdf.
    fs::create_symlink(scans / u8("c.png"), scans / u8("link.png"));
    fs::create_symlink(scans / u8(DONE_DIR_NAME), scans / u8("dirlink.pdf"));
    fs::create_symlink(scans / u8("missing.pdf"), scans / u8("dangling.pdf"));

    std::vector<std::string> names;
    for (const auto& path : _candidates(scans, config::Platform::Other)) {
        names.push_back(text(path.filename()));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"c.png", "link.png"}));
    EXPECT_TRUE(channels.lines().empty());
}

TEST_F(CandidatesTest, WindowsOrdersByLowerCasedNamesCyrillicIncluded) {
    const std::vector<std::string> created = {"Яблоко.pdf", "банк.pdf",  "Вода.pdf", "Ёж.pdf",
                                              "apple.pdf",  "Zebra.pdf", "ёлка.pdf"};
    for (const auto& name : created) write_file(scans / u8(name), "x");
    // Lists the candidate names in the order _candidates gives for the given platform.
    const auto names_for = [&](config::Platform platform) {
        std::vector<std::string> names;
        for (const auto& path : _candidates(scans, platform)) {
            names.push_back(text(path.filename()));
        }
        return names;
    };
    // By code point after lower-casing: Latin, then а-я (U+0430..U+044F), then ё (U+0451).
    const std::vector<std::string> windows = {"apple.pdf",  "Zebra.pdf", "банк.pdf", "Вода.pdf",
                                              "Яблоко.pdf", "Ёж.pdf",    "ёлка.pdf"};
    // Case-sensitive elsewhere: capitals (Ё U+0401 first of all Cyrillic) before small letters.
    const std::vector<std::string> other = {"Zebra.pdf",  "apple.pdf", "Ёж.pdf",  "Вода.pdf",
                                            "Яблоко.pdf", "банк.pdf",  "ёлка.pdf"};
    EXPECT_EQ(names_for(config::Platform::Windows), windows);
    EXPECT_EQ(names_for(config::Platform::Other), other);
}

// A missing folder yields an empty list and exactly one log line: "Не удалось прочитать папку",
// the path, ": " and the reason.
TEST_F(CandidatesTest, UnreadableFolderGivesOneLineAndNothing) {
    const auto missing = scans / u8("нет такой");
    // Called without a platform argument, so it uses the default.
    EXPECT_TRUE(_candidates(missing).empty());
    ASSERT_EQ(channels.messages().size(), 1u);
    EXPECT_EQ(channels.count_starting("Не удалось прочитать папку " + text(missing) + ": "), 1);
}

TEST(Summary, PiecesInOrder) {
    struct Case {
        int saved;
        int skipped;
        nlohmann::json result;
        std::string expected;
    };
    // The saved count always appears, and skipped repeats only when non-zero. unparsed_blocks adds
    // the warning only when it is a positive number; 2.0 prints as 2. Zero, null or a missing key
    // add nothing. For example, 2 saved, 1 skipped and 4 unparsed give all three pieces.
    const std::vector<Case> cases = {
        {2, 0, {{"rows", nlohmann::json::array()}}, "записано чеков 2"},
        {1, 3, {{"unparsed_blocks", 0}}, "записано чеков 1, пропущено повторов 3"},
        {1, 0, {{"unparsed_blocks", nullptr}}, "записано чеков 1"},
        {2,
         1,
         {{"unparsed_blocks", 4}},
         "записано чеков 2, пропущено повторов 1, не разобрано минимум 4 - сверьте с листом"},
        {1,
         0,
         {{"unparsed_blocks", 2.0}},
         "записано чеков 1, не разобрано минимум 2 - сверьте с листом"},
    };
    for (const auto& c : cases) {
        pipeline::ScanOutcome outcome;
        // Only the number of rows matters, so one receipt is copied saved times.
        outcome.saved_rows.assign(static_cast<size_t>(c.saved), receipt("1", "1.00"));
        outcome.skipped = c.skipped;
        outcome.result = c.result;
        EXPECT_EQ(summary(outcome), c.expected);
    }
}

// The prefix names the error class: std::system_error shows as OSError, and any other
// std::exception as Exception.
TEST(KindAndText, NamesTheKindBeforeTheMessage) {
    EXPECT_EQ(kind_and_text(api::ServiceFailure("HTTP 502")), "ServiceFailure: HTTP 502");
    EXPECT_EQ(kind_and_text(api::AuthError("нет")), "AuthError: нет");
    EXPECT_EQ(kind_and_text(std::system_error(std::make_error_code(std::errc::io_error), "f")),
              std::string("OSError: ") +
                  std::system_error(std::make_error_code(std::errc::io_error), "f").what());
    EXPECT_EQ(kind_and_text(std::runtime_error("x")), "Exception: x");
}

}  // namespace
}  // namespace kalvido::folder_watch::testing
