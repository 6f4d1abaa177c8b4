// Tests of the log and status channels and of the shared logger's line format.
#include "common/channels.h"

#include <gtest/gtest.h>

#include <spdlog/sinks/sink.h>

#include "support/test_support.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <thread>

#include "support/test_support.h"

namespace kalvido {
namespace {

using common::log;
using common::log_queue;

// Gives the local time as HH:MM:SS, the same form as a screen line's stamp, so the two can be
// compared as text. The 16 bytes hold the 8 characters and the terminator.
std::string local_hms_now() {
    const std::time_t now = std::time(nullptr);
    const std::tm parts = kalvido::testing::local_time(now);
    char text[16];
    std::strftime(text, sizeof text, "%H:%M:%S", &parts);
    return text;
}

// Puts the process in a fixed time zone three hours east of UTC for one test.
class MoscowTime {
public:
    // zone_ is built before this body runs, so TZ is already set when tzset rereads it.
    MoscowTime() { reset_zone(); }
    ~MoscowTime() {
        // TZ is restored first and tzset is called afterwards. In the other order, later tests
        // would keep the test zone.
        zone_.reset();
        reset_zone();
    }

private:
    static void reset_zone() {
#ifdef _WIN32
        _tzset();
#else
        tzset();
#endif
    }
    // The value is held in an optional so that the destructor can restore TZ before rereading the
    // zone.
    std::optional<kalvido::testing::ScopedEnv> zone_{std::in_place, "TZ", "MSK-3"};
};

class ChannelsTest : public ::testing::Test {
protected:
    // Both queues are drained before each test, so lines or statuses posted by earlier tests
    // cannot reach this test's checks.
    void SetUp() override {
        common::setup_logging();
        log_queue().drain();
        common::status_queue().drain();
    }
    // The fixed clock is cleared so that later tests stamp their lines with the real time.
    void TearDown() override { common::set_log_clock(nullptr); }
};

TEST_F(ChannelsTest, LineIsLocalTimeTwoSpacesAndTheMessage) {
    MoscowTime zone;
    // 06:05:03 and 18:40:00 UTC are 09:05:03 and 21:40:00 in the zone above.
    const struct {
        std::time_t utc;
        const char* expected;
    } cases[] = {
        {1768111503, "09:05:03  Записан чек: 1064.10 руб., ФД 17410"},
        {1768156800, "21:40:00  Записан чек: 1064.10 руб., ФД 17410"},
    };
    for (const auto& c : cases) {
        // The lambda captures the array element by reference. This is safe because the element
        // outlives the logging call.
        common::set_log_clock([&c] { return c.utc; });
        log().info("Записан чек: {} руб., ФД {}", "1064.10", "17410");
        EXPECT_EQ(log_queue().drain(), std::vector<std::string>{c.expected});
    }
}

// Debug and trace reach no screen line. Warnings and errors carry no level mark. "{:.0f}" prints
// 3.0 as "3".
TEST_F(ChannelsTest, InfoAndAboveGiveOneUnmarkedLineEachAndDebugNothing) {
    common::set_log_clock([] { return std::time_t{1768111503}; });
    MoscowTime zone;
    log().debug("отладка");
    log().trace("трассировка");
    log().info("сведения {}", 1);
    log().warn("{} занят (открыт в Excel?), повтор через {:.0f} сек (попытка {}/{})", "Чеки.xlsx",
               3.0, 1, 5);
    log().error("Не удалось записать чек в {}: {}", "Чеки.csv", "Is a directory");
    EXPECT_EQ(log_queue().drain(),
              (std::vector<std::string>{
                  "09:05:03  сведения 1",
                  "09:05:03  Чеки.xlsx занят (открыт в Excel?), повтор через 3 сек (попытка 1/5)",
                  "09:05:03  Не удалось записать чек в Чеки.csv: Is a directory"}));
}

TEST_F(ChannelsTest, SetUpOnceWithTheScreenAndTheFileSinks) {
    // A second setup_logging call gives back the same logger, and log() refers to that same
    // logger.
    const auto first = common::setup_logging();
    EXPECT_EQ(common::setup_logging(), first);
    EXPECT_EQ(&log(), first.get());
    EXPECT_EQ(first->name(), "kalvido");
    // Debug reaches the file; the screen's sink keeps to info and above.
    EXPECT_EQ(first->level(), spdlog::level::debug);
    ASSERT_EQ(first->sinks().size(), 2u);
    EXPECT_EQ(first->sinks()[0]->level(), spdlog::level::info);
}

// The file's lines, each checked to end as the system ends lines (CR LF on Windows), without
// that end.
std::vector<std::string> file_lines(const std::filesystem::path& file) {
    // The file is read in binary mode so that the CR stays in each line and can be checked.
    // getline splits on LF only.
    std::ifstream in(file, std::ios::binary);
    std::vector<std::string> lines;
#ifdef _WIN32
    const bool crlf = true;
#else
    const bool crlf = false;
#endif
    for (std::string line; std::getline(in, line);) {
        const bool ends_in_cr = !line.empty() && line.back() == '\r';
        EXPECT_EQ(ends_in_cr, crlf) << line;
        if (ends_in_cr) line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

TEST_F(ChannelsTest, LogFileHoldsEveryLevelOneDatedLineEach) {
    const testing::TempDir dir;
    const std::filesystem::path file =
        dir.path() / std::filesystem::u8path("журнал") / "kalvido.log";
    // The "журнал" folder does not exist before this call, so a success (empty text) shows that
    // enable_log_file creates the folder.
    ASSERT_EQ(common::enable_log_file(file), "");
    log().debug("HTTP 503 на /v1/process");
    log().info("Записан чек: {} руб., ФД {}", "123.45", "77");
    log().warn("две\nстроки\r\nв одной");
    common::disable_log_file();
    log().info("после");
    // The screen got info and above only.
    EXPECT_EQ(log_queue().drain().size(), 3u);
    const std::vector<std::string> lines = file_lines(file);
    ASSERT_EQ(lines.size(), 3u);
    // The offset of 21 is 10 characters of date, a space, 8 of time and two spaces, which is where
    // the message starts.
    const std::regex dated(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}  .*)");
    for (const std::string& line : lines) EXPECT_TRUE(std::regex_match(line, dated)) << line;
    EXPECT_EQ(lines[0].substr(21), "HTTP 503 на /v1/process");
    EXPECT_EQ(lines[1].substr(21), "Записан чек: 123.45 руб., ФД 77");
    // Line breaks become spaces: "\n" gives one space and "\r\n" gives two, so each message stays
    // one line.
    EXPECT_EQ(lines[2].substr(21), "две строки  в одной");
}

TEST_F(ChannelsTest, LogFileRotatesAtItsSizeKeepingFiveFiles) {
    const testing::TempDir temp;
    // Renamed at every turn, in a folder whose name the ANSI code page cannot spell.
    const std::filesystem::path dir = temp.path() / std::filesystem::u8path("Журнал");
    const std::filesystem::path file = dir / "kalvido.log";
    // 400 lines of more than 100 bytes each make over 40000 bytes. That is about twice the 20480
    // that five files of 4096 bytes can hold, so the oldest lines must be dropped.
    const std::size_t max_bytes = 4096;
    ASSERT_EQ(common::enable_log_file(file, max_bytes, 5), "");
    const std::string filler(100, 'x');
    for (int i = 0; i < 400; ++i) log().info("строка {} {}", i, filler);
    common::disable_log_file();
    log_queue().drain();
    // A rotated file takes its number before the extension. Only five files are kept, so ".5" must
    // not appear.
    const std::vector<std::string> names = {"kalvido.log", "kalvido.1.log", "kalvido.2.log",
                                            "kalvido.3.log", "kalvido.4.log"};
    for (const std::string& name : names) {
        ASSERT_TRUE(std::filesystem::exists(dir / name)) << name;
        EXPECT_LE(std::filesystem::file_size(dir / name), max_bytes) << name;
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "kalvido.5.log"));
    // The newest line is last in the current file; the oldest kept are in ".4".
    EXPECT_NE(file_lines(file).back().find("строка 399 "), std::string::npos);
    const std::vector<std::string> oldest = file_lines(dir / "kalvido.4.log");
    ASSERT_FALSE(oldest.empty());
    EXPECT_EQ(oldest.front().find("строка 0 "), std::string::npos) << "the oldest were dropped";
}

TEST_F(ChannelsTest, LogFileThatCannotBeOpenedSaysWhy) {
    const testing::TempDir dir;
    // A plain file stands where the folder should be, so the log file cannot be made. The text
    // that comes back is the reason. The screen channel still takes the next line.
    std::ofstream(dir.path() / "plain") << "x";
    EXPECT_FALSE(common::enable_log_file(dir.path() / "plain" / "kalvido.log").empty());
    log().info("никуда");
    log_queue().drain();
}

TEST_F(ChannelsTest, UnfixedClockStampsTheRecordWithTheLocalTimeNow) {
    // The clock is read before and after logging to bracket the stamp, so the test still holds
    // when a second ends between the two reads.
    const std::string before = local_hms_now();
    log().info("сейчас");
    const std::string after = local_hms_now();
    const auto lines = log_queue().drain();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex("\\d\\d:\\d\\d:\\d\\d  сейчас")));
    const std::string stamp = lines[0].substr(0, 8);
    EXPECT_TRUE(stamp == before || stamp == after) << lines[0];
}

TEST_F(ChannelsTest, ManyProducersLoseNothingAndKeepTheirOrder) {
    constexpr int THREADS = 4;
    constexpr int EACH = 2000;
    std::vector<std::thread> producers;
    for (int t = 0; t < THREADS; ++t) {
        // 4 threads post 2000 lines each, 8000 in all. The loop below waits until every one of
        // them has arrived.
        producers.emplace_back([t] {
            for (int i = 0; i < EACH; ++i) log().info("{} {}", t, i);
        });
    }
    std::vector<std::string> lines;
    // The consumer drains while the producers run, as the interface does.
    while (lines.size() < static_cast<size_t>(THREADS * EACH)) {
        for (auto& line : log_queue().drain()) lines.push_back(std::move(line));
        std::this_thread::yield();
    }
    for (auto& producer : producers) producer.join();
    EXPECT_TRUE(log_queue().drain().empty());

    std::vector<int> next(THREADS, 0);
    for (const auto& line : lines) {
        // The stamp is 8 characters and is followed by two spaces, so "t i" starts at offset 10.
        std::istringstream fields(line.substr(10));
        int t = -1;
        int i = -1;
        fields >> t >> i;
        ASSERT_TRUE(t >= 0 && t < THREADS) << line;
        // Each thread's own lines must arrive as 0, 1, 2 and so on, though lines from different
        // threads may interleave.
        EXPECT_EQ(i, next[t]++) << line;
    }
}

TEST_F(ChannelsTest, StatusValuesComeOutInOrderAndReadAsTheirTexts) {
    using common::WatchStatus;
    const std::vector<WatchStatus> posted = {WatchStatus::Connecting,  WatchStatus::Online,
                                             WatchStatus::AuthError,   WatchStatus::Offline,
                                             WatchStatus::ConfigError, WatchStatus::Stopped};
    // Statuses go to their own queue; the final check shows they put nothing in the log queue.
    for (const auto status : posted) common::set_status(status);
    const auto drained = common::status_queue().drain();
    EXPECT_EQ(drained, posted);
    std::vector<std::string> texts;
    for (const auto status : drained) texts.emplace_back(common::status_text(status));
    EXPECT_EQ(texts, (std::vector<std::string>{"connecting", "online", "auth_error", "offline",
                                               "config_error", "stopped"}));
    EXPECT_TRUE(common::status_queue().empty());
    EXPECT_TRUE(log_queue().empty());
}

}  // namespace
}  // namespace kalvido
