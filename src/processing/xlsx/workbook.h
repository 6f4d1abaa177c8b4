// Workbook-level parts of a package: where the active sheet lives, the date system, the
// cell formats the program needs, and the package of a new workbook.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "processing/xlsx/package.h"

namespace kalvido::xlsx {

struct WorkbookParts {
    std::string workbook;             // part names without a leading "/"
    std::string sheet;                // the active worksheet
    std::string styles;               // empty when the workbook has none
    std::string shared_strings;       // empty when the workbook has none
    std::string comments;             // the active sheet's notes; empty when it has none
    std::vector<std::string> tables;  // the active sheet's tables
    bool date1904 = false;
};

// Follows the package relationships to the workbook and its active worksheet (the first
// worksheet when the active tab is not one, or past the last sheet). Throws
// std::runtime_error when the package is not a workbook, when a part it needs carries a
// document type, or when the stylesheet's relationship points outside the package or at a
// part the package does not hold.
WorkbookParts locate_parts(const Package& package);

// Adds a styles part to a workbook that has none, with the relationship and content type.
void add_styles_part(Package& package, WorkbookParts& parts);

struct CellFormats {
    int date = 0;                   // cell format index of the date number format
    int money = 0;                  // cell format index of the money number format
    std::vector<bool> date_styles;  // by cell format index: shows a date
    bool changed = false;
    std::string xml;  // the new styles part when changed
};

// Finds or adds the number formats and plain cell formats for dates and sums; reuses
// identical ones already in the stylesheet.
CellFormats ensure_cell_formats(std::string_view styles_xml, const std::string& date_format,
                                const std::string& money_format);

// The package of a new workbook: one sheet "Sheet" whose first row holds the headers.
Package create_workbook(const std::vector<std::string>& headers);

// True when a number format shows a date or a time.
bool is_date_format(int id, std::string_view code);

}  // namespace kalvido::xlsx
