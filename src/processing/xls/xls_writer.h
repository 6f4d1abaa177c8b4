// Writer of an Excel 97-2003 workbook: an OLE2 compound file holding one BIFF8 sheet.
#pragma once

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

namespace kalvido::xls {

struct Empty {};
// A value of the sheet: nothing, a number (dates are serial days of the 1900 system),
// text (UTF-8) or a boolean.
using Value = std::variant<Empty, double, std::string, bool>;
using Row = std::vector<Value>;

inline constexpr int MAX_ROWS = 65536;
inline constexpr int MAX_COLUMNS = 256;

// How the cells of one column are written.
struct ColumnFormat {
    std::string number_format;  // empty: the default style
    bool always_text = false;   // an empty value still gives a cell, of empty text
};

// Builds the whole file in memory: one sheet named sheet_name, row 1 = headers in bold,
// rows[1..] written in place of rows 2..n (rows[0], the sheet's own first row, is ignored).
// columns[i] says how column i + 1 is written; columns past the list take the default
// style. Empty values (and empty texts) give no cell, except in an always-text column of
// a data row, which holds a text cell, "" when empty. Numbers that are not finite become
// #NUM! error cells. What the format cannot hold is cut, not refused: columns past the
// 256th are left out and texts keep their first 32767 UTF-16 characters.
// Throws std::length_error past MAX_ROWS rows (headers included) or MAX_COLUMNS described
// columns, and std::invalid_argument for a sheet name Excel refuses (empty, over 31
// characters, one of []:*?/\, or an apostrophe at either end) or an over 255-character
// number format; all before any work is done.
std::string build_workbook(const std::string& sheet_name, const std::vector<std::string>& headers,
                           const std::vector<Row>& rows, const std::vector<ColumnFormat>& columns);

}  // namespace kalvido::xls
