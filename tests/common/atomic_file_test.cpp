// A replacement written ahead and put in place later: it takes effect only when committed, in
// the order the commits come, and leaves nothing behind when dropped.
#include "common/atomic_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "support/test_support.h"

namespace kalvido::common {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().u8string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST(PendingReplacement, TakesEffectOnlyWhenCommittedAndLeavesNothingWhenDropped) {
    kalvido::testing::TempDir dir;
    const fs::path book = dir.path() / fs::u8path("Чеки.xlsx");
    const fs::path copy = dir.path() / fs::u8path("Чеки.xls");
    replace_atomically(book, "old book");
    replace_atomically(copy, "old copy");

    {
        PendingReplacement dropped(copy, "never");
        EXPECT_EQ(read_all(copy), "old copy");
    }
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"Чеки.xls", "Чеки.xlsx"}));

    // Both written ahead; each replaces its target at its own commit.
    PendingReplacement new_copy(copy, "new copy");
    std::optional<PendingReplacement> new_book;
    new_book.emplace(book, "new book");
    EXPECT_EQ(read_all(book), "old book");
    new_book->commit();
    EXPECT_EQ(read_all(book), "new book");
    EXPECT_EQ(read_all(copy), "old copy");
    PendingReplacement moved = std::move(new_copy);
    moved.commit();
    EXPECT_EQ(read_all(copy), "new copy");
    EXPECT_THROW(moved.commit(), std::logic_error);
    new_book.reset();
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"Чеки.xls", "Чеки.xlsx"}));
}

TEST(PendingReplacement, AFailedCommitKeepsTheTargetAndRemovesTheNewFile) {
    kalvido::testing::TempDir dir;
    const fs::path book = dir.path() / "book";
    replace_atomically(book, "old");
    PendingReplacement pending(book, "new");
    detail::set_before_replace_hook([](const fs::path&) {
        throw std::system_error(std::make_error_code(std::errc::io_error));
    });
    EXPECT_THROW(pending.commit(), std::system_error);
    detail::set_before_replace_hook(nullptr);
    EXPECT_EQ(read_all(book), "old");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"book"});
}

#ifdef __linux__
// Open files of this process that were removed from their folder while open.
int removed_but_open(const fs::path& path) {
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const fs::path target = fs::read_symlink(entry.path(), error);
        if (!error && target.native() == path.native() + " (deleted)") ++count;
    }
    return count;
}

// The file replaced goes only with the replacement, so that the rename does not wait for
// its removal.
TEST(PendingReplacement, TheFileReplacedGoesWithTheReplacement) {
    kalvido::testing::TempDir dir;
    const fs::path book = dir.path() / "book";
    replace_atomically(book, "old");
    std::optional<PendingReplacement> pending;
    pending.emplace(book, "new");
    pending->commit();
    EXPECT_EQ(read_all(book), "new");
    EXPECT_EQ(removed_but_open(book), 1);
    pending.reset();
    EXPECT_EQ(removed_but_open(book), 0);
}
#endif

}  // namespace
}  // namespace kalvido::common
