// What the run remembers about a scan: a scan is read only once it is whole, and a scan whose
// reply has arrived is never uploaded again, whether its folder blinks or the program
// restarts before its rows and its move are done.
#include <gtest/gtest.h>

#ifdef __linux__
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "intake/scan_journal.h"
#include "intake_fixture.h"

namespace kalvido::folder_watch::testing {
namespace {

using namespace std::chrono_literals;

// Two rows that differ in fd and total_sum. SetUp makes every upload return both, so a recorded
// scan gives 2 CSV records.
const nlohmann::json KEYLESS_A = {{"date", "11.01.2026"}, {"fd", "1"}, {"total_sum", "1.00"}};
const nlohmann::json KEYLESS_B = {{"date", "11.01.2026"}, {"fd", "2"}, {"total_sum", "2.00"}};
// While this file exists in the program folder, the tests below expect the scan to wait with its
// rows unwritten.
const char* const CALC_LOCK = ".~lock.Чеки.xlsx#";

class ScanMemoryTest : public IntakeTest {
protected:
    // Every upload in these tests receives the same two-row reply.
    void SetUp() override {
        IntakeTest::SetUp();
        service.set_reply("/v1/process", FakeReply::json(200, {{"rows", {KEYLESS_A, KEYLESS_B}}}));
    }
    fs::path calc_lock() const { return program.path() / u8(CALC_LOCK); }
    bool done() const { return fs::exists(scans / u8(DONE_DIR_NAME) / u8("лист.pdf")); }
};

// The scan is empty until pause 6. The only upload must carry the full contents, which shows the
// empty file was never sent.
TEST_F(ScanMemoryTest, EmptyFileFilledLaterIsReadOnceWhole) {
    // A network scanner creates the file first and fills it seconds later.
    write_file(scans / u8("лист.pdf"), "");
    SteppedRun run;
    run.on_pause = [&](int n) {
        if (n == 6) write_file(scans / u8("лист.pdf"), "%PDF whole scan");
    };
    run.start(settings());
    // eventually polls until the scan reaches the done subfolder.
    ASSERT_TRUE(eventually([&] { return done(); }));
    run.finish();
    const auto uploads = service.requests_to("/v1/process");
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].part("file")->bytes, "%PDF whole scan");
    EXPECT_EQ(csv_records(), 2);
}

// The lock keeps the scan waiting after its reply. At the pause where the waiting message first
// shows, the scan folder is renamed away for one pause, then restored, and at the next pause the
// lock is removed. The remembered reply must then be written without a second upload.
TEST_F(ScanMemoryTest, FolderThatBlinksCausesNoSecondUpload) {
    std::ofstream(calc_lock()) << "lock";
    write_file(scans / u8("лист.pdf"), "scan");
    const fs::path away = scan_root.path() / u8("в отъезде");
    SteppedRun run;
    std::atomic<int> waiting_since{0};
    run.on_pause = [&](int n) {
        if (waiting_since == 0 && channels.count_starting("лист.pdf: не записано чеков 2") > 0) {
            waiting_since = n;
            fs::rename(scans, away);  // an unplugged share for one pass
        } else if (waiting_since > 0 && n == waiting_since + 1) {
            fs::rename(away, scans);
        } else if (waiting_since > 0 && n == waiting_since + 2) {
            fs::remove(calc_lock());
        }
    };
    run.start(settings());
    ASSERT_TRUE(eventually([&] { return done(); }));
    run.finish();
    EXPECT_EQ(service.count("/v1/process"), 1u);
    EXPECT_EQ(csv_records(), 2);
    EXPECT_GE(channels.count_starting("Не удалось прочитать папку "), 1);
    EXPECT_TRUE(channels.has_message(
        "лист.pdf: ответ сервиса на этот лист уже получен, дописываю без повторной отправки"));
    EXPECT_TRUE(channels.has_message("лист.pdf: записано чеков 2"));
    // A finished scan no longer appears in the journal.
    EXPECT_EQ(read_file(journal_path()).find("лист.pdf"), std::string::npos)
        << "a finished scan leaves the journal";
}

// The journal's path field is a number rather than a string. The journal must be renamed aside
// with the damaged- suffix, and the scan still processed.
TEST_F(ScanMemoryTest, DamagedJournalIsSetAsideAndTheRunGoesOn) {
    fs::create_directories(journal_path().parent_path());
    write_file(journal_path(), "{\"version\": 1, \"scans\": [{\"path\": 7}]}");
    write_file(scans / u8("лист.pdf"), "scan");
    SteppedRun run;
    run.start(settings());
    ASSERT_TRUE(eventually([&] { return done(); }));
    run.finish();
    EXPECT_EQ(channels.count_starting("Журнал обработки сканов повреждён и отложен как "), 1);
    int aside = 0;
    for (const auto& entry : fs::directory_iterator(journal_path().parent_path())) {
        // The bool comparison adds 0 or 1 for each file set aside.
        aside += text(entry.path().filename()).rfind("scan_journal.json.damaged-", 0) == 0;
    }
    EXPECT_EQ(aside, 1);
    EXPECT_EQ(csv_records(), 2);
}

#ifdef __linux__

// These environment variables give the child the parent's program folder, home folder and settings
// as JSON.
const char* const CHILD_BASE = "KALVIDO_RESTART_TEST_BASE";
const char* const CHILD_HOME = "KALVIDO_RESTART_TEST_HOME";
const char* const CHILD_SETTINGS = "KALVIDO_RESTART_TEST_SETTINGS";

// The first run of the program, in a child process: watches until the scan waits for the
// workbook, then closes the way the program does.
TEST(RestartChild, DISABLED_WatchesUntilTheScanWaits) {
    // Without the variable the child skips, so a run that includes disabled tests starts no stray
    // watcher.
    const char* base = std::getenv(CHILD_BASE);
    if (!base) GTEST_SKIP() << "only run by ScanMemoryTest";
    config::set_base_dir(fs::u8path(base));
    config::set_home_dir(fs::u8path(std::getenv(CHILD_HOME)));
    const auto values = config::Settings::parse(std::getenv(CHILD_SETTINGS));
    WatchOptions options;
    // A short poll interval lets the child reach the waiting state quickly.
    options.poll_seconds = 0.02;
    FolderController controller(options);
    controller.start(values);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        for (const auto& line : common::log_queue().drain()) {
            // Exit code 0 tells the parent the scan reached the waiting state. Exit code 3 means
            // the 20-second deadline passed first.
            if (line.find("лист.pdf: не записано чеков 2") != std::string::npos) exit_program(0);
        }
        std::this_thread::sleep_for(1ms);
    }
    exit_program(3);
}

// A child process uploads the scan and exits while its rows wait for the workbook. A fresh run in
// this process must finish the scan from the journal, with the upload count still 1.
TEST_F(ScanMemoryTest, RestartFinishesAJournalledScanWithoutASecondUpload) {
    std::ofstream(calc_lock()) << "lock";
    write_file(scans / u8("лист.pdf"), "scan");
    std::vector<std::string> variables = {std::string(CHILD_BASE) + "=" + text(program.path()),
                                          std::string(CHILD_HOME) + "=" + text(home.path()),
                                          std::string(CHILD_SETTINGS) + "=" + settings().dump()};
    const pid_t child = kalvido::testing::spawn_test_child(
        "RestartChild.DISABLED_WatchesUntilTheScanWaits", variables);
    ASSERT_GT(child, 0);
    int status = 0;
    // The test waits for the child and requires a normal exit with status 0 before checking that
    // the one upload happened and the scan stayed.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ASSERT_EQ(service.count("/v1/process"), 1u);
    ASSERT_TRUE(fs::exists(scans / u8("лист.pdf")));

    // The workbook is closed in Calc, and the program starts again.
    fs::remove(calc_lock());
    SteppedRun run;
    run.start(settings());
    ASSERT_TRUE(eventually([&] { return done(); }));
    run.finish();
    // The count still includes only the child's upload.
    EXPECT_EQ(service.count("/v1/process"), 1u);
    EXPECT_EQ(csv_records(), 2);
    EXPECT_TRUE(channels.has_message("лист.pdf: записано чеков 2"));
}

#endif  // __linux__

}  // namespace
}  // namespace kalvido::folder_watch::testing
