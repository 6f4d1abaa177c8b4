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

// Builds the whole file in memory: one sheet named sheet_name, row 1 = headers in bold,
// rows[1..] written in place of rows 2..n. Column 1 carries the date format, column 3 the
// money format, column 2 and columns past the third the default style. Empty values in
// columns 1 and 3 give no cell; an empty column 2 gives an empty text cell.
// Throws std::length_error past MAX_ROWS rows.
std::string build_workbook(const std::string& sheet_name, const std::vector<std::string>& headers,
                           const std::vector<Row>& rows, const std::string& date_format,
                           const std::string& money_format);

}  // namespace kalvido::xls
