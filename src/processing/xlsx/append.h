// One row appended to a workbook held in memory, checked by reading the result back.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "processing/xls/xls_writer.h"
#include "processing/xlsx/package.h"
#include "processing/xlsx/sheet.h"
#include "processing/xlsx/workbook.h"

namespace kalvido::xlsx {

struct AppendRequest {
    std::vector<std::string> headers;  // the first row of a workbook made anew
    std::string date_format;
    std::string money_format;
    // The sheet's values are wanted only while it has at most this many rows.
    uint32_t value_rows = MAX_ROWS;
};

// The new row's cells, made once the workbook's cell formats and date system are known.
using RowCells = std::function<std::vector<NewCell>(const CellFormats&, bool date1904)>;

struct Appended {
    std::string bytes;             // the whole new package
    uint32_t row = 0;              // where the new row went
    uint32_t rows = 0;             // the sheet's last used row afterwards
    std::vector<xls::Row> values;  // rows[k - 1] holds row k; empty past value_rows
};

// Appends below the active sheet's last used row of the package (a new workbook when
// existing is null) and checks the result before handing the bytes out: the workbook as a
// reader sees it with the new sheet text, and the saved zip read back (every rewritten part
// stored and inflating exactly as written, every other one carried over unchanged).
// Throws std::runtime_error when the workbook cannot be read, is past a stated limit, or
// would not read back as intended: then nothing is to be written.
Appended append_to_workbook(const std::string* existing, const AppendRequest& request,
                            const RowCells& row_cells);

// The sheet's values as read back from the new text, handed over as soon as they are known,
// while the package is still being put together; `rows` is the sheet's last used row.
using ValuesRead = std::function<void(std::vector<xls::Row>&& values, uint32_t rows)>;

// What an append knows of the sheet text it made, for the next append to start from.
struct SheetState {
    std::string part;
    SheetLayout layout;
    // A stretch of the text deflated apart, which the next append can keep: the stretch its
    // new row and dimension leave as it is.
    std::string piece;
    size_t piece_begin = 0;
    size_t piece_size = 0;
};

// An append whose package is put together but not yet read back.
struct SavedAppend {
    Appended appended;  // values empty when they went to a ValuesRead
    Package package;
    SheetState sheet;

    // The read-back check of append_to_workbook(); once only. Throws std::runtime_error
    // when the bytes would not read as intended: then they are not to be used. Once they
    // have passed, an append given these bytes again starts from the sheet as it is known
    // here.
    void check();
};

// append_to_workbook() but for its last step, for a caller that works on the values and
// writes the bytes while they are checked.
SavedAppend append_unchecked(const std::string* existing, const AppendRequest& request,
                             const RowCells& row_cells, const ValuesRead& values_read = nullptr);

}  // namespace kalvido::xlsx
