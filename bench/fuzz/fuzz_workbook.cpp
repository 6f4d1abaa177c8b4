// Fuzzes the workbook, styles, relationships, shared strings, comments and table readers:
// the input is cut at 0x01 bytes into the parts of an otherwise plain package.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "processing/xlsx/package.h"
#include "processing/xlsx/sheet.h"
#include "processing/xlsx/table.h"
#include "processing/xlsx/workbook.h"

using namespace kalvido;

namespace {

std::vector<std::string> pieces(const uint8_t* data, size_t size) {
    std::vector<std::string> out(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 1 && out.size() < 7) {
            out.emplace_back();
        } else {
            out.back() += static_cast<char>(data[i]);
        }
    }
    out.resize(7);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto parts = pieces(data, size);
    const char* const names[] = {
        "_rels/.rels",          "xl/workbook.xml",  "xl/_rels/workbook.xml.rels", "xl/styles.xml",
        "xl/sharedStrings.xml", "xl/comments1.xml", "xl/tables/table1.xml"};
    // Only the parts that locate_parts reads go into the package: compressing each costs
    // more than reading it, and the other readers take the text directly.
    xlsx::Package package = xlsx::Package::create();
    for (size_t i = 0; i < 3; ++i) {
        if (!parts[i].empty()) package.write(names[i], parts[i]);
    }
    package.write("xl/worksheets/sheet1.xml", "<worksheet/>");
    try {
        xlsx::WorkbookParts located = xlsx::locate_parts(package);
        (void)located;
    } catch (const std::runtime_error&) {
    }
    try {
        const auto formats = xlsx::ensure_cell_formats(parts[3], "DD.MM.YYYY", "#,##0.00");
        if (formats.changed) {
            // What was added must be found again, unchanged.
            const auto again = xlsx::ensure_cell_formats(formats.xml, "DD.MM.YYYY", "#,##0.00");
            if (again.changed || again.date != formats.date || again.money != formats.money) {
                std::abort();
            }
        }
    } catch (const std::runtime_error&) {
    }
    try {
        (void)xlsx::read_shared_strings(parts[4]);
    } catch (const std::runtime_error&) {
    }
    try {
        (void)xlsx::last_note_row(parts[5]);
    } catch (const std::runtime_error&) {
    }
    try {
        if (const auto grown = xlsx::table_grown_to(parts[6], 11, 3)) {
            const auto range = xlsx::table_range(*grown);
            if (!range || range->last_row != 11) std::abort();
        }
    } catch (const std::runtime_error&) {
    }
    return 0;
}
