// kalvido-bench-tables --dir DIR --rows N --appends K [--level L]
//
// With N > 0, first builds "Чеки.xlsx" with a header and N receipts in DIR; with N = 0 it
// appends to the workbook already there. Then makes K complete appends (workbook, XLS, CSV)
// and prints the median times, a breakdown of one workbook append, and as its last line
// "median_ms total=… xlsx=… xls=… csv=… peak_rss_mib=…" (peak of the appends alone where
// the system can reset it).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include "common/atomic_file.h"
#include "processing/excel_store.h"
#include "processing/excel_store_detail.h"
#include "processing/xlsx/package.h"
#include "processing/xlsx/sheet.h"
#include "processing/xlsx/workbook.h"
#include "settings/config.h"

namespace {

namespace fs = std::filesystem;
using namespace kalvido;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Deterministic receipts, the same as the reference benchmark's.
void build_workbook(const fs::path& path, int rows) {
    auto package = xlsx::create_workbook({"Дата", "ФД", "Сумма"});
    const auto formats = xlsx::ensure_cell_formats(
        package.read("xl/styles.xml"), excel_store::DATE_FORMAT, excel_store::MONEY_FORMAT);
    package.write("xl/styles.xml", formats.xml);
    std::string sheet =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<worksheet "
        "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><dimension "
        "ref=\"A1:C" +
        std::to_string(rows + 1) +
        "\"/><sheetData><row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>Дата</t></is></c>"
        "<c r=\"B1\" t=\"inlineStr\"><is><t>ФД</t></is></c><c r=\"C1\" t=\"inlineStr\"><is>"
        "<t>Сумма</t></is></c></row>";
    const double first_day = *xlsx::date_serial(2020, 1, 1, false);
    for (int i = 0; i < rows; ++i) {
        const std::string r = std::to_string(i + 2);
        const long long fd = 10000 + (static_cast<long long>(i) * 7919) % 90000;
        const double sum =
            50 + static_cast<double>((static_cast<long long>(i) * 3761) % 500000) / 100.0;
        sheet += "<row r=\"" + r + "\"><c r=\"A" + r + "\" s=\"" + std::to_string(formats.date) +
                 "\"><v>" + xlsx::number_text(first_day + i % 2500) + "</v></c><c r=\"B" + r +
                 "\" t=\"inlineStr\"><is><t>" + std::to_string(fd) + "</t></is></c><c r=\"C" + r +
                 "\" s=\"" + std::to_string(formats.money) + "\"><v>" + xlsx::number_text(sum) +
                 "</v></c></row>";
    }
    sheet += "</sheetData></worksheet>";
    package.write("xl/worksheets/sheet1.xml", std::move(sheet));
    common::replace_atomically(path, package.save());
}

// Lets the peak resident size count from here on, where Linux allows it.
bool reset_peak() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    out.flush();
    return static_cast<bool>(out);
}

double peak_rss_mib(bool from_reset) {
    if (from_reset) {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
        }
    }
#ifndef _WIN32
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
#else
    return 0;
#endif
}

// Where one workbook append spends its time, step by step.
void breakdown(const fs::path& path) {
    const nlohmann::json row = {{"date", "11.01.2026"}, {"fd", "017410"}, {"total_sum", "1064,10"}};
    auto start = Clock::now();
    std::string bytes = common::read_all(path);
    const double read = ms_since(start);
    start = Clock::now();
    auto package = xlsx::Package::open(std::move(bytes));
    auto parts = xlsx::locate_parts(package);
    const auto formats =
        xlsx::ensure_cell_formats(package.read(parts.styles), "DD.MM.YYYY", "#,##0.00");
    std::vector<std::string> strings;
    if (!parts.shared_strings.empty()) {
        strings = xlsx::read_shared_strings(package.read(parts.shared_strings));
    }
    const double open = ms_since(start);
    start = Clock::now();
    std::string sheet = package.read(parts.sheet);
    const double inflate = ms_since(start);
    start = Clock::now();
    std::vector<xls::Row> values;
    const xlsx::ValueContext context{&strings, &formats.date_styles, parts.date1904};
    const auto layout = xlsx::scan_sheet(sheet, context, &values);
    const double scan = ms_since(start);
    start = Clock::now();
    std::vector<xlsx::NewCell> cells(3);
    std::string changed = xlsx::append_row(sheet, layout, xlsx::new_row_number(layout), cells);
    const double splice = ms_since(start);
    start = Clock::now();
    package.write(parts.sheet, std::move(changed));
    const std::string saved = package.save();
    const double deflate = ms_since(start);
    start = Clock::now();
    const fs::path scratch = path.parent_path() / "scratch.xlsx";
    common::replace_atomically(scratch, saved);
    const double write = ms_since(start);
    fs::remove(scratch);
    start = Clock::now();
    // Past the XLS limit the program skips the XLS; its first 65,536 rows are still built
    // here to show what the regeneration would cost.
    if (values.size() > 65536) values.resize(65536);
    for (auto& r : values) r.resize(std::max<size_t>(r.size(), 3));
    const std::string xls_bytes = xls::build_workbook("Чеки", {"Дата", "ФД", "Сумма"}, values,
                                                      {{"DD.MM.YYYY"}, {"", true}, {"#,##0.00"}});
    const double xls = ms_since(start);
    std::printf(
        "breakdown_ms read=%.1f open=%.1f inflate=%.1f scan=%.1f splice=%.1f "
        "deflate+zip=%.1f write+fsync=%.1f xls_build=%.1f  (sheet %zu bytes, xlsx %zu bytes, xls "
        "%zu bytes)\n",
        read, open, inflate, scan, splice, deflate, write, xls, sheet.size(), saved.size(),
        xls_bytes.size());
}

}  // namespace

int main(int argc, char** argv) {
    fs::path dir;
    int rows = -1;
    int appends = 5;
    int level = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--dir") {
            dir = argv[i + 1];
        } else if (option == "--rows") {
            rows = std::atoi(argv[i + 1]);
        } else if (option == "--appends") {
            appends = std::atoi(argv[i + 1]);
        } else if (option == "--level") {
            level = std::atoi(argv[i + 1]);
        }
    }
    if (dir.empty() || rows < 0 || appends < 1) {
        std::cerr << "usage: kalvido-bench-tables --dir DIR --rows N --appends K [--level 1..9]\n";
        return 2;
    }
    if (level > 0) xlsx::Package::set_compression_level(level);
    fs::create_directories(dir);
    config::set_base_dir(dir);
    const fs::path workbook = excel_store::detail::_file_path();
    if (rows > 0) {
        build_workbook(workbook, rows);
    } else if (!fs::exists(workbook)) {
        std::cerr << "no workbook in " << dir << "\n";
        return 2;
    }
    const bool from_reset = reset_peak();

    const nlohmann::json receipt = {{"date", "11.01.2026"},
                                    {"fd", "017410"},
                                    {"fn", "7384440901161053"},
                                    {"total_sum", "1064,10"}};
    std::vector<double> total, xlsx_ms, xls_ms, csv_ms;
    for (int k = 0; k < appends; ++k) {
        const auto start = Clock::now();
        auto values = excel_store::detail::append_workbook_sync(receipt);
        const double workbook_done = ms_since(start);
        excel_store::detail::_write_xls_sync(std::move(values));
        const double xls_done = ms_since(start);
        excel_store::append_csv_row(receipt);
        const double all_done = ms_since(start);
        total.push_back(all_done);
        xlsx_ms.push_back(workbook_done);
        xls_ms.push_back(xls_done - workbook_done);
        csv_ms.push_back(all_done - xls_done);
    }
    const double peak = peak_rss_mib(from_reset);
    breakdown(workbook);
    std::printf("median_ms total=%.1f xlsx=%.1f xls=%.1f csv=%.2f peak_rss_mib=%.1f\n",
                median(total), median(xlsx_ms), median(xls_ms), median(csv_ms), peak);
    return 0;
}
