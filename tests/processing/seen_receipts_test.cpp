// Tests of the receipt registry: keys, the file format it reads and appends, failures.
#include "processing/seen_receipts.h"
#include "processing/seen_receipts_detail.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "common/channels.h"
#include "service/api_client.h"
#include "settings/config.h"
#include "support/test_support.h"

namespace kalvido {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The key seen_receipts::key gives for ROW: the fn and fd values joined by a colon, as the first
// case of TextNumbersAndBlanks shows.
const std::string KEY = "7384440901161053:17410";
// ROW also carries total_sum, yet the tests expect it to map to KEY, so fields other than fn and
// fd do not change the key.
const json ROW = {{"fn", "7384440901161053"}, {"fd", "17410"}, {"total_sum", "1064.10"}};

json row_with(const std::string& fn, const std::string& fd) {
    return {{"fn", fn}, {"fd", fd}};
}

// Binary mode keeps "\r\n" as written, so tests can tell the registry's native line ends from a
// plain "\n".
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Binary mode writes the bytes exactly, including a lone "\r", a byte order mark or invalid UTF-8.
void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Log lines without their "HH:MM:SS  " stamp.
std::vector<std::string> drain_messages() {
    std::vector<std::string> messages;
    for (const auto& line : common::log_queue().drain()) {
        // The 10 characters are the stamp plus its two spaces; a line shorter than that is kept
        // whole, because substr(10) would throw on it.
        messages.push_back(line.size() >= 10 ? line.substr(10) : line);
    }
    return messages;
}

// Each test gets a fresh temporary base folder, an unloaded registry and an empty log. TearDown
// clears the append hook first, so a test that left early through a failure cannot pass a throwing
// hook to the next test.
class SeenReceiptsTest : public ::testing::Test {
protected:
    void SetUp() override {
        config::set_base_dir(dir.path());
        seen_receipts::detail::reset_for_tests();
        // Drained so that messages from earlier tests do not reach this test's drain_messages
        // checks.
        common::log_queue().drain();
    }
    void TearDown() override {
        seen_receipts::detail::set_append_hook(nullptr);
        seen_receipts::detail::reset_for_tests();
        config::set_base_dir(std::nullopt);
    }
    // The tests treat this path, inside the base folder set in SetUp, as the registry file; u8path
    // reads the Cyrillic name as UTF-8.
    fs::path registry() const { return dir.path() / fs::u8path("Чеки.реестр.txt"); }

    testing::TempDir dir;
};

// Traced cases: spaces, tabs, a no-break space and CR LF around a value are trimmed; an integer or
// an integral float becomes its digits (17410.0 gives "17410"); a fraction is kept (17410.5);
// leading zeros stay ("0017410"). A missing, blank, null, false or zero field, or a row that is
// not an object, gives no key.
TEST(SeenReceiptsKey, TextNumbersAndBlanks) {
    const std::string fn = "7384440901161053";
    const struct {
        json row;
        std::optional<std::string> expected;
    } cases[] = {
        {{{"fn", fn}, {"fd", "17410"}}, KEY},
        {{{"fn", " " + fn + "\t"}, {"fd", "  17410  "}}, KEY},
        {{{"fn", fn}, {"fd", "17410\u00a0\r\n"}}, KEY},  // no-break space is white space too
        {{{"fn", 7384440901161053ULL}, {"fd", 17410}}, KEY},
        {{{"fn", fn}, {"fd", 17410.0}}, KEY},
        {{{"fn", fn}, {"fd", 17410.5}}, fn + ":17410.5"},
        {{{"fn", fn}, {"fd", "0017410"}}, fn + ":0017410"},
        {{{"fn", fn}}, std::nullopt},
        {{{"fn", fn}, {"fd", ""}}, std::nullopt},
        {{{"fn", fn}, {"fd", " \t "}}, std::nullopt},
        {{{"fn", fn}, {"fd", nullptr}}, std::nullopt},
        {{{"fn", fn}, {"fd", false}}, std::nullopt},
        {{{"fn", fn}, {"fd", 0}}, std::nullopt},
        {{{"fn", 0.0}, {"fd", "17410"}}, std::nullopt},
        {{{"fn", ""}, {"fd", "17410"}}, std::nullopt},
        {json::array({fn, "17410"}), std::nullopt},
    };
    // The dump names the failing case in the message.
    for (const auto& c : cases) {
        EXPECT_EQ(seen_receipts::key(c.row), c.expected) << c.row.dump();
    }
}

// Leading and trailing spaces are trimmed, and CR LF or a lone CR ends a line. Blank lines are
// skipped, repeats collapse into one set entry, a leading UTF-8 byte order mark is dropped, and an
// empty file gives an empty set.
TEST_F(SeenReceiptsTest, ReadsAnyLineEndSpacesBlanksAndRepeats) {
    const struct {
        const char* content;
        std::unordered_set<std::string> expected;
    } cases[] = {
        {"  7384440901161053:17410  \n", {KEY}},
        {"7384440901161053:17410\r\n", {KEY}},
        {"\n\n1:2\r\n\r\n   \n7384440901161053:17410\n\n", {"1:2", KEY}},
        {"7384440901161053:17410\n1:2\n7384440901161053:17410\n", {KEY, "1:2"}},
        {"1:2\r7384440901161053:17410", {"1:2", KEY}},
        {"\xEF\xBB\xBF"
         "7384440901161053:17410\n",
         {KEY}},
        {"", {}},
    };
    for (const auto& c : cases) {
        write_file(registry(), c.content);
        // Without the reset, _load would return the set kept from the previous case instead of
        // reading the new file.
        seen_receipts::detail::reset_for_tests();
        EXPECT_EQ(seen_receipts::detail::_load(), c.expected) << c.content;
        // seen_before must agree with the loaded set for every case.
        EXPECT_EQ(seen_receipts::seen_before(ROW), c.expected.count(KEY) > 0) << c.content;
    }
    // Reading well-formed files logs nothing.
    EXPECT_TRUE(drain_messages().empty());
}

TEST_F(SeenReceiptsTest, FirstRememberCreatesFileAndRepeatsWriteNothing) {
    // A lookup with no file is false and creates no file; only remember does.
    EXPECT_FALSE(seen_receipts::seen_before(ROW));
    EXPECT_FALSE(fs::exists(registry()));
    seen_receipts::remember(ROW);
    // The spaced fields trim to KEY, so this call appends nothing and the file ends up holding two
    // lines, not three.
    seen_receipts::remember(row_with(" 7384440901161053 ", "17410 "));
    seen_receipts::remember(row_with("1", "2"));
    // native_eol turns each "\n" into the platform's line end, which is what remember writes.
    EXPECT_EQ(read_file(registry()), kalvido::testing::native_eol(KEY + "\n1:2\n"));
    EXPECT_TRUE(seen_receipts::seen_before(ROW));
    EXPECT_TRUE(drain_messages().empty());
}

TEST_F(SeenReceiptsTest, RowWithoutKeyIsNeverRecordedAndLoadsNothing) {
    // A broken file proves the set is not loaded: loading it would throw.
    write_file(registry(), "\xff\n");
    // An fd of blanks trims to nothing, so the row has no key.
    const json no_fd = {{"fn", "7384440901161053"}, {"fd", "  "}};
    EXPECT_FALSE(seen_receipts::seen_before(no_fd));
    EXPECT_NO_THROW(seen_receipts::remember(no_fd));
    // Nothing was appended to the file.
    EXPECT_EQ(read_file(registry()), "\xff\n");
}

TEST_F(SeenReceiptsTest, FileChangedOnDiskIsReadAgain) {
    // Loads a missing file as an empty set.
    EXPECT_FALSE(seen_receipts::seen_before(ROW));
    // Appended by another copy of the program meanwhile.
    std::ofstream(registry(), std::ios::binary | std::ios::app) << KEY << "\n";
    EXPECT_TRUE(seen_receipts::seen_before(ROW));
    // Our own appends do not make it read again, and are not lost when it is.
    seen_receipts::remember(row_with("1", "2"));
    std::ofstream(registry(), std::ios::binary | std::ios::app) << "3:4\n";
    // Here the external "3:4" makes the file read again, and "1:2", added by remember, is still
    // known after that read.
    EXPECT_TRUE(seen_receipts::seen_before(row_with("1", "2")));
    EXPECT_TRUE(seen_receipts::seen_before(row_with("3", "4")));

    // Moved away to close a period: later keys go to a new file holding only them.
    fs::remove(registry());
    // With the file gone, the set reads as empty, so keys remembered before the removal no longer
    // count.
    EXPECT_FALSE(seen_receipts::seen_before(ROW));
    seen_receipts::remember(row_with("5", "6"));
    // The new file holds only the key remembered after the removal, not the earlier keys.
    EXPECT_EQ(read_file(registry()), kalvido::testing::native_eol("5:6\n"));
}

TEST_F(SeenReceiptsTest, AppendsOnANewLineWhenTheFileLacksAFinalLineEnd) {
    // No line end after "1:2", so a plain append would fuse it with the next key.
    write_file(registry(), "1:2");
    seen_receipts::remember(ROW);
    // remember first writes a line end, which is native too, before its own line.
    EXPECT_EQ(read_file(registry()), kalvido::testing::native_eol("1:2\n" + KEY + "\n"));
    seen_receipts::detail::reset_for_tests();
    EXPECT_EQ(seen_receipts::detail::_load(), (std::unordered_set<std::string>{"1:2", KEY}));
}

TEST_F(SeenReceiptsTest, InvalidUtf8FailsToTheCallerAndIsRetried) {
    // Each case has a valid line first, so the whole file must be rejected and not just the bad
    // line.
    const std::vector<std::string> broken = {
        KEY + "\n\xff\n",
        KEY + "\n\xd0\n",          // cut sequence
        KEY + "\n\xc0\xaf\n",      // overlong form
        KEY + "\n\xed\xa0\x80\n",  // surrogate
    };
    for (const auto& content : broken) {
        write_file(registry(), content);
        // Reset so that each broken file is read, not a set left by the case before.
        seen_receipts::detail::reset_for_tests();
        EXPECT_THROW(seen_receipts::seen_before(ROW), common::Error);
        EXPECT_THROW(seen_receipts::remember(row_with("1", "2")), common::Error);
        // A failed remember leaves the file untouched.
        EXPECT_EQ(read_file(registry()), content);
    }
    EXPECT_TRUE(drain_messages().empty());

    // Still unloaded: once the file is mended the next call reads it.
    write_file(registry(), "1:2\n" + KEY + "\n\u0444\n");
    EXPECT_TRUE(seen_receipts::seen_before(ROW));
}

TEST_F(SeenReceiptsTest, UnreadableFileIsNoEmptyRegistryAndIsReadAgainAtTheNextCall) {
    write_file(registry(), KEY + "\n");
    const fs::path aside = dir.path() / "aside";
    fs::rename(registry(), aside);
    // A directory in place of the file makes opening succeed as a path but reading fail.
    fs::create_directory(registry());  // reading fails with an I/O error
    // Two rounds show that a failure is not cached as an empty set: each call tries the read again
    // and throws.
    for (int call = 0; call < 2; ++call) {
        try {
            seen_receipts::seen_before(ROW);
            ADD_FAILURE() << "an unreadable registry must not read as empty";
        } catch (const seen_receipts::Unreadable& error) {
            // The message must match the test support's text for reading a folder.
            EXPECT_STREQ(error.what(), kalvido::testing::FOLDER_READ_ERROR);
        }
        EXPECT_THROW(seen_receipts::remember(ROW), seen_receipts::Unreadable);
    }
    // The caller reports; the registry itself logs nothing and writes nothing.
    EXPECT_TRUE(drain_messages().empty());

    // Readable again: the next call loads it, and the receipt is known.
    fs::remove(registry());
    fs::rename(aside, registry());
    EXPECT_TRUE(seen_receipts::seen_before(ROW));
    // Loading after recovery rewrites nothing.
    EXPECT_EQ(read_file(registry()), KEY + "\n");
}

TEST_F(SeenReceiptsTest, FailedAppendIsNoRecordUntilTheLineIsOnDisk) {
    seen_receipts::remember(row_with("1", "2"));
    // The hook runs when remember appends and throws a disk-full error, so the append fails as a
    // write to the disk would.
    seen_receipts::detail::set_append_hook([] {
        throw std::system_error(std::make_error_code(std::errc::no_space_on_device), "registry");
    });
    try {
        seen_receipts::remember(ROW);
        ADD_FAILURE() << "a key the file did not take must not count as written";
    } catch (const seen_receipts::Unwritable& error) {
        // what() holds only the error code's message, not the "registry" text passed with it.
        EXPECT_STREQ(error.what(), "No space left on device");
    }
    // Cleared so the later remember calls can write.
    seen_receipts::detail::set_append_hook(nullptr);
    EXPECT_TRUE(drain_messages().empty()) << "the caller reports";
    // Its row is in the tables: a repeat in this process is skipped, even after the file
    // changed and was read again...
    std::ofstream(registry(), std::ios::binary | std::ios::app) << "3:4\n";
    EXPECT_TRUE(seen_receipts::seen_before(ROW));
    // ...and the next remember writes the line that was missing.
    seen_receipts::remember(ROW);
    // "3:4" keeps the "\n" the test wrote, while lines from remember get native line ends.
    EXPECT_EQ(read_file(registry()), kalvido::testing::native_eol("1:2\n") + "3:4\n" +
                                         kalvido::testing::native_eol(KEY + "\n"));
    // Once the key is on disk, a repeated remember adds nothing.
    seen_receipts::remember(ROW);
    EXPECT_EQ(read_file(registry()), kalvido::testing::native_eol("1:2\n") + "3:4\n" +
                                         kalvido::testing::native_eol(KEY + "\n"));
}

TEST_F(SeenReceiptsTest, ConcurrentRecordingKeepsEveryLineWhole) {
    constexpr int PER_THREAD = 300;
    // Each thread has its own fn ("999900001" or "999900002") and fds 0 to 299, so the two threads
    // produce 600 distinct keys.
    auto record = [](int thread) {
        for (int i = 0; i < PER_THREAD; ++i) {
            const json row = row_with("99990000" + std::to_string(thread), std::to_string(i));
            // Lookups between appends mix loads with writes from the other thread.
            seen_receipts::seen_before(row);
            seen_receipts::remember(row);
        }
    };
    std::thread first(record, 1);
    std::thread second(record, 2);
    first.join();
    second.join();

    // Reset so the keys are counted from the file, not from memory.
    seen_receipts::detail::reset_for_tests();
    const auto keys = seen_receipts::detail::_load();
    EXPECT_EQ(keys.size(), 2u * PER_THREAD);
    const std::string content = read_file(registry());
    // Exactly one '\n' per key, native line end or not, means no line was lost, split or merged.
    EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 2 * PER_THREAD);
    for (const auto& key : keys) {
        EXPECT_TRUE(key.rfind("999900001:", 0) == 0 || key.rfind("999900002:", 0) == 0) << key;
    }
}

}  // namespace
}  // namespace kalvido
