// Two copies of the program (two portable copies side by side) recording into the same table
// files at the same moment, as real processes: they take turns row by row, and a receipt
// one of them recorded is a repeat for the other.
#include <gtest/gtest.h>

// Spawns the test program itself through /proc/self/exe.
#ifdef __linux__

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "processing/excel_store.h"
#include "processing/pipeline.h"
#include "processing/seen_receipts.h"
#include "support/fake_service.h"
#include "support/test_support.h"

namespace kalvido {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Environment variables through which the parent gives each child its base folder, service URL,
// scan name and the path of the start signal file.
const char* const CHILD_BASE = "KALVIDO_TWO_COPIES_BASE";
const char* const CHILD_SERVICE = "KALVIDO_TWO_COPIES_SERVICE";
const char* const CHILD_SCAN = "KALVIDO_TWO_COPIES_SCAN";
const char* const CHILD_GO = "KALVIDO_TWO_COPIES_GO";
// Rows in each reply from the fake service.
constexpr int ROWS = 12;

// One copy of the program: waits for the signal, then uploads its scan and records it.
TEST(TwoCopiesChild, DISABLED_RecordsItsScan) {
    const char* base = std::getenv(CHILD_BASE);
    // Without the parent's variables (for example when disabled tests are run by hand) there is
    // nothing to do.
    if (!base) GTEST_SKIP() << "only run by TwoCopies";
    config::set_base_dir(fs::u8path(base));
    const fs::path go = fs::u8path(std::getenv(CHILD_GO));
    // Polls for the go file for up to 20 seconds so that both copies start at about the same
    // moment; after the deadline the copy goes ahead anyway.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!fs::exists(go) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
    }
    api::HttpClient client;
    pipeline::SessionState state{std::getenv(CHILD_SERVICE), "tok"};
    config::Settings settings;
    const auto outcome =
        pipeline::process_and_store(client, settings, state, "scan", std::getenv(CHILD_SCAN));
    // blocked_by is printed to explain why rows were left unwritten.
    ASSERT_TRUE(outcome.unwritten.empty()) << outcome.blocked_by;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A trailing '\r' is dropped so that CR LF and LF files give the same lines.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// Runs the test program again, filtered to the child test, with the four variables set; returns
// the child's pid.
pid_t spawn_copy(const fs::path& base, const std::string& service, const std::string& scan,
                 const fs::path& go) {
    return testing::spawn_test_child(
        "TwoCopiesChild.DISABLED_RecordsItsScan",
        {std::string(CHILD_BASE) + "=" + base.string(), std::string(CHILD_SERVICE) + "=" + service,
         std::string(CHILD_SCAN) + "=" + scan, std::string(CHILD_GO) + "=" + go.string()});
}

// The first sheet's value of one column below the header, as Python's readers see it.
std::vector<std::string> read_column(const char* script, const fs::path& file) {
    // The script goes in double quotes and the file path in single quotes; each printed value
    // becomes one line.
    const std::string command =
        std::string(KALVIDO_PYTHON) + " -c \"" + script + "\" '" + file.string() + "'";
    testing::CommandResult result = testing::run_command(command);
    EXPECT_EQ(result.status, 0) << command << "\n" << result.output;
    return lines_of(result.output);
}

// same_receipts decides whether both copies receive the same fn; expected_rows is how many rows
// each table and the registry must hold at the end.
struct CopiesCase {
    const char* label;
    bool same_receipts;
    size_t expected_rows;
};

class TwoCopies : public ::testing::TestWithParam<CopiesCase> {};

TEST_P(TwoCopies, TakeTurnsAndRecordEveryReceiptOnce) {
    const auto& c = GetParam();
    testing::TempDir dir;
    testing::FakeService service;
    // Each copy sends a sheet of its own; the same receipts on both, or different ones.
    service.set_handler(
        [&c](const testing::FakeRequest& request) -> std::optional<testing::FakeReply> {
            // Only processing requests get this reply.
            if (request.path != "/v1/process") return std::nullopt;
            const auto* part = request.part("file");
            // With same_receipts both scans get fn "1001"; otherwise b.pdf gets "1002". The fds
            // "1001-0" to "1001-11" then either coincide, giving 12 receipts, or differ, giving
            // 24.
            const std::string fn = c.same_receipts || part->filename == "a.pdf" ? "1001" : "1002";
            json rows = json::array();
            for (int i = 0; i < ROWS; ++i) {
                rows.push_back({{"date", "11.01.2026"},
                                {"fd", fn + "-" + std::to_string(i)},
                                {"fn", fn},
                                {"total_sum", "1.00"}});
            }
            return testing::FakeReply::json(200, {{"rows", rows}});
        });
    const fs::path go = dir.path() / "go";
    const fs::path base = dir.path() / "program";
    fs::create_directory(base);
    // Both copies are started before the go file exists, so they wait for it together.
    const pid_t first = spawn_copy(base, service.base_url(), "a.pdf", go);
    const pid_t second = spawn_copy(base, service.base_url(), "b.pdf", go);
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);
    std::ofstream(go) << "go";
    // A nonzero exit means an assertion failed in that child.
    for (const pid_t child : {first, second}) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.label;
    }

    // The second column of the xlsx, read by openpyxl from row 2 on.
    const auto fds = read_column(
        "import sys, openpyxl\n"
        "for r in openpyxl.load_workbook(sys.argv[1]).active.iter_rows(min_row=2, "
        "values_only=True): print(r[1])",
        base / fs::u8path(excel_store::FILE_NAME));
    // The same column of the xls, read by xlrd, skipping the header at index 0.
    const auto xls_fds = read_column(
        "import sys, xlrd\n"
        "s = xlrd.open_workbook(sys.argv[1]).sheet_by_index(0)\n"
        "for i in range(1, s.nrows): print(s.cell_value(i, 1))",
        base / fs::u8path(excel_store::XLS_FILE_NAME));
    auto csv = lines_of(read_file(base / fs::u8path(excel_store::CSV_FILE_NAME)));
    const auto registry = lines_of(read_file(base / fs::u8path(seen_receipts::FILE_NAME)));

    EXPECT_EQ(fds.size(), c.expected_rows) << c.label;
    // All values distinct: with the same receipts, the copy that came second skipped the rows the
    // other had recorded.
    EXPECT_EQ(std::set<std::string>(fds.begin(), fds.end()).size(), c.expected_rows) << c.label;
    // Both workbooks must list the rows in the same order.
    EXPECT_EQ(xls_fds, fds) << c.label;
    ASSERT_FALSE(csv.empty());
    csv.erase(csv.begin());  // header
    EXPECT_EQ(csv.size(), c.expected_rows) << c.label;
    EXPECT_EQ(std::set<std::string>(registry.begin(), registry.end()).size(), c.expected_rows)
        << c.label;
    // Equal to the distinct count, so no key was written twice to the registry.
    EXPECT_EQ(registry.size(), c.expected_rows) << c.label;
}

// Each instance is named after its label.
INSTANTIATE_TEST_SUITE_P(Copies, TwoCopies,
                         ::testing::Values(CopiesCase{"different_receipts", false, 2 * ROWS},
                                           CopiesCase{"same_receipts", true, ROWS}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace kalvido

#endif  // __linux__
