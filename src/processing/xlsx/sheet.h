// A worksheet part read and extended at the text level, so that everything the program
// does not understand stays exactly as it was.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "processing/xls/xls_writer.h"

namespace kalvido::xlsx {

// Excel's sheet size: rows 1..1048576, columns A..XFD.
inline constexpr uint32_t MAX_ROWS = 1048576;
inline constexpr uint32_t MAX_COLUMNS = 16384;
// A cell-less row lower than this many points shows nothing one could read: a receipt
// written into it would be invisible, so such a row counts as used.
inline constexpr double MIN_VISIBLE_ROW_POINTS = 6.0;

// What a cell's value means beyond its text: shared strings, and which cell formats show
// dates (for converting 1904-system serials).
struct ValueContext {
    const std::vector<std::string>* shared_strings = nullptr;
    const std::vector<bool>* date_styles = nullptr;  // by cell format index
    bool date1904 = false;
    // Values are kept for rows 1..value_rows and columns 1..xls::MAX_COLUMNS only, so that
    // memory follows what the XLS can take, not the numbers a sheet names.
    uint32_t value_rows = MAX_ROWS;
};

// The places in the sheet's text that an append needs, and what the sheet holds.
struct SheetLayout {
    static constexpr size_t NONE = static_cast<size_t>(-1);
    std::string prefix;  // namespace prefix of the sheet's elements, such as "x:"
    size_t root_open_end = NONE;
    size_t sheet_pr_end = NONE;
    size_t dimension_begin = NONE;
    size_t dimension_end = NONE;
    size_t sheet_data_begin = NONE;
    size_t sheet_data_open_end = NONE;
    size_t sheet_data_close = NONE;  // start of the end tag; NONE for <sheetData/>
    uint32_t first_row = 0;          // rows and columns holding at least one cell; 0 if none
    uint32_t last_row = 0;
    uint32_t first_column = 0;
    uint32_t last_column = 0;
    // The last cell-less row that is hidden or too low to show a value; 0 if none.
    uint32_t last_invisible_row = 0;
    // Cell-less rows (heights, styles) after the last row with cells, in document order.
    struct BareRow {
        uint32_t index;
        size_t begin;
        size_t open_end;  // after the start tag
        bool empty_element;
    };
    std::vector<BareRow> trailing_rows;
};

// Scans the sheet once. With values given, also collects every cell's value into
// (*values)[row - 1][column - 1]: shared strings resolved, formulas as their cached
// results, error values as their text, dates as 1900-system serials. Throws
// std::runtime_error when the text is not a worksheet, or names a row or column past
// Excel's limits.
SheetLayout scan_sheet(std::string_view xml, const ValueContext& context,
                       std::vector<xls::Row>* values);

// The last row that holds a note in a comments part; 0 when none.
uint32_t last_note_row(std::string_view comments_xml);

// The row a new row goes into: the one below every row the user sees as used (cells,
// notes, hidden or very low cell-less rows). Throws std::runtime_error when that row
// would be past the sheet's last.
uint32_t new_row_number(const SheetLayout& layout, uint32_t last_note = 0);

// One cell of a new row: style < 0 means no style attribute.
struct NewCell {
    enum class Kind { Blank, Number, Text };
    Kind kind = Kind::Blank;
    double number = 0;
    std::string number_text;  // exact text for a number when not empty
    std::string text;
    int style = -1;
};

// The sheet's text with cells in the given row (columns 1..n) and the dimension widened
// to cover them. Throws std::runtime_error when the sheet's parts are not in the order
// the format requires, so that the splice cannot be done without copying text twice.
std::string append_row(std::string_view xml, const SheetLayout& layout, uint32_t row,
                       const std::vector<NewCell>& cells);
// The text between the two places an append changes (the dimension and the new row),
// which it leaves as it was: where it lay before, and where it begins afterwards.
struct Unchanged {
    size_t begin = 0;
    size_t end = 0;
    size_t moved_to = 0;
};
// The same, changing the text where it lies: with room reserved beyond its size, the text
// before the dimension is never moved nor copied.
Unchanged append_row_in_place(std::string& xml, const SheetLayout& layout, uint32_t row,
                              const std::vector<NewCell>& cells);

// "<row r=...>cells</row>" for a new sheet or an append, element names with prefix.
std::string row_xml(const std::string& prefix, uint32_t row, const std::vector<NewCell>& cells);

// Shared string table items, rich text flattened, phonetic runs left out.
std::vector<std::string> read_shared_strings(std::string_view xml);

// The serial day number of a date in the 1900 system (with its 29 February 1900) or the
// 1904 system; nothing for a date before the system's first day.
std::optional<double> date_serial(int year, unsigned month, unsigned day, bool date1904);

std::string column_letters(uint32_t column);
// Shortest text that reads back as the same double.
std::string number_text(double value);

}  // namespace kalvido::xlsx
