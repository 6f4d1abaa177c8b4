// Closing the program while a run uploads or writes: the process ends at once, without a
// crash, and the table files and the registry stay readable.
#include <gtest/gtest.h>

// Spawns the test program itself through /proc/self/exe.
#ifdef __linux__

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <regex>

#include "intake_fixture.h"
#include "processing/excel_store_detail.h"

namespace kalvido::folder_watch::testing {
namespace {

using namespace std::chrono_literals;

const char* const CHILD_BASE = "KALVIDO_EXIT_TEST_BASE";
const char* const CHILD_SETTINGS = "KALVIDO_EXIT_TEST_SETTINGS";
const char* const CHILD_MARKER = "KALVIDO_EXIT_TEST_MARKER";

// Static destruction while a watcher thread still lives would pull globals from under it.
struct DestructionWhileRunning {
    ~DestructionWhileRunning() {
        if (live_runs() > 0) std::abort();
    }
};

// The program's side, run in a child process: watch until the marker line shows, then
// close the way the program does (controller gone, exit_program).
TEST(ExitMidScanChild, DISABLED_WatchesUntilTheMarkerThenExits) {
    const char* base = std::getenv(CHILD_BASE);
    if (!base) GTEST_SKIP() << "only run by ExitMidScan";
    config::set_base_dir(fs::u8path(base));
    excel_store::set_retry_sleep([](std::chrono::duration<double>) {});
    // Each table file takes a while to write, as on a slow disk: the batch is still far
    // from done when the window closes, however quickly an append runs here.
    excel_store::detail::set_access_hook([](const fs::path&, excel_store::detail::Access access) {
        if (access == excel_store::detail::Access::Write) std::this_thread::sleep_for(20ms);
    });
    const auto values = config::Settings::parse(std::getenv(CHILD_SETTINGS));
    const std::string marker = std::getenv(CHILD_MARKER);
    static DestructionWhileRunning guard;
    {
        WatchOptions options;
        options.poll_seconds = 0.02;
        FolderController controller(options);
        controller.start(values);
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        bool seen = false;
        while (!seen && std::chrono::steady_clock::now() < deadline) {
            for (const auto& line : common::log_queue().drain()) {
                if (line.find(marker) != std::string::npos) seen = true;
            }
            std::this_thread::sleep_for(1ms);
        }
        if (!seen) exit_program(3);
    }
    exit_program(0);
}

std::string run_python(const std::string& script, const fs::path& file) {
    const std::string command =
        std::string(KALVIDO_PYTHON) + " -c \"" + script + "\" '" + text(file) + "' 2>&1";
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
        ::pclose(pipe);
    }
    return output;
}

struct ExitCase {
    const char* label;
    bool slow_upload;
    const char* marker;
};

void PrintTo(const ExitCase& c, std::ostream* out) {
    *out << c.label;
}

class ExitMidScan : public IntakeTest, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(ExitMidScan, EndsAtOnceAndLeavesReadableFiles) {
    const auto& c = GetParam();
    nlohmann::json rows = nlohmann::json::array();
    for (int i = 1; i <= 40; ++i) rows.push_back(receipt(std::to_string(1000 + i), "12.50"));
    FakeReply reply = FakeReply::json(200, {{"rows", rows}});
    // A reply that would keep the upload waiting far longer than the test waits.
    if (c.slow_upload) reply.delay = 120s;
    service.set_reply("/v1/process", reply);
    write_file(scans / u8("лист.pdf"), "scan");

    std::vector<std::string> variables = {std::string(CHILD_BASE) + "=" + text(program.path()),
                                          std::string(CHILD_SETTINGS) + "=" + settings().dump(),
                                          std::string(CHILD_MARKER) + "=" + c.marker};
    const pid_t child = kalvido::testing::spawn_test_child(
        "ExitMidScanChild.DISABLED_WatchesUntilTheMarkerThenExits", variables);
    ASSERT_GT(child, 0);

    int status = 0;
    pid_t ended = 0;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while ((ended = ::waitpid(child, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    if (ended == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        FAIL() << "the program did not end while its watcher was busy";
    }
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    ASSERT_EQ(WEXITSTATUS(status), 0);

    // The scan was not finished, so it is still there to be processed next time.
    EXPECT_TRUE(fs::exists(scans / u8("лист.pdf")));

    const auto csv = read_file(program.path() / u8(excel_store::CSV_FILE_NAME));
    const auto registry = read_file(program.path() / u8(seen_receipts::FILE_NAME));
    if (c.slow_upload) {
        EXPECT_TRUE(csv.empty());
        EXPECT_TRUE(registry.empty());
        return;
    }
    // Every record is whole: the last one ends with its line end.
    ASSERT_FALSE(csv.empty());
    EXPECT_EQ(csv.back(), '\n');
    const std::regex record("\\d\\d\\.\\d\\d\\.\\d{4};\\d+;12,50\\r?");
    std::istringstream csv_lines(csv);
    std::string line;
    std::getline(csv_lines, line);  // header
    int csv_count = 0;
    while (std::getline(csv_lines, line)) {
        EXPECT_TRUE(std::regex_match(line, record)) << line;
        ++csv_count;
    }
    ASSERT_FALSE(registry.empty());
    EXPECT_EQ(registry.back(), '\n');

    const auto xlsx_rows =
        run_python("import openpyxl,sys; print(openpyxl.load_workbook(sys.argv[1]).active.max_row)",
                   program.path() / u8(excel_store::FILE_NAME));
    const auto xls_rows = run_python(
        "import xlrd,sys; print(xlrd.open_workbook(sys.argv[1]).sheet_by_index(0).nrows)",
        program.path() / u8(excel_store::XLS_FILE_NAME));
    ASSERT_TRUE(std::regex_match(xlsx_rows, std::regex("\\d+\\n"))) << xlsx_rows;
    ASSERT_TRUE(std::regex_match(xls_rows, std::regex("\\d+\\n"))) << xls_rows;
    // A receipt under way when the window closed is finished in every file and the
    // registry, and no further one is started: the next start must not write any twice.
    const int workbook_rows = std::stoi(xlsx_rows) - 1;
    const auto registry_lines = std::count(registry.begin(), registry.end(), '\n');
    EXPECT_GE(workbook_rows, 1);
    EXPECT_EQ(workbook_rows, csv_count);
    EXPECT_EQ(registry_lines, csv_count);
    EXPECT_LT(csv_count, 40);
}

INSTANTIATE_TEST_SUITE_P(
    Closing, ExitMidScan,
    ::testing::Values(ExitCase{"during_upload", true, "Новый файл в папке: лист.pdf"},
                      ExitCase{"during_writes", false, "Записан чек: 12.50 руб., ФД 1001"}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace kalvido::folder_watch::testing

#else

namespace {

TEST(ExitMidScan, EndsAtOnceAndLeavesReadableFiles) {
    GTEST_SKIP() << "starts the test program again through /proc/self/exe and posix_spawn (Linux)";
}

}  // namespace

#endif  // __linux__
