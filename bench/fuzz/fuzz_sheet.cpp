// Fuzzes the worksheet scanner and the row splice: whatever the sheet, scanning either
// refuses it or gives a layout whose splice reads back with the new row where it belongs.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "processing/xlsx/sheet.h"

using namespace kalvido;

namespace {

std::vector<xlsx::NewCell> receipt_cells() {
    std::vector<xlsx::NewCell> cells(3);
    cells[0].kind = xlsx::NewCell::Kind::Number;
    cells[0].number = 46033;
    cells[0].style = 1;
    cells[1].kind = xlsx::NewCell::Kind::Text;
    cells[1].text = "0174\r\n10";
    cells[2].style = 2;
    return cells;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string xml(reinterpret_cast<const char*>(data), size);
    const std::vector<std::string> strings = {"a", "b\r\nc", ""};
    const std::vector<bool> dates = {false, true, false};
    xlsx::ValueContext context{&strings, &dates, size % 2 == 1};
    context.value_rows = 65536;  // as the append asks
    xlsx::SheetLayout layout;
    std::vector<xls::Row> values;
    try {
        layout = xlsx::scan_sheet(xml, context, &values);
    } catch (const std::runtime_error&) {
        return 0;
    }
    std::string appended;
    uint32_t row = 0;
    try {
        row = xlsx::new_row_number(layout, static_cast<uint32_t>(size % 7));
        appended = xlsx::append_row(xml, layout, row, receipt_cells());
    } catch (const std::runtime_error&) {
        return 0;  // refused: nothing is written
    }
    // What was spliced must read back, with the new row as the last used one.
    std::vector<xls::Row> again;
    const xlsx::SheetLayout after = xlsx::scan_sheet(appended, context, &again);
    if (after.last_row != std::max(layout.last_row, row)) std::abort();
    if (after.last_row <= context.value_rows &&
        (again.size() != after.last_row || again[row - 1].size() != 2)) {
        std::abort();
    }
    return 0;
}
