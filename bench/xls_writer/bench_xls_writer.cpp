// Time to build "Чеки.xls" from a sheet of receipts, the work redone after every appended row.
// Usage: bench_xls_writer [ROWS] [RUNS]; ROWS counts the header (default 65536, the limit).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "processing/xls/xls_writer.h"

using kalvido::xls::Row;

int main(int argc, char** argv) {
    const int row_count = std::clamp(argc > 1 ? std::atoi(argv[1]) : kalvido::xls::MAX_ROWS, 1,
                                     kalvido::xls::MAX_ROWS);
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 9;

    // What the workbook holds: a date serial, a distinct ФД text and a sum on every row.
    std::vector<Row> rows(static_cast<std::size_t>(row_count));
    for (int i = 1; i < row_count; ++i) {
        rows[static_cast<std::size_t>(i)] = {46023.0 + i % 365, "000" + std::to_string(100000 + i),
                                             (i * 37 % 100000) / 100.0};
    }
    std::vector<double> ms;
    std::size_t size = 0;
    for (int run = 0; run < runs; ++run) {
        const auto start = std::chrono::steady_clock::now();
        size = kalvido::xls::build_workbook("Чеки", {"Дата", "ФД", "Сумма"}, rows,
                                            {{"DD.MM.YYYY"}, {"", true}, {"#,##0.00"}})
                   .size();
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
    }
    std::sort(ms.begin(), ms.end());
    std::printf("rows %d: median %.1f ms, min %.1f ms, max %.1f ms, %zu bytes\n", row_count,
                ms[ms.size() / 2], ms.front(), ms.back(), size);
    return 0;
}
