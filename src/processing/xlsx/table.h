// Tables (list objects) of a sheet: the one right above a new row grows to take it in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kalvido::xlsx {

// A cell range such as "A1:C10"; a single cell is a range of one.
struct CellRange {
    uint32_t first_column = 0;
    uint32_t first_row = 0;
    uint32_t last_column = 0;
    uint32_t last_row = 0;
};

// Nothing when the text is not a range within Excel's limits.
std::optional<CellRange> parse_range(std::string_view text);
std::string range_text(const CellRange& range);

// The range a table part declares; nothing when it declares none that reads.
std::optional<CellRange> table_range(std::string_view table_xml);

// The table part with its range, and its autofilter's, extended down to `row`, as Excel
// does when one types right below a table: only when the table ends on the row above, has
// no totals row and shares a column with columns 1..width. Nothing when the table stays
// as it is. Throws std::runtime_error when the part is not a table.
std::optional<std::string> table_grown_to(std::string_view table_xml, uint32_t row, uint32_t width);

}  // namespace kalvido::xlsx
