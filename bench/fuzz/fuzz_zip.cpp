// Fuzzes the zip reader through the whole append: any file either is refused or gives a
// package that reads back with the new row (the engine checks that itself and throws).
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "processing/xlsx/append.h"
#include "processing/xlsx/package.h"

using namespace kalvido;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    // The reader alone, part by part, as locate_parts and the scan use it.
    try {
        const xlsx::Package package = xlsx::Package::open(bytes);
        for (const char* part : {"[Content_Types].xml", "_rels/.rels", "xl/workbook.xml",
                                 "xl/worksheets/sheet1.xml", "/xl/styles.xml"}) {
            try {
                if (package.contains(part)) (void)package.read(part);
            } catch (const std::runtime_error&) {
            }
        }
    } catch (const std::runtime_error&) {
        return 0;
    }
    xlsx::AppendRequest request;
    request.headers = {"Дата", "ФД", "Сумма"};
    request.date_format = "DD.MM.YYYY";
    request.money_format = "#,##0.00";
    request.value_rows = 65536;
    try {
        xlsx::append_to_workbook(&bytes, request, [](const xlsx::CellFormats& formats, bool) {
            std::vector<xlsx::NewCell> cells(3);
            cells[0] = {xlsx::NewCell::Kind::Number, 46033, "", "", formats.date};
            cells[1] = {xlsx::NewCell::Kind::Text, 0, "", "017410", -1};
            cells[2] = {xlsx::NewCell::Kind::Number, 1064.1, "", "", formats.money};
            return cells;
        });
    } catch (const std::runtime_error&) {
    }
    return 0;
}
