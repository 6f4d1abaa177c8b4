// Appends to workbooks as Excel and LibreOffice write them: the row goes below everything
// the user sees as used, text reads as every spreadsheet shows it, formats and tables stay
// right. LibreOffice, a reader we did not write, checks some results.
#include "processing/xlsx/append.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>

#include "processing/xlsx/package.h"
#include "processing/xlsx/table.h"
#include "support/test_support.h"

namespace kalvido::xlsx {
namespace {

namespace fs = std::filesystem;

std::string fixture(const std::string& name) {
    std::ifstream in(fs::path(KALVIDO_TEST_DATA_DIR) / name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

AppendRequest receipt_request() {
    AppendRequest request;
    request.headers = {"Дата", "ФД", "Сумма"};
    request.date_format = "DD.MM.YYYY";
    request.money_format = "#,##0.00";
    request.value_rows = 65536;
    return request;
}

Appended append_receipt(const std::string& bytes) {
    return append_to_workbook(&bytes, receipt_request(), [](const CellFormats& formats, bool) {
        std::vector<NewCell> cells(3);
        cells[0] = {NewCell::Kind::Number, 46033, "", "", formats.date};
        cells[1] = {NewCell::Kind::Text, 0, "", "017410", -1};
        cells[2] = {NewCell::Kind::Number, 1064.1, "", "", formats.money};
        return cells;
    });
}

std::string part(const std::string& bytes, const std::string& name) {
    return Package::open(bytes).read(name);
}

std::string text_of(const xls::Value& value) {
    const auto* text = std::get_if<std::string>(&value);
    return text ? *text : "(not text)";
}

TEST(RealWorld, ReceiptGoesBelowEverythingTheUserSees) {
    const struct {
        const char* file;
        uint32_t row;
        const char* why;
    } cases[] = {
        {"excel_note_row.xlsx", 6, "a note on an empty cell in row 5"},
        {"excel_hidden_rows.xlsx", 6, "hidden row 4 and 2-point row 5; row 6 is visible"},
        {"lo_note_hidden.xlsx", 5, "LibreOffice: a note in row 3, hidden empty row 4"},
        {"lo_receipts.xlsx", 4, "LibreOffice: receipts up to row 3"},
        {"excel_table_body.xlsx", 5, "a table's empty body starts at row 5"},
        {"excel_table_totals.xlsx", 6, "a totals row 5"},
    };
    for (const auto& item : cases) {
        const Appended appended = append_receipt(fixture(item.file));
        EXPECT_EQ(appended.row, item.row) << item.file << ": " << item.why;
        ASSERT_GE(appended.values.size(), item.row) << item.file;
        EXPECT_EQ(text_of(appended.values[item.row - 1].at(1)), "017410") << item.file;
    }
}

// The next receipt, appended to the bytes the last append made, starts from the sheet as
// that append left it and comes out as an append from scratch does; bytes another program
// changed in between are read anew.
TEST(RealWorld, AppendToTheLastSavedBytesComesOutAsFromScratch) {
    const std::string sheet_part = "xl/worksheets/sheet1.xml";
    for (const char* file : {"excel_hidden_rows.xlsx", "excel_table_totals.xlsx",
                             "lo_note_hidden.xlsx", "lo_receipts.xlsx"}) {
        const Appended first = append_receipt(fixture(file));
        const Appended second = append_receipt(first.bytes);
        const Appended third = append_receipt(second.bytes);
        append_receipt(fixture("excel_note_row.xlsx"));  // the last append is another one
        const Appended scratch = append_receipt(second.bytes);
        EXPECT_EQ(third.row, first.row + 2) << file;
        EXPECT_EQ(third.row, scratch.row) << file;
        EXPECT_EQ(third.values.size(), scratch.values.size()) << file;
        EXPECT_EQ(part(third.bytes, sheet_part), part(scratch.bytes, sheet_part)) << file;
    }

    const Appended first = append_receipt(fixture("lo_receipts.xlsx"));
    Package package = Package::open(first.bytes);
    const std::string sheet = package.read(sheet_part);
    package.write(sheet_part, append_row(sheet, scan_sheet(sheet, {}, nullptr), first.row + 2,
                                         {NewCell{NewCell::Kind::Number, 7, "", "", -1}}));
    const Appended after_edit = append_receipt(package.save());
    EXPECT_EQ(after_edit.row, first.row + 3);
}

// The row spliced into an existing cell-less row keeps that row's height.
TEST(RealWorld, VisibleFormattedRowTakesTheReceiptAndKeepsItsHeight) {
    const Appended appended = append_receipt(fixture("excel_hidden_rows.xlsx"));
    const std::string sheet = part(appended.bytes, "xl/worksheets/sheet1.xml");
    EXPECT_NE(sheet.find("<row r=\"4\" spans=\"1:3\" hidden=\"1\" x14ac:dyDescent=\"0.25\"/>"),
              std::string::npos);
    EXPECT_NE(sheet.find("<row r=\"6\" ht=\"20\" customHeight=\"1\" x14ac:dyDescent=\"0.25\">"
                         "<c r=\"A6\""),
              std::string::npos);
}

TEST(RealWorld, LineEndsReadAsXmlReadersSeeThem) {
    const Appended appended = append_receipt(fixture("excel_line_ends.xlsx"));
    ASSERT_GE(appended.values.size(), 3u);
    EXPECT_EQ(text_of(appended.values[1][0]), "два\nряда");
    EXPECT_EQ(text_of(appended.values[1][1]), "один\nряд");
    EXPECT_EQ(text_of(appended.values[1][2]), "возврат\rкаретки");
    EXPECT_EQ(text_of(appended.values[2][0]), "в\nстроке");
}

// The values of every attribute `name` written right after `prefix`, such as the ids of
// '<numFmt numFmtId="'. Plain searches: the parts are written by one writer each.
std::vector<std::string> values_after(const std::string& xml, const std::string& prefix,
                                      size_t from = 0) {
    std::vector<std::string> found;
    for (size_t at = xml.find(prefix, from); at != std::string::npos;
         at = xml.find(prefix, at + 1)) {
        const size_t begin = at + prefix.size();
        found.push_back(xml.substr(begin, xml.find('"', begin) - begin));
    }
    return found;
}

std::string without_refs(std::string xml) {
    for (size_t at = xml.find(" ref=\""); at != std::string::npos; at = xml.find(" ref=\"", at)) {
        xml.erase(at, xml.find('"', at + 6) + 1 - at);
    }
    return xml;
}

// Every number format id, conditional formats included, is used once; the date and money
// cells name formats whose codes are ours.
TEST(RealWorld, NewNumberFormatsTakeIdsNobodyUses) {
    for (const char* file : {"excel_dxf_164.xlsx", "excel_builtin_4.xlsx", "lo_receipts.xlsx"}) {
        const Appended appended = append_receipt(fixture(file));
        const std::string styles = part(appended.bytes, "xl/styles.xml");
        const auto ids = values_after(styles, "<numFmt numFmtId=\"");
        const auto code_list = values_after(styles, "\" formatCode=\"");
        ASSERT_EQ(ids.size(), code_list.size()) << file;
        std::map<std::string, std::string> codes;
        for (size_t i = 0; i < ids.size(); ++i) {
            EXPECT_TRUE(codes.emplace(ids[i], code_list[i]).second) << file << ": id " << ids[i];
        }
        const CellFormats formats = ensure_cell_formats(styles, "DD.MM.YYYY", "#,##0.00");
        EXPECT_FALSE(formats.changed) << file;
        const auto xf_formats = values_after(styles, "<xf numFmtId=\"", styles.find("<cellXfs"));
        ASSERT_GT(xf_formats.size(), static_cast<size_t>(formats.money)) << file;
        EXPECT_EQ(codes[xf_formats[static_cast<size_t>(formats.date)]], "DD.MM.YYYY") << file;
        const std::string money = xf_formats[static_cast<size_t>(formats.money)];
        EXPECT_TRUE(money == "4" ? codes.count("4") == 0 : codes[money] == "#,##0.00")
            << file << ": money format " << money;
    }
}

TEST(RealWorld, TableRightAboveGrowsByTheNewRow) {
    const struct {
        const char* file;
        const char* table;
        const char* filter;
    } cases[] = {
        {"excel_table.xlsx", "A1:C5", "A1:C5"},
        {"excel_table_body.xlsx", "A1:C10", "A1:C10"},
        {"excel_table_totals.xlsx", "A1:C5", "A1:C4"},
    };
    for (const auto& item : cases) {
        const std::string before = fixture(item.file);
        const Appended appended = append_receipt(before);
        const std::string table = part(appended.bytes, "xl/tables/table1.xml");
        EXPECT_NE(table.find(std::string(" ref=\"") + item.table + '"'), std::string::npos)
            << item.file << "\n"
            << table;
        EXPECT_NE(table.find(std::string("<autoFilter ref=\"") + item.filter + '"'),
                  std::string::npos)
            << item.file << "\n"
            << table;
        // Only the range changes.
        const std::string old_table = part(before, "xl/tables/table1.xml");
        EXPECT_EQ(without_refs(table), without_refs(old_table));
    }
}

std::vector<std::string> lines_of(const fs::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// LibreOffice reads each appended workbook with the receipt on the expected line, as a
// date, the ФД with its leading zero and the sum, and everything above it as before.
TEST(RealWorld, LibreOfficeReadsTheAppendedWorkbooks) {
    KALVIDO_SKIP_WITHOUT_READERS();
#ifndef _WIN32
    if (!fs::exists("/usr/bin/soffice")) GTEST_SKIP() << "LibreOffice is not installed";
#endif
    const kalvido::testing::TempDir dir;
    const struct {
        const char* file;
        size_t line;
    } cases[] = {{"excel_note_row.xlsx", 6},
                 {"lo_note_hidden.xlsx", 5},
                 {"excel_table.xlsx", 5},
                 // Three cells of row 2 and 3 hold a line break: their records take two lines.
                 {"excel_line_ends.xlsx", 7}};
    std::string files;
    for (const auto& item : cases) {
        const fs::path path = dir.path() / item.file;
        std::ofstream(path, std::ios::binary) << append_receipt(fixture(item.file)).bytes;
        files += std::string(" '") + item.file + "'";
    }
    const std::string command =
        "/usr/bin/soffice -env:UserInstallation=\"file://$PWD/.profile\" --headless "
        "--convert-to 'csv:Text - txt - csv (StarCalc):59,34,76,1,,0,false,true,true' "
        "--outdir out" +
        files;
    const kalvido::testing::CommandResult result =
        kalvido::testing::run_reader(dir.path(), command);
    EXPECT_EQ(result.status, 0) << command << "\n" << result.output;
    for (const auto& item : cases) {
        const auto lines =
            lines_of(dir.path() / "out" / fs::path(item.file).replace_extension(".csv"));
        ASSERT_EQ(lines.size(), item.line) << item.file;
        EXPECT_EQ(lines.back(), "11.01.2026;017410;1,064.10") << item.file;
    }
}

// The stylesheet is wherever its relationship leads inside the package, an absolute target
// included; a target naming a part the package does not hold is refused, since the new
// cells would name formats written where no reader looks. openpyxl checks the result.
TEST(RealWorld, StylesheetIsTakenOnlyFromAPartThePackageHolds) {
    const std::string elsewhere = fixture("excel_styles_elsewhere.xlsx");
    EXPECT_THROW(append_receipt(elsewhere), std::runtime_error);

    KALVIDO_SKIP_WITHOUT_READERS();
    const kalvido::testing::TempDir dir;
    const Appended appended = append_receipt(fixture("excel_styles_absolute.xlsx"));
    EXPECT_EQ(appended.row, 3u);
    std::ofstream(dir.path() / "absolute.xlsx", std::ios::binary) << appended.bytes;
    const std::string read =
        kalvido::testing::run_reader(
            dir.path(),
            "/usr/bin/python3 -c \"import sys, openpyxl\n"
            "ws = openpyxl.load_workbook(sys.argv[1]).active\n"
            "print(';'.join('%s|%s' % (c.value, c.number_format) for c in ws[3]))\" "
            "absolute.xlsx")
            .output;
    EXPECT_EQ(read, "2026-01-11 00:00:00|DD.MM.YYYY;017410|General;1064.1|#,##0.00\n");
}

}  // namespace
}  // namespace kalvido::xlsx
