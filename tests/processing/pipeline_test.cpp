// Tests of the processing pipeline against the loopback fake service and a temporary
// program folder: the re-sign-in, the order of recording, and what each failure leaves.
#include "processing/pipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <system_error>
#include <thread>

#include "processing/excel_store.h"
#include "processing/excel_store_detail.h"
#include "processing/seen_receipts.h"
#include "processing/seen_receipts_detail.h"
#include "support/fake_service.h"
#include "support/test_support.h"

namespace kalvido {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FakeReply;

// A receipt with both "fn" and "fd". These two fields form the key "7384440901161053:17410" that
// the registry file is expected to hold once the receipt is recorded.
const json ROW = {
    {"date", "11.01.2026"}, {"fd", "17410"}, {"fn", "7384440901161053"}, {"total_sum", "1064.10"}};
// Shares ROW's "fn" but has a different "fd", so it gets its own key and is not a repeat of ROW.
const json OTHER_ROW = {
    {"date", "12.01.2026"}, {"fd", "17411"}, {"fn", "7384440901161053"}, {"total_sum", "99.90"}};
// The bytes sent as the uploaded file. The first test checks that the retried upload carries them
// unchanged.
const std::string SCAN = "%PDF-1.4 scan bytes";

// Reads the whole file as raw bytes. A missing file gives an empty string, because the stream
// simply fails to read.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::vector<std::string> drain_messages() {
    std::vector<std::string> messages;
    for (const auto& line : common::log_queue().drain()) {
        // Drops the first ten characters of each drained line so tests compare only what follows.
        // Lines shorter than ten characters are kept whole.
        messages.push_back(line.size() >= 10 ? line.substr(10) : line);
    }
    return messages;
}

std::string path_text(const fs::path& path) {
    const auto text = path.u8string();
    // Copies the UTF-8 bytes of the path into a std::string, so failure texts built from paths
    // match the expected strings byte for byte.
    return std::string(text.begin(), text.end());
}

bool starts_with(const std::string& text, const std::string& prefix) {
    // Compares at most prefix.size() characters from the start. A text shorter than the prefix
    // compares unequal, so the result is false.
    return text.compare(0, prefix.size(), prefix) == 0;
}

// The ФД column of the workbook's active sheet below the header, read by openpyxl.
std::vector<std::string> workbook_fds(const fs::path& workbook) {
    // Runs the configured Python with the workbook's bare file name, in the workbook's folder.
    // Each data row prints its second cell, one per line.
    const std::string command =
        std::string(KALVIDO_PYTHON) +
        " -c \"import sys, openpyxl\n"
        "ws = openpyxl.load_workbook(sys.argv[1]).active\n"
        "for row in ws.iter_rows(min_row=2, values_only=True): print(row[1])\" '" +
        workbook.filename().u8string() + "'";
    const kalvido::testing::CommandResult result =
        kalvido::testing::run_reader(workbook.parent_path(), command);
    // A non-zero exit fails the test but still returns whatever lines were printed, so later
    // checks report the mismatch too.
    EXPECT_EQ(result.status, 0) << command << "\n" << result.output;
    std::vector<std::string> fds;
    std::istringstream lines(result.output);
    for (std::string line; std::getline(lines, line);) {
        while (!line.empty() && line.back() == '\r') line.pop_back();
        fds.push_back(line);
    }
    return fds;
}

// The CSV's records after the byte-order mark and the header.
std::vector<std::string> csv_records(const fs::path& csv) {
    std::string content = read_file(csv);
    std::vector<std::string> records;
    size_t at = 0;
    while (at < content.size()) {
        // Records are split on CRLF only. When no CRLF is left, end is npos and substr takes the
        // rest; for "a\r\nb" this gives "a" and then "b".
        const size_t end = content.find("\r\n", at);
        records.push_back(content.substr(at, end - at));
        if (end == std::string::npos) break;
        // Skips the two CRLF characters. A file ending in CRLF therefore stops the loop without
        // adding an empty last record.
        at = end + 2;
    }
    // The first record is the header, with the byte-order mark in front of it, so it is dropped.
    if (!records.empty()) records.erase(records.begin());
    return records;
}

class PipelineTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Points the program folder at this test's temporary folder. Every file the pipeline
        // writes lands there and is removed with it.
        config::set_base_dir(dir.path());
        // Replaces the retry wait with a no-op. Retry attempts still happen and are logged, but
        // the test does not sleep.
        excel_store::set_retry_sleep([](std::chrono::duration<double>) {});
        // Clears the known receipt keys between tests, so a receipt recorded in one test is not a
        // repeat in the next.
        seen_receipts::detail::reset_for_tests();
        // Discards log lines left over from earlier tests, so the first drain_messages() in a test
        // sees only its own lines.
        common::log_queue().drain();
        state.server_url = service.base_url();
        // Starts with a stale token. The fake service's replies then decide whether a re-sign-in
        // happens.
        state.token = "old-token";
        settings["email"] = "buh@example.ru";
        settings["password"] = "Пароль-1";
    }
    void TearDown() override {
        // Removes every hook and override that tests may install, so a failing test cannot leak
        // denied writes or failing appends into later tests.
        seen_receipts::detail::set_append_hook(nullptr);
        seen_receipts::detail::reset_for_tests();
        excel_store::set_retry_sleep(nullptr);
        excel_store::detail::set_access_hook(nullptr);
        config::set_base_dir(std::nullopt);
    }

    pipeline::ScanOutcome scan(const json& reply) {
        // Each scan first sets the fixed reply for the upload endpoint. Queued replies, where a
        // test adds them, are expected to be served before it.
        service.set_reply("/v1/process", FakeReply::json(200, reply));
        return pipeline::process_and_store(client, settings, state, SCAN, "лист 1.pdf");
    }

    // fs::u8path keeps the Cyrillic names intact on platforms whose native path encoding is not
    // UTF-8.
    fs::path file(const char* name) const { return dir.path() / fs::u8path(name); }
    fs::path workbook() const { return file("Чеки.xlsx"); }
    fs::path csv() const { return file("Чеки.csv"); }
    fs::path registry() const { return file("Чеки.реестр.txt"); }
    // Makes the named table file behave as if another program held it open.
    void deny_writes_to(const char* name) {
        const fs::path denied = file(name);
        // The hook sees every table access. Only a write to this exact path throws, so reads of it
        // and both reads and writes of the other files go ahead.
        excel_store::detail::set_access_hook(
            [denied](const fs::path& path, excel_store::detail::Access access) {
                if (access == excel_store::detail::Access::Write && path == denied) {
                    // Throws the same error type and message shape a real sharing violation gives,
                    // so the pipeline's busy-file handling is exercised.
                    throw std::system_error(std::make_error_code(std::errc::permission_denied),
                                            path_text(path));
                }
            });
    }
    bool nothing_written() const {
        // True only if none of the workbook, the .xls copy, the CSV and the registry exists. An
        // empty file left behind would still count as written.
        return !fs::exists(workbook()) && !fs::exists(file("Чеки.xls")) && !fs::exists(csv()) &&
               !fs::exists(registry());
    }

    testing::TempDir dir;
    testing::FakeService service;
    api::HttpClient client;
    config::Settings settings;
    pipeline::SessionState state;
};

TEST_F(PipelineTest, RevokedTokenSignsInOnceAndTheRunKeepsTheNewToken) {
    // The first upload gets 401 and the fixed reply serves the retry. The expected log is one
    // re-sign-in line and then the recorded row.
    service.queue_reply("/v1/process", FakeReply::json(401, {{"detail", "Токен отозван"}}));
    const auto outcome = scan({{"rows", {ROW}}});

    EXPECT_EQ(drain_messages(), (std::vector<std::string>{"Сессия устарела, вхожу заново...",
                                                          "Записан чек: 1064.10 руб., ФД 17410"}));
    const auto logins = service.requests_to("/v1/login");
    ASSERT_EQ(logins.size(), 1u);
    // The sign-in sends the stored settings unchanged, including the non-ASCII password.
    EXPECT_EQ(logins[0].json, (json{{"email", "buh@example.ru"}, {"password", "Пароль-1"}}));
    auto uploads = service.requests_to("/v1/process");
    ASSERT_EQ(uploads.size(), 2u);
    EXPECT_EQ(uploads[0].header("Authorization"), "Bearer old-token");
    // The expected token "tok-1" is the one the fake sign-in is expected to return. The retry must
    // use it instead of the old one.
    EXPECT_EQ(uploads[1].header("Authorization"), "Bearer tok-1");
    ASSERT_NE(uploads[1].part("file"), nullptr);
    EXPECT_EQ(uploads[1].part("file")->bytes, SCAN);
    // The new token is written back into the shared state, not kept local to the call.
    EXPECT_EQ(state.token, "tok-1");
    EXPECT_EQ(outcome.saved_rows, std::vector<json>{ROW});

    // The next scan of the same run goes out with the new token at once.
    scan({{"rows", json::array()}});
    uploads = service.requests_to("/v1/process");
    ASSERT_EQ(uploads.size(), 3u);
    EXPECT_EQ(uploads[2].header("Authorization"), "Bearer tok-1");
    // The login count stays at one: the earlier sign-in is not repeated.
    EXPECT_EQ(service.count("/v1/login"), 1u);
    EXPECT_TRUE(drain_messages().empty());
}

TEST_F(PipelineTest, UploadFailuresReachTheCallerAndWriteNothing) {
    const auto refused = FakeReply::json(401, {{"detail", "Токен отозван"}});
    // Each case sets the queued upload replies, an optional sign-in reply, the expected exception
    // kind and the request counts.
    const struct {
        const char* what;
        std::vector<FakeReply> uploads;
        std::optional<FakeReply> login;
        bool auth_error;
        size_t expected_uploads;
        size_t expected_logins;
    } cases[] = {
        {"refused twice", {refused, refused}, std::nullopt, true, 2, 1},
        {"sign-in refused",
         {refused},
         FakeReply::json(401, {{"detail", "Неверный пароль"}}),
         true,
         1,
         1},
        {"sign-in fails", {refused}, FakeReply::text(503, "down"), false, 1, 1},
        {"service error", {FakeReply::text(500, "boom")}, std::nullopt, false, 1, 0},
    };
    for (const auto& c : cases) {
        service.clear_requests();
        // Resetting the token makes every case start from the same stale session, whatever the
        // previous case left.
        state.token = "old-token";
        for (const auto& reply : c.uploads) service.queue_reply("/v1/process", reply);
        if (c.login) service.queue_reply("/v1/login", *c.login);
        bool auth_error = false;
        bool other_error = false;
        try {
            scan({{"rows", {ROW}}});
        } catch (const api::AuthError&) {
            auth_error = true;
        } catch (const std::exception&) {
            other_error = true;
        }
        EXPECT_EQ(auth_error, c.auth_error) << c.what;
        EXPECT_EQ(other_error, !c.auth_error) << c.what;
        EXPECT_EQ(service.count("/v1/process"), c.expected_uploads) << c.what;
        EXPECT_EQ(service.count("/v1/login"), c.expected_logins) << c.what;
        EXPECT_TRUE(nothing_written()) << c.what;
        const auto messages = drain_messages();
        // Each sign-in attempt logs exactly one line, so the message count equals the login count:
        // zero or one.
        EXPECT_EQ(messages.size(), c.expected_logins) << c.what;  // only the re-sign-in line
    }
}

TEST_F(PipelineTest, SameReceiptTwiceInOneReplyIsSavedOnce) {
    KALVIDO_SKIP_WITHOUT_READERS();
    // ROW appears twice in one reply. The second copy is caught by the key recorded moments
    // earlier in the same scan.
    const auto outcome = scan({{"rows", {ROW, OTHER_ROW, ROW}}, {"unparsed_blocks", 1}});
    EXPECT_EQ(outcome.saved_rows, (std::vector<json>{ROW, OTHER_ROW}));
    EXPECT_EQ(outcome.skipped, 1);
    // The reply's other fields pass through unchanged in outcome.result.
    EXPECT_EQ(outcome.result["unparsed_blocks"], 1);
    EXPECT_EQ(drain_messages(),
              (std::vector<std::string>{
                  "Записан чек: 1064.10 руб., ФД 17410", "Записан чек: 99.90 руб., ФД 17411",
                  "Чек уже записан ранее: 1064.10 руб., ФД 17410 - пропущен"}));
    // The registry holds one "fn:fd" line per keyed receipt, in the order recorded, using the
    // platform's line endings.
    EXPECT_EQ(read_file(registry()),
              kalvido::testing::native_eol("7384440901161053:17410\n7384440901161053:17411\n"));
    EXPECT_EQ(csv_records(csv()),
              (std::vector<std::string>{"11.01.2026;17410;1064,10", "12.01.2026;17411;99,90"}));
    EXPECT_EQ(workbook_fds(workbook()), (std::vector<std::string>{"17410", "17411"}));

    // The same sheet again: every receipt is a repeat and no file is touched.
    const std::string before = read_file(workbook());
    const auto again = scan({{"rows", {ROW, OTHER_ROW}}});
    EXPECT_TRUE(again.saved_rows.empty());
    EXPECT_EQ(again.skipped, 2);
    EXPECT_EQ(read_file(workbook()), before);
    // The CSV still has just the two records from the first scan.
    EXPECT_EQ(csv_records(csv()).size(), 2u);
    EXPECT_EQ(drain_messages(),
              (std::vector<std::string>{"Чек уже записан ранее: 1064.10 руб., ФД 17410 - пропущен",
                                        "Чек уже записан ранее: 99.90 руб., ФД 17411 - пропущен"}));
}

TEST_F(PipelineTest, ReplyWithoutRowsRecordsNothing) {
    // Three replies with no usable rows: missing, empty and null. Each must come back as the
    // result untouched, extra fields included.
    const json replies[] = {
        {{"unparsed_blocks", 2}},
        {{"rows", json::array()}},
        {{"rows", nullptr}, {"extra", "kept"}},
    };
    for (const auto& reply : replies) {
        const auto outcome = scan(reply);
        EXPECT_TRUE(outcome.saved_rows.empty()) << reply.dump();
        EXPECT_EQ(outcome.skipped, 0) << reply.dump();
        EXPECT_EQ(outcome.result, reply);
    }
    EXPECT_TRUE(drain_messages().empty());
    EXPECT_TRUE(nothing_written());
}

TEST_F(PipelineTest, LogLinesShowSumAndFdAsReceivedOrTheirPlaceholders) {
    const struct {
        json row;
        const char* line;
    } cases[] = {
        {ROW, "Записан чек: 1064.10 руб., ФД 17410"},
        {{{"fd", 17411}, {"total_sum", 1064.1}}, "Записан чек: 1064.1 руб., ФД 17411"},
        {{{"fd", " 0042 "}, {"total_sum", "500,00"}}, "Записан чек: 500,00 руб., ФД  0042 "},
        {{{"date", "13.01.2026"}}, "Записан чек: ? руб., ФД не прочитан"},
        {{{"fd", ""}, {"total_sum", ""}}, "Записан чек: ? руб., ФД не прочитан"},
        {{{"fd", nullptr}, {"total_sum", nullptr}}, "Записан чек: ? руб., ФД не прочитан"},
        {{{"fd", 0}, {"total_sum", 0.0}}, "Записан чек: ? руб., ФД не прочитан"},
    };
    json rows = json::array();
    std::vector<std::string> lines;
    for (const auto& c : cases) {
        rows.push_back(c.row);
        lines.push_back(c.line);
    }
    auto outcome = scan({{"rows", rows}});
    // Every row is saved, including rows without a key.
    EXPECT_EQ(json(outcome.saved_rows), rows);
    EXPECT_EQ(drain_messages(), lines);

    // Rows without both ФН and ФД have no key: they are written again at every scan.
    outcome = scan({{"rows", rows}});
    // Of the seven rows only ROW has both "fn" and "fd". The rescan therefore skips one and saves
    // six, and the CSV grows from 7 to 13 records, which is 2 × 7 − 1.
    EXPECT_EQ(outcome.saved_rows.size(), rows.size() - 1);
    EXPECT_EQ(outcome.skipped, 1);
    EXPECT_EQ(csv_records(csv()).size(), 2 * rows.size() - 1);
    EXPECT_EQ(read_file(registry()), kalvido::testing::native_eol("7384440901161053:17410\n"));
}

TEST_F(PipelineTest, LockedWorkbookStopsTheScanOnceAndItsRowsWaitForTheReply) {
    KALVIDO_SKIP_WITHOUT_READERS();
    // A row without "fn", so it has no key. It is written once before the lock, so the workbook
    // already holds a "7".
    const json keyless = {{"fd", "7"}, {"total_sum", "7.00"}};
    scan({{"rows", {keyless}}});
    drain_messages();
    deny_writes_to("Чеки.xlsx");
    auto outcome = scan({{"rows", {keyless, ROW, OTHER_ROW}}});
    EXPECT_TRUE(outcome.saved_rows.empty());
    EXPECT_EQ(outcome.skipped, 0);
    // The key-less row fails first and the scan stops. ROW and OTHER_ROW stay unwritten without
    // being tried, so all three indices remain.
    EXPECT_EQ(outcome.unwritten, (std::vector<size_t>{0, 1, 2}));
    EXPECT_EQ(outcome.blocked_by, "Чеки.xlsx");
    // The first row shows the retries and the failure; the others are not tried meanwhile.
    std::vector<std::string> expected;
    // With the sleep disabled, each of the first four failed attempts logs a retry line. The fifth
    // attempt ends in the failure line.
    for (int attempt = 1; attempt <= 4; ++attempt) {
        expected.push_back("Чеки.xlsx занят (открыт в Excel?), повтор через 3 сек (попытка " +
                           std::to_string(attempt) + "/5)");
    }
    expected.push_back("Не удалось записать чек в Чеки.xlsx: " + path_text(workbook()) +
                       ": Permission denied");
    EXPECT_EQ(drain_messages(), expected);

    // Tries from the reply received: one quiet attempt each, no upload, nothing told again.
    pipeline::record_unwritten(outcome);
    pipeline::record_unwritten(outcome);
    EXPECT_EQ(outcome.unwritten, (std::vector<size_t>{0, 1, 2}));
    EXPECT_TRUE(drain_messages().empty());
    // Retrying uses the stored reply, so the upload count stays at the two scans.
    EXPECT_EQ(service.count("/v1/process"), 2u);
    // Nothing reached the registry, because the key-less row comes first and stops the scan before
    // any keyed row is tried.
    EXPECT_FALSE(fs::exists(registry()));

    // Free again: the rows are recorded once, in reply order, the key-less one included.
    excel_store::detail::set_access_hook(nullptr);
    pipeline::record_unwritten(outcome);
    EXPECT_TRUE(outcome.unwritten.empty());
    EXPECT_EQ(outcome.saved_rows, (std::vector<json>{keyless, ROW, OTHER_ROW}));
    // The first "7" is from the earlier scan. The rest follow reply order: key-less, ROW,
    // OTHER_ROW.
    EXPECT_EQ(workbook_fds(workbook()), (std::vector<std::string>{"7", "7", "17410", "17411"}));
    EXPECT_EQ(csv_records(csv()).size(), 4u);
    // A call with nothing unwritten changes nothing; the workbook still has four rows.
    pipeline::record_unwritten(outcome);
    EXPECT_EQ(workbook_fds(workbook()).size(), 4u);
    EXPECT_EQ(service.count("/v1/process"), 2u);
}

TEST_F(PipelineTest, UnusableWorkbookFailsAtOnceAndIsToldOnce) {
    // A folder in the workbook's place: an input/output failure that is not a lock.
    fs::create_directory(workbook());
    const json keyless = {{"fd", "7"}, {"total_sum", "7.00"}};
    auto outcome = scan({{"rows", {ROW, keyless}}});
    EXPECT_TRUE(outcome.saved_rows.empty());
    // Both rows stay unwritten: the key-less one needs no registry but still fails on the
    // workbook.
    EXPECT_EQ(outcome.unwritten, (std::vector<size_t>{0, 1}));
    pipeline::record_unwritten(outcome);
    const auto messages = drain_messages();
    ASSERT_EQ(messages.size(), 1u);
    const std::string prefix = "Не удалось записать чек в Чеки.xlsx: ";
    EXPECT_TRUE(starts_with(messages[0], prefix)) << messages[0];
    // The failure text after the prefix comes from the system, so only its presence is checked.
    EXPECT_GT(messages[0].size(), prefix.size()) << "the failure's own text follows";
    EXPECT_FALSE(fs::exists(csv()));
    EXPECT_FALSE(fs::exists(registry()));
}

TEST_F(PipelineTest, LockedCsvStillCountsAndRemembersTheRow) {
    KALVIDO_SKIP_WITHOUT_READERS();
    deny_writes_to("Чеки.csv");
    const auto outcome = scan({{"rows", {ROW}}});
    EXPECT_EQ(outcome.saved_rows, std::vector<json>{ROW});
    const auto messages = drain_messages();
    // Four retry lines and one failure for the CSV, then the recorded line. The row counts as
    // saved because the workbook and the registry took it.
    ASSERT_EQ(messages.size(), 6u);
    EXPECT_EQ(messages[4],
              "Не удалось записать чек в Чеки.csv: " + path_text(csv()) + ": Permission denied");
    EXPECT_EQ(messages[5], "Записан чек: 1064.10 руб., ФД 17410");
    // The CSV was never created, yet the row is not retried and a rescan skips it as known.
    EXPECT_FALSE(fs::exists(csv()));
    EXPECT_EQ(workbook_fds(workbook()), std::vector<std::string>{"17410"});
    EXPECT_EQ(read_file(registry()), kalvido::testing::native_eol("7384440901161053:17410\n"));
    EXPECT_EQ(scan({{"rows", {ROW}}}).skipped, 1);
}

TEST_F(PipelineTest, UnusableRegistryHoldsTheRestOfTheScanUntilReadable) {
    const struct {
        const char* what;
        std::function<void(const fs::path&)> spoil;
        std::string reason;
    } cases[] = {
        {"not UTF-8",
         [](const fs::path& path) {
             // "7384440901161053:1\n" is 19 bytes, so the invalid byte after it is byte 20, which
             // the expected reason quotes.
             std::ofstream(path, std::ios::binary) << "7384440901161053:1\n\xff\n";
         },
         "содержимое не в кодировке UTF-8 (байт 20)"},
        {"read error", [](const fs::path& path) { fs::create_directory(path); },
         kalvido::testing::FOLDER_READ_ERROR},
    };
    const json keyless = {{"fd", "1"}, {"total_sum", "1.00"}};
    for (const auto& c : cases) {
        // Each case starts from an empty folder and empty key memory, so the broken registry is
        // read fresh.
        fs::remove_all(dir.path());
        fs::create_directory(dir.path());
        seen_receipts::detail::reset_for_tests();
        drain_messages();
        c.spoil(registry());
        auto outcome = scan({{"rows", {keyless, ROW, OTHER_ROW}}});
        // Never taken for an empty registry: the keyed rows wait, told once.
        EXPECT_EQ(outcome.saved_rows, std::vector<json>{keyless}) << c.what;
        EXPECT_EQ(outcome.unwritten, (std::vector<size_t>{1, 2})) << c.what;
        EXPECT_EQ(outcome.blocked_by, "Чеки.реестр.txt") << c.what;
        // The retry while the registry is still unusable tells nothing new; the expected log keeps
        // only the first failure line.
        pipeline::record_unwritten(outcome);
        EXPECT_EQ(drain_messages(),
                  (std::vector<std::string>{"Записан чек: 1.00 руб., ФД 1",
                                            "Не удалось прочитать Чеки.реестр.txt: " + c.reason}))
            << c.what;

        // Readable again: the next try reads it and records the rest, the key-less row not
        // a second time.
        fs::remove_all(registry());
        pipeline::record_unwritten(outcome);
        EXPECT_TRUE(outcome.unwritten.empty()) << c.what;
        EXPECT_EQ(outcome.saved_rows, (std::vector<json>{keyless, ROW, OTHER_ROW})) << c.what;
        EXPECT_EQ(csv_records(csv()),
                  (std::vector<std::string>{";1;1,00", "11.01.2026;17410;1064,10",
                                            "12.01.2026;17411;99,90"}))
            << c.what;
    }
}

TEST_F(PipelineTest, OverlappingRunsRecordASharedReceiptOnce) {
    KALVIDO_SKIP_WITHOUT_READERS();
    // A stopped run still finishing a sheet while its successor scans the same sheet again.
    constexpr int ROWS = 6;
    json rows = json::array();
    // Six keyed receipts sharing "fn" 9001 and differing only in "fd".
    for (int i = 0; i < ROWS; ++i) rows.push_back({{"fn", "9001"}, {"fd", std::to_string(i)}});
    service.set_reply("/v1/process", FakeReply::json(200, {{"rows", rows}}));
    pipeline::ScanOutcome outcomes[2];
    auto run = [this, &outcomes](int which) {
        api::HttpClient own_client;
        // Each thread gets its own client and session state. Only the folder and the receipt
        // registry are shared between the two runs.
        pipeline::SessionState own_state{service.base_url(), "tok"};
        outcomes[which] =
            pipeline::process_and_store(own_client, settings, own_state, SCAN, "лист.pdf");
    };
    std::thread first(run, 0);
    std::thread second(run, 1);
    first.join();
    second.join();

    // One run recorded the whole sheet, the other found every receipt recorded.
    std::vector<size_t> saved = {outcomes[0].saved_rows.size(), outcomes[1].saved_rows.size()};
    std::sort(saved.begin(), saved.end());
    // Sorting hides which thread won. One must have saved all six and the other none.
    EXPECT_EQ(saved, (std::vector<size_t>{0, ROWS}));
    EXPECT_EQ(outcomes[0].skipped + outcomes[1].skipped, ROWS);
    std::vector<std::string> expected;
    for (int i = 0; i < ROWS; ++i) expected.push_back(std::to_string(i));
    EXPECT_EQ(workbook_fds(workbook()), expected);
    EXPECT_EQ(csv_records(csv()).size(), static_cast<size_t>(ROWS));
    const std::string registered = read_file(registry());
    // Six newline characters means six registry lines, one per receipt, with no duplicate from the
    // losing run.
    EXPECT_EQ(std::count(registered.begin(), registered.end(), '\n'), ROWS);
}

TEST_F(PipelineTest, OtherProgramsLockFileHoldsTheRowsAndIsToldOnce) {
    const json keyless = {{"fd", "7"}, {"total_sum", "7.00"}};
    for (const char* lock_name : {".~lock.Чеки.xlsx#", "~$Чеки.xlsx"}) {
        fs::remove_all(dir.path());
        fs::create_directory(dir.path());
        seen_receipts::detail::reset_for_tests();
        scan({{"rows", {keyless}}});
        const std::string before = read_file(workbook());
        drain_messages();

        // Opened in LibreOffice Calc, or in Excel on a network share: no OS lock at all.
        std::ofstream(file(lock_name)) << ",buh,desk,15.12.2026 10:00,file:///;";
        auto outcome = scan({{"rows", {ROW, OTHER_ROW}}});
        // A later scan is held as well, even for a key-less row, while the lock file remains.
        auto second = scan({{"rows", {keyless}}});
        EXPECT_EQ(outcome.unwritten, (std::vector<size_t>{0, 1})) << lock_name;
        EXPECT_EQ(second.unwritten, (std::vector<size_t>{0})) << lock_name;
        EXPECT_EQ(outcome.blocked_by, "Чеки.xlsx") << lock_name;
        pipeline::record_unwritten(outcome);
        // The message is logged once, although two scans and one retry met the lock.
        EXPECT_EQ(drain_messages(),
                  std::vector<std::string>{
                      "Чеки.xlsx открыт в другой программе (LibreOffice или Excel): чеки будут "
                      "дописаны, когда его закроют. Если программа уже закрыта, удалите файл " +
                      std::string(lock_name)})
            << lock_name;
        EXPECT_EQ(read_file(workbook()), before) << lock_name;
        EXPECT_EQ(csv_records(csv()).size(), 1u) << lock_name;
        // The registry exists but is empty: the only recorded row so far has no key.
        EXPECT_EQ(read_file(registry()), "") << lock_name;

        // Closed: the rows go in from the replies already received.
        fs::remove(file(lock_name));
        pipeline::record_unwritten(outcome);
        pipeline::record_unwritten(second);
        EXPECT_TRUE(outcome.unwritten.empty() && second.unwritten.empty()) << lock_name;
        // The first scan's rows go in before the second scan's, because the retries run in that
        // order.
        EXPECT_EQ(workbook_fds(workbook()), (std::vector<std::string>{"7", "17410", "17411", "7"}))
            << lock_name;
        EXPECT_EQ(csv_records(csv()).size(), 4u) << lock_name;
    }
}

TEST_F(PipelineTest, OpenXlsIsLeftAloneAndCaughtUpAfterwards) {
    // A lock file for the .xls copy only. The workbook and the CSV stay writable.
    std::ofstream(file(".~lock.Чеки.xls#")) << "lock";
    scan({{"rows", {ROW}}});
    scan({{"rows", {OTHER_ROW}}});
    // The .xls copy is not created while its lock file exists, but the CSV gets both receipts.
    EXPECT_FALSE(fs::exists(file("Чеки.xls")));
    EXPECT_EQ(csv_records(csv()).size(), 2u);
    const auto messages = drain_messages();
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const std::string& m) {
                                return starts_with(m, "Чеки.xls открыт в другой программе");
                            }),
              1);
    fs::remove(file(".~lock.Чеки.xls#"));
    // A row with only "fd" needs no registry check. Once the lock file is gone, this scan writes
    // the .xls copy again.
    scan({{"rows", {{{"fd", "9"}}}}});
    EXPECT_TRUE(fs::exists(file("Чеки.xls")));
}

TEST_F(PipelineTest, FailedRegistryAppendKeepsTheRowWaitingWithoutWritingItTwice) {
    seen_receipts::detail::set_append_hook([] {
        // Every registry append fails as if the disk were full. The table writes happen before the
        // append.
        throw std::system_error(std::make_error_code(std::errc::no_space_on_device), "registry");
    });
    auto outcome = scan({{"rows", {ROW, OTHER_ROW}}});
    EXPECT_TRUE(outcome.saved_rows.empty());
    EXPECT_EQ(outcome.unwritten, (std::vector<size_t>{0, 1}));
    // ROW reached the tables before its append failed, so it is tracked apart and not written to
    // them again. OTHER_ROW was not tried.
    EXPECT_EQ(outcome.in_tables, std::vector<size_t>{0});
    EXPECT_EQ(outcome.blocked_by, "Чеки.реестр.txt");
    EXPECT_EQ(
        drain_messages(),
        std::vector<std::string>{"Не удалось дописать Чеки.реестр.txt: No space left on device"});
    pipeline::record_unwritten(outcome);
    // A retry that fails the same way stays quiet.
    EXPECT_TRUE(drain_messages().empty());

    seen_receipts::detail::set_append_hook(nullptr);
    pipeline::record_unwritten(outcome);
    EXPECT_TRUE(outcome.unwritten.empty());
    EXPECT_TRUE(outcome.in_tables.empty());
    EXPECT_EQ(outcome.saved_rows, (std::vector<json>{ROW, OTHER_ROW}));
    // Each FD appears once, showing ROW was not written a second time when its registry line was
    // added.
    EXPECT_EQ(workbook_fds(workbook()), (std::vector<std::string>{"17410", "17411"}));
    EXPECT_EQ(csv_records(csv()).size(), 2u);
    EXPECT_EQ(read_file(registry()),
              kalvido::testing::native_eol("7384440901161053:17410\n7384440901161053:17411\n"));
}

TEST_F(PipelineTest, ProgressIsToldAfterTheReplyAndEveryReceipt) {
    std::vector<std::vector<size_t>> told;
    service.set_reply("/v1/process", FakeReply::json(200, {{"rows", {ROW, OTHER_ROW, ROW}}}));
    const auto outcome = pipeline::process_and_store(
        client, settings, state, SCAN, "лист.pdf",
        [&told](const pipeline::ScanOutcome& now) { told.push_back(now.unwritten); });
    // Progress is reported once after the reply and once after each row, skipped repeats included:
    // three rows give four reports, the last with nothing left.
    EXPECT_EQ(told, (std::vector<std::vector<size_t>>{{0, 1, 2}, {1, 2}, {2}, {}}));
    EXPECT_EQ(outcome.skipped, 1);
}

}  // namespace
}  // namespace kalvido
