// Whole runs against the fake service where a scan cannot simply be recorded and moved: what
// is uploaded, written, logged and moved, pass by pass.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#endif

#include "intake_fixture.h"
#include "processing/excel_store_detail.h"

namespace kalvido::folder_watch::testing {
namespace {

// TearDown clears any access hook before the base teardown, so a hook installed by one test cannot
// reach the next.
class ScanOutcomeTest : public IntakeTest {
protected:
    void TearDown() override {
        excel_store::detail::set_access_hook(nullptr);
        IntakeTest::TearDown();
    }
    // The table files live in the program folder.
    fs::path table(const char* name) const { return program.path() / u8(name); }
    bool moved(const char* subfolder, const std::string& name) const {
        return fs::exists(scans / u8(subfolder) / u8(name));
    }
};

const nlohmann::json KEYLESS_A = {{"date", "11.01.2026"}, {"fd", "1"}, {"total_sum", "1.00"}};
const nlohmann::json KEYLESS_B = {{"date", "11.01.2026"}, {"fd", "2"}, {"total_sum", "2.00"}};

// The done name is taken by a plain file, so the first move fails. At pause 9 the test records
// that the scan stayed, then removes the blocker. The retried move must succeed without a second
// upload, and its failure is logged once.
TEST_F(ScanOutcomeTest, FailedMoveIsRetriedQuietlyWithoutASecondUpload) {
    service.set_reply("/v1/process", FakeReply::json(200, {{"rows", {KEYLESS_A, KEYLESS_B}}}));
    write_file(scans / u8(DONE_DIR_NAME), "a plain file where the folder should be");
    write_file(scans / u8("лист.pdf"), "scan");
    SteppedRun run;
    std::atomic<bool> stayed{false};
    run.on_pause = [&](int n) {
        if (n != 9) return;
        stayed = fs::exists(scans / u8("лист.pdf"));
        fs::remove(scans / u8(DONE_DIR_NAME));
    };
    run.start(settings());
    ASSERT_TRUE(eventually([&] { return moved(DONE_DIR_NAME, "лист.pdf"); }));
    run.finish();

    EXPECT_TRUE(stayed.load());
    EXPECT_EQ(service.count("/v1/process"), 1u);
    EXPECT_EQ(csv_records(), 2);
    EXPECT_EQ(channels.count_starting("Записан чек: "), 2);
    EXPECT_EQ(channels.count_starting("Не удалось убрать файл лист.pdf в «Обработано»: "), 1);
    EXPECT_TRUE(channels.has_message("Файл лист.pdf убран в «Обработано»"));
}

// Appending at pause 4, after a failed move, changes the file. It must be uploaded again with its
// new bytes instead of reusing the earlier reply.
TEST_F(ScanOutcomeTest, ChangedFileAfterAFailedMoveIsANewScan) {
    service.set_reply("/v1/process", FakeReply::json(200, {{"rows", {KEYLESS_A}}}));
    write_file(scans / u8(DONE_DIR_NAME), "a plain file");
    write_file(scans / u8("лист.pdf"), "scan");
    SteppedRun run;
    run.on_pause = [&](int n) {
        if (n == 4) append_file(scans / u8("лист.pdf"), " rescanned");
    };
    run.start(settings());
    ASSERT_TRUE(eventually([&] { return service.count("/v1/process") == 2; }));
    run.finish();
    EXPECT_EQ(service.requests_to("/v1/process")[1].part("file")->bytes, "scan rescanned");
}

// Seam blocks writes through the table files' access hook; Immutable blocks them at the
// file-system level.
enum class Lock { Seam, Immutable };

// Makes the workbook unwritable until release(): by the table files' access seam, or for
// real: on Linux by the immutable attribute, which holds even for root; on Windows by a
// handle that shares nothing, as Excel holds a workbook it has open.
class WorkbookLock {
public:
    // For Seam, the hook reports every write of the workbook and throws while held. For Immutable,
    // the lock is taken at once, and held_ records whether that worked.
    WorkbookLock(Lock how, fs::path workbook, std::function<void()> on_write)
        : how_(how), workbook_(std::move(workbook)) {
        if (how_ == Lock::Seam) {
            excel_store::detail::set_access_hook(
                [this, on_write](const fs::path& path, excel_store::detail::Access access) {
                    // Reads and other files pass through the hook untouched.
                    if (access != excel_store::detail::Access::Write || path != workbook_) return;
                    // on_write runs before the held check, so the writes after release are
                    // recorded too.
                    on_write();
                    if (held_.load()) {
                        throw std::system_error(std::make_error_code(std::errc::permission_denied),
                                                text(path));
                    }
                });
        } else {
            // held_ becomes false if chattr or CreateFileW failed, and the test then skips.
            held_ = hold();
        }
    }
    ~WorkbookLock() { release(); }
    bool held() const { return held_.load(); }
    void release() {
        // exchange makes release run only once, even when called explicitly and again by the
        // destructor. For Seam it only clears the flag, and the hook stays installed until
        // TearDown.
        if (held_.exchange(false) && how_ == Lock::Immutable) let_go();
    }

private:
#ifdef _WIN32
    bool hold() {
        // A share mode of 0 refuses every other open of the file while the handle lives.
        handle_ = CreateFileW(workbook_.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        return handle_ != INVALID_HANDLE_VALUE;
    }
    void let_go() {
        CloseHandle(handle_);
    }
    HANDLE handle_ = INVALID_HANDLE_VALUE;
#else
    bool hold() const {
        return attribute("+i");
    }
    void let_go() const {
        attribute("-i");
    }
    bool attribute(const char* change) const {
        // Only exit status 0 counts as success. Where chattr is missing or not permitted, hold()
        // returns false and the test skips.
        const std::string command =
            std::string("chattr ") + change + " '" + text(workbook_) + "' 2>/dev/null";
        return std::system(command.c_str()) == 0;
    }
#endif

    Lock how_;
    fs::path workbook_;
    // held_ starts true, so a Seam lock blocks writes from construction. For Immutable it is
    // overwritten by hold().
    std::atomic<bool> held_{true};
};

class UnwritableWorkbookTest : public ScanOutcomeTest,
                               public ::testing::WithParamInterface<Lock> {};

// The scan's three rows include one keyed receipt. The workbook stays blocked until pause 12, so
// the scan must remain with its rows unwritten, then be recorded once and moved.
TEST_P(UnwritableWorkbookTest, ScanStaysUntilItsRowsAreRecordedOnce) {
    // A workbook already there, as after earlier scans.
    excel_store::append_receipt_row(receipt("100", "5.00"));
    const std::vector<nlohmann::json> rows = {KEYLESS_A, receipt("17410", "10.00"), KEYLESS_B};
    service.set_reply("/v1/process", FakeReply::json(200, {{"rows", rows}}));
    write_file(scans / u8("лист.pdf"), "scan");
    SteppedRun run;
    std::mutex mutex;
    std::vector<int> write_passes;
    // The hook and the test body both use write_passes, so it is guarded by a mutex.
    WorkbookLock lock(GetParam(), table(excel_store::FILE_NAME), [&] {
        std::lock_guard<std::mutex> guard(mutex);
        write_passes.push_back(run.pass());
    });
    if (!lock.held()) GTEST_SKIP() << "chattr is not available here";
    std::atomic<bool> stayed{false};
    run.on_pause = [&](int n) {
        if (n != 12) return;
        stayed = fs::exists(scans / u8("лист.pdf")) && !moved(DONE_DIR_NAME, "лист.pdf");
        lock.release();
    };
    run.start(settings());
    ASSERT_TRUE(eventually([&] { return moved(DONE_DIR_NAME, "лист.pdf"); }));
    run.finish();

    EXPECT_TRUE(stayed.load()) << "moved while rows were unwritten";
    EXPECT_EQ(service.count("/v1/process"), 1u);
    EXPECT_EQ(csv_records(), 3);
    EXPECT_EQ(channels.count_starting("Записан чек: "), 3);
    // However many attempts fail, the write failure itself is logged once.
    EXPECT_EQ(channels.count_starting("Не удалось записать чек в Чеки.xlsx: "), 1);
    EXPECT_EQ(channels.count_starting("Чеки.xlsx занят (открыт в Excel?), повтор"), 4);
    EXPECT_TRUE(channels.has_message(
        "лист.pdf: не записано чеков 3 — Чеки.xlsx недоступен; лист остаётся в папке, "
        "попробую ещё раз позже"));
    EXPECT_TRUE(channels.has_message("лист.pdf: записано чеков 3"));
    // Only the row built by receipt() adds a line to the registry; the two keyless rows add none.
    EXPECT_EQ(read_file(program.path() / u8(seen_receipts::FILE_NAME)),
              kalvido::testing::native_eol("7384440901161053:17410\n"));
    if (GetParam() == Lock::Seam) {
        // Five attempts in the pass that processed it, then single tries ever further apart;
        // the last one writes all three rows.
        const std::vector<int> expected = {3, 3, 3, 3, 3, 4, 6, 10, 18, 18, 18};
        std::lock_guard<std::mutex> guard(mutex);
        EXPECT_EQ(write_passes, expected);
    }
}

// Names the instances "seam" and "immutable" in test names.
INSTANTIATE_TEST_SUITE_P(Locks, UnwritableWorkbookTest,
                         ::testing::Values(Lock::Seam, Lock::Immutable), [](const auto& info) {
                             return std::string(info.param == Lock::Seam ? "seam" : "immutable");
                         });

// A workbook that cannot be parsed must be left byte for byte as it was. The scan waits, uploaded
// once, and each failure message appears only once.
TEST_F(ScanOutcomeTest, DamagedWorkbookIsToldOnceAndTheScanWaits) {
    write_file(table(excel_store::FILE_NAME), "not a workbook");
    service.set_reply("/v1/process", FakeReply::json(200, {{"rows", {KEYLESS_A}}}));
    write_file(scans / u8("лист.pdf"), "scan");
    SteppedRun run;
    run.start(settings());
    // Letting more than 30 passes go by gives many retries, which shows that the messages stay at
    // one each.
    ASSERT_TRUE(eventually([&] { return run.pass() > 30; }));
    run.finish();
    EXPECT_TRUE(fs::exists(scans / u8("лист.pdf")));
    EXPECT_EQ(service.count("/v1/process"), 1u);
    EXPECT_EQ(channels.count_starting("Не удалось записать чек в Чеки.xlsx: "), 1);
    EXPECT_EQ(channels.count_starting("лист.pdf: не записано чеков 1 — Чеки.xlsx недоступен"), 1);
    EXPECT_EQ(read_file(table(excel_store::FILE_NAME)), "not a workbook");
}

TEST_F(ScanOutcomeTest, UnreadableRegistryHoldsTheScanUntilItCanBeRead) {
    const auto registry = table(seen_receipts::FILE_NAME);
    // A directory in place of the registry file makes reading it fail.
    fs::create_directory(registry);  // reading it fails with an I/O error
    service.set_reply("/v1/process",
                      FakeReply::json(200, {{"rows", {KEYLESS_A, receipt("17410", "10.00")}}}));
    write_file(scans / u8("лист.pdf"), "scan");
    SteppedRun run;
    run.on_pause = [&](int n) {
        // Removing the directory at pause 8 lets the registry be read as empty and written afresh.
        if (n == 8) fs::remove(registry);
    };
    run.start(settings());
    ASSERT_TRUE(eventually([&] { return moved(DONE_DIR_NAME, "лист.pdf"); }));
    run.finish();

    EXPECT_EQ(service.count("/v1/process"), 1u);
    EXPECT_EQ(csv_records(), 2);
    EXPECT_EQ(channels.count_starting("Не удалось прочитать Чеки.реестр.txt: "), 1);
    EXPECT_TRUE(channels.has_message("лист.pdf: записано чеков 2"));
    EXPECT_EQ(read_file(registry), kalvido::testing::native_eol("7384440901161053:17410\n"));
}

// The hook denies only CSV writes. The first scan is still recorded and moved, and the missed CSV
// record must be caught up by a later run.
TEST_F(ScanOutcomeTest, CsvRecordMissedInOneRunIsCaughtUpInTheNext) {
    excel_store::detail::set_access_hook([csv = table(excel_store::CSV_FILE_NAME)](
                                             const fs::path& path,
                                             excel_store::detail::Access access) {
        if (access == excel_store::detail::Access::Write && path == csv) {
            throw std::system_error(std::make_error_code(std::errc::permission_denied), text(path));
        }
    });
    service.set_reply("/v1/process", FakeReply::json(200, {{"rows", {receipt("1", "1.00")}}}));
    write_file(scans / u8("a.pdf"), "first");
    {
        SteppedRun run;
        run.start(settings());
        ASSERT_TRUE(eventually([&] { return moved(DONE_DIR_NAME, "a.pdf"); }));
        run.finish();
    }
    // The first run never created the CSV file.
    EXPECT_FALSE(fs::exists(table(excel_store::CSV_FILE_NAME)));
    EXPECT_TRUE(channels.has_message("a.pdf: записано чеков 1"));

    // As after a restart: nothing in memory, only what is on disk.
    excel_store::detail::set_access_hook(nullptr);
    // Clears the in-memory state of seen_receipts, so the second run works only from what is on
    // disk.
    seen_receipts::detail::reset_for_tests();
    service.set_reply("/v1/process", FakeReply::json(200, {{"rows", {receipt("2", "2.00")}}}));
    write_file(scans / u8("b.pdf"), "second");
    SteppedRun run;
    run.start(settings());
    ASSERT_TRUE(eventually([&] { return moved(DONE_DIR_NAME, "b.pdf"); }));
    run.finish();
    // The file must hold the header, then the missed record before the new one, with CRLF line
    // ends and a comma as the decimal separator.
    EXPECT_EQ(read_file(table(excel_store::CSV_FILE_NAME)),
              "\xEF\xBB\xBFДата;ФД;Сумма\r\n11.01.2026;1;1,00\r\n11.01.2026;2;2,00\r\n");
    EXPECT_TRUE(channels.has_message("В Чеки.csv дописаны отложенные записи: 1"));
}

// Uploads are always refused with 401. The first re-sign-in succeeds and the second is refused,
// and the run must then end with auth_error, after one upload and two logins, with both scans left
// in place.
TEST_F(ScanOutcomeTest, AccountRefusedAtReSignInEndsTheRun) {
    service.set_reply("/v1/process", FakeReply::json(401, {{"detail", "Токен отозван"}}));
    service.queue_reply("/v1/login", FakeReply::json(200, {{"token", "tok-1"}}));
    service.queue_reply("/v1/login", FakeReply::json(401, {{"detail", "Неверный пароль"}}));
    write_file(scans / u8("a.pdf"), "scan");
    write_file(scans / u8("b.pdf"), "scan");
    SteppedRun run;
    run.start(settings());
    // join waits for the run to stop on its own instead of stopping it.
    run.join();  // ends by itself

    const std::vector<std::string> statuses = {"connecting", "online", "auth_error"};
    EXPECT_EQ(channels.statuses(), statuses);
    EXPECT_EQ(service.count("/v1/process"), 1u);
    EXPECT_EQ(service.count("/v1/login"), 2u);
    EXPECT_EQ(channels.messages().back(),
              "Ошибка входа: Неверный пароль. Проверьте почту и пароль в настройках.");
    EXPECT_TRUE(fs::exists(scans / u8("a.pdf")));
    EXPECT_TRUE(fs::exists(scans / u8("b.pdf")));
}

}  // namespace
}  // namespace kalvido::folder_watch::testing
