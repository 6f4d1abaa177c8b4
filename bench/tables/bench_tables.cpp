// kalvido-bench-tables --dir DIR --rows N --appends K [--level L]
//
// With N > 0, first builds "Чеки.xlsx" with a header and N receipts in DIR; with N = 0 it
// appends to the workbook already there. Then makes K complete appends (workbook, XLS, CSV)
// and prints the median times, a breakdown of one workbook append, and as its last line
// "median_ms total=… xlsx+xls=… csv=… peak_rss_mib=…" (peak of the appends alone where the
// system can reset it). The workbook and the XLS are timed together: the XLS is built and
// flushed while the workbook is.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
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

// Wall and CPU time (of this thread, page faults included) since a start.
struct Stopwatch {
    Clock::time_point wall = Clock::now();
    std::clock_t cpu = thread_cpu();

    static std::clock_t thread_cpu() {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return static_cast<std::clock_t>(now.tv_sec * 1000000 + now.tv_nsec / 1000);
    }
    // "wall/cpu" in milliseconds, and starts again.
    std::string lap() {
        const double cpu_ms = static_cast<double>(thread_cpu() - cpu) / 1000.0;
        char text[64];
        std::snprintf(text, sizeof text, "%.1f/%.1f", ms_since(wall), cpu_ms);
        *this = Stopwatch();
        return text;
    }
};

// Where one workbook append spends its time, step by step, as an append that starts afresh
// does it (the first after the program starts, or after another program changed the
// workbook; the next ones neither inflate nor scan the sheet before the splice, and deflate
// only the text around a stretch kept deflated): the sheet inflated once, scanned for its
// layout, the row spliced in where the text lies, the
// check (the new text scanned for its values, then the saved zip read back: replaced parts
// compared through a small window, carried ones by their headers), the deflate of the
// sheet, the zip, the write with its fsync, and the XLS.
void breakdown(const fs::path& path) {
    const nlohmann::json row = {{"date", "11.01.2026"}, {"fd", "017410"}, {"total_sum", "1064,10"}};
    Stopwatch watch;
    std::string bytes = common::read_all(path);
    const std::string read = watch.lap();
    auto package = xlsx::Package::open(std::move(bytes));
    auto parts = xlsx::locate_parts(package);
    const auto formats =
        xlsx::ensure_cell_formats(package.read(parts.styles), "DD.MM.YYYY", "#,##0.00");
    const std::string open = watch.lap();
    std::string sheet = package.read(parts.sheet, 4096);
    const std::string inflate = watch.lap();
    const auto layout = xlsx::scan_sheet(sheet, xlsx::ValueContext{}, nullptr);
    const std::string scan = watch.lap();
    std::vector<xlsx::NewCell> cells(3);
    xlsx::append_row_in_place(sheet, layout, xlsx::new_row_number(layout), cells);
    const std::string splice = watch.lap();
    std::vector<std::string> strings;
    if (!parts.shared_strings.empty()) {
        strings = xlsx::read_shared_strings(package.read(parts.shared_strings));
    }
    std::vector<xls::Row> values;
    const xlsx::ValueContext context{&strings, &formats.date_styles, parts.date1904};
    xlsx::scan_sheet(sheet, context, &values);
    const std::string check_values = watch.lap();
    const size_t sheet_size = sheet.size();
    package.write(parts.sheet, std::move(sheet));
    const std::string deflate = watch.lap();
    const std::string saved = package.save();
    const std::string zip = watch.lap();
    package.check_saved(saved);
    const std::string check_zip = watch.lap();
    const fs::path scratch = path.parent_path() / "scratch.xlsx";
    common::replace_atomically(scratch, saved);
    const std::string write = watch.lap();
    fs::remove(scratch);
    // Past the XLS limit the program skips the XLS; its first 65,536 rows are still built
    // here to show what the regeneration would cost.
    if (values.size() > 65536) values.resize(65536);
    for (auto& r : values) r.resize(std::max<size_t>(r.size(), 3));
    const std::string xls_bytes = xls::build_workbook("Чеки", {"Дата", "ФД", "Сумма"}, values,
                                                      {{"DD.MM.YYYY"}, {"", true}, {"#,##0.00"}});
    const std::string xls = watch.lap();
    std::printf(
        "breakdown_ms (wall/cpu) read=%s open=%s inflate=%s scan=%s splice=%s "
        "check:values=%s deflate=%s zip=%s check:zip=%s write+fsync=%s xls_build=%s  (sheet "
        "%zu bytes, xlsx %zu bytes, xls %zu bytes)\n",
        read.c_str(), open.c_str(), inflate.c_str(), scan.c_str(), splice.c_str(),
        check_values.c_str(), deflate.c_str(), zip.c_str(), check_zip.c_str(), write.c_str(),
        xls.c_str(), sheet_size, saved.size(), xls_bytes.size());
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
    std::vector<double> total, tables_ms, csv_ms;
    for (int k = 0; k < appends; ++k) {
        const auto start = Clock::now();
        excel_store::detail::_append_row_sync(receipt);
        const double tables_done = ms_since(start);
        excel_store::append_csv_row(receipt);
        const double all_done = ms_since(start);
        total.push_back(all_done);
        tables_ms.push_back(tables_done);
        csv_ms.push_back(all_done - tables_done);
    }
    const double peak = peak_rss_mib(from_reset);
    breakdown(workbook);
    std::printf("median_ms total=%.1f xlsx+xls=%.1f csv=%.2f peak_rss_mib=%.1f\n", median(total),
                median(tables_ms), median(csv_ms), peak);
    return 0;
}
