// The BIFF8 workbook writer, checked through xlrd, a reader we did not write.
#include "processing/xls/xls_writer.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "processing/xls/compound_file.h"
#include "support/test_support.h"

namespace {

using kalvido::xls::build_workbook;
using kalvido::xls::ColumnFormat;
using kalvido::xls::Empty;
using kalvido::xls::Row;
using kalvido::xls::Value;
using nlohmann::json;

// Three headers, so column layouts and header checks below assume three columns.
const std::vector<std::string> HEADERS = {"Дата", "ФД", "Сумма"};
const std::string DATE_FORMAT = "DD.MM.YYYY";
const std::string MONEY_FORMAT = "#,##0.00";

void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Fails the calling test if the bytes did not all reach the file.
    ASSERT_TRUE(out.good());
}

json run_dump(const std::filesystem::path& folder, const std::string& arguments) {
    const std::string command =
        std::string(KALVIDO_PYTHON) + " '" + KALVIDO_SCRIPTS_DIR + "/xls_dump.py' " + arguments;
    const kalvido::testing::CommandResult result = kalvido::testing::run_reader(folder, command);
    if (result.status != 0) {
        ADD_FAILURE() << command << " failed with status " << result.status << "\n"
                      << result.output;
        // Returns a null json instead of parsing the failed output.
        return json();
    }
    return json::parse(result.output);
}

// What xlrd sees in the workbook: the first max_rows rows and the last one.
json read_back(const std::string& bytes, int max_rows = 1 << 30) {
    kalvido::testing::TempDir dir;
    // A Cyrillic file name; the dump runs inside the folder and gets the name alone.
    const auto path = dir.path() / "Чеки.xls";
    write_file(path, bytes);
    return run_dump(dir.path(),
                    "book '" + path.filename().u8string() + "' " + std::to_string(max_rows));
}

// The receipt table's columns: date, ФД (always a text cell), sum.
std::vector<kalvido::xls::ColumnFormat> columns(const std::string& date_format = DATE_FORMAT,
                                                const std::string& money_format = MONEY_FORMAT) {
    // The middle column has no number format and is marked always-text.
    return {{date_format}, {"", true}, {money_format}};
}

std::string build(const std::vector<Row>& rows) {
    return build_workbook("Чеки", HEADERS, rows, columns());
}

// A null format means only the cell's type is checked.
struct ExpectedCell {
    int row;
    int col;
    const char* type;
    json value;
    const char* format;
};

TEST(XlsWriter, WritesBoldHeaderAndKeepsValueTypesAndColumnStyles) {
    KALVIDO_SKIP_WITHOUT_READERS();
    // NaN and infinity must come back as error cells.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<Row> rows = {
        {std::string("первая строка листа"), 1.0, true},  // replaced by the header
        {46033.0, std::string("000123"), 1064.1},
        {Empty{}, Empty{}, Empty{}},
        {46054.0, 5567.0, -12.5},
        {std::string("не дата"), std::string("ФД с ; и \""), std::string("")},
        {},
        {46034.0, std::string("7"), 3.0, true, std::string("Кириллица"), 42.75, false, Empty{},
         std::string("x")},
        {nan, std::string("bad \xff utf-8"), std::numeric_limits<double>::infinity()},
    };
    const json book = read_back(build(rows));

    EXPECT_EQ(book["sheets"], json::array({"Чеки"}));
    // Eight rows; nine columns because of row 6, the widest.
    EXPECT_EQ(book["nrows"], 8);
    EXPECT_EQ(book["ncols"], 9);
    EXPECT_EQ(book["datemode"], 0);
    EXPECT_EQ(book["unique_strings"], 3 + 8);  // "" of rows 2 and 5 stored once
    for (int col = 0; col < 3; ++col) {
        const json& cell = book["rows"]["0"][col];
        EXPECT_EQ(cell["type"], "text");
        EXPECT_EQ(cell["value"], HEADERS[static_cast<std::size_t>(col)]);
        EXPECT_EQ(cell["bold"], true);
    }
    // Serial 46033 reads as 11 January 2026 and 46054 as 1 February 2026 in date mode 0.
    EXPECT_EQ(book["rows"]["1"][0]["date"], json::array({2026, 1, 11}));
    EXPECT_EQ(book["rows"]["3"][0]["date"], json::array({2026, 2, 1}));

    // Row 3 shows that a number in the always-text column stays a number. Row 4 shows that text in
    // the date column is stored as text under the date format. Empty values in the other columns
    // get no cell.
    const std::vector<ExpectedCell> expected = {
        {1, 0, "date", 46033.0, "DD.MM.YYYY"},
        {1, 1, "text", "000123", "General"},
        {1, 2, "number", 1064.1, "#,##0.00"},
        {2, 0, "empty", "", nullptr},
        {2, 1, "text", "", "General"},
        {2, 2, "empty", "", nullptr},
        {3, 1, "number", 5567.0, "General"},
        {3, 2, "number", -12.5, "#,##0.00"},
        {4, 0, "text", "не дата", "DD.MM.YYYY"},
        {4, 1, "text", "ФД с ; и \"", "General"},
        {4, 2, "empty", "", nullptr},
        {5, 1, "text", "", "General"},
        {6, 3, "boolean", 1, "General"},
        {6, 4, "text", "Кириллица", "General"},
        {6, 5, "number", 42.75, "General"},
        {6, 6, "boolean", 0, "General"},
        {6, 7, "empty", "", nullptr},
        {6, 8, "text", "x", "General"},
        {7, 0, "error", 0x24, "DD.MM.YYYY"},
        {7, 1, "text", "bad \uFFFD utf-8", "General"},
        {7, 2, "error", 0x24, "#,##0.00"},
    };
    for (const auto& want : expected) {
        SCOPED_TRACE("row " + std::to_string(want.row) + " col " + std::to_string(want.col));
        const json& row = book["rows"][std::to_string(want.row)];
        // A cell past the end of its row counts as empty.
        const json cell =
            want.col < static_cast<int>(row.size()) ? row[want.col] : json{{"type", "empty"}};
        EXPECT_EQ(cell["type"], want.type);
        if (want.format == nullptr) {
            continue;
        }
        EXPECT_EQ(cell["value"], want.value);
        EXPECT_EQ(cell["format"], want.format);
        EXPECT_EQ(cell["bold"], false);
    }
}

// Column formats are the caller's: any column may carry a number format, formats named
// twice are stored once, and only always-text columns get a cell for an empty value.
TEST(XlsWriter, ColumnFormatsComeFromTheCaller) {
    KALVIDO_SKIP_WITHOUT_READERS();
    // Column 0 is always-text with no format, column 1 has a format, column 2 has neither, and
    // column 3 has both.
    const std::vector<ColumnFormat> layout = {{"", true}, {"0.000"}, {}, {"0.000", true}};
    const std::vector<Row> rows = {{}, {Empty{}, 1.5, Empty{}, 2.25}, {std::string("a")}};
    const json book = read_back(build_workbook("Лист", HEADERS, rows, layout));
    const std::vector<ExpectedCell> expected = {
        {1, 0, "text", "", "General"},  {1, 1, "number", 1.5, "0.000"},
        {1, 2, "empty", "", nullptr},   {1, 3, "number", 2.25, "0.000"},
        {2, 0, "text", "a", "General"}, {2, 1, "empty", "", nullptr},
        {2, 3, "text", "", "0.000"},
    };
    for (const auto& want : expected) {
        SCOPED_TRACE("row " + std::to_string(want.row) + " col " + std::to_string(want.col));
        const json& row = book["rows"][std::to_string(want.row)];
        const json cell =
            want.col < static_cast<int>(row.size()) ? row[want.col] : json{{"type", "empty"}};
        EXPECT_EQ(cell["type"], want.type);
        if (want.format == nullptr) continue;
        EXPECT_EQ(cell["value"], want.value);
        EXPECT_EQ(cell["format"], want.format);
    }
}

TEST(XlsWriter, EmptySheetGivesHeaderRowOnly) {
    KALVIDO_SKIP_WITHOUT_READERS();
    // Both give one row, since row 0 is always replaced by the header; ncols comes from the three
    // headers.
    for (const auto& rows : {std::vector<Row>{}, std::vector<Row>{{std::string("Дата")}}}) {
        const json book = read_back(build(rows));
        EXPECT_EQ(book["nrows"], 1);
        EXPECT_EQ(book["ncols"], 3);
        EXPECT_EQ(book["rows"]["0"][2]["value"], "Сумма");
    }
}

// Distinct long texts, narrow and wide, so the string table runs over several CONTINUE
// records and strings break across them.
TEST(XlsWriter, LongStringsSpanContinueRecordsAndComeBackWhole) {
    KALVIDO_SKIP_WITHOUT_READERS();
    std::vector<std::string> texts;
    for (int i = 0; i < 40; ++i) {
        std::string text = std::to_string(i) + ":";
        // Even texts use a two-byte Cyrillic letter and odd ones ASCII, so wide and narrow strings
        // alternate. Lengths grow from 702 to 2770 characters.
        const std::string unit = i % 2 == 0 ? "Ж" : "q";
        for (int k = 0; k < 700 + 53 * i; ++k) {
            text += unit;
        }
        texts.push_back(text);
    }
    std::vector<Row> rows = {{}};
    for (const auto& text : texts) {
        rows.push_back({Empty{}, text, Empty{}, text});  // each text used twice
    }
    const json book = read_back(build(rows));

    // Each text counts once though used twice, plus the three headers.
    EXPECT_EQ(book["unique_strings"], texts.size() + HEADERS.size());
    EXPECT_GE(book["sst_continues"], 5);
    EXPECT_EQ(book["extsst_ok"], true);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const json& row = book["rows"][std::to_string(i + 1)];
        EXPECT_EQ(row[1]["value"], texts[i]) << "text " << i;
        EXPECT_EQ(row[3]["value"], texts[i]) << "text " << i;
    }
}

TEST(XlsWriter, TakesAtMost65536RowsHeaderIncluded) {
    KALVIDO_SKIP_WITHOUT_READERS();
    // MAX_ROWS rows including row 0, which the header replaces.
    std::vector<Row> rows(kalvido::xls::MAX_ROWS);
    for (std::size_t i = 1; i < rows.size(); ++i) {
        rows[i] = {45000.0 + static_cast<double>(i % 3000), "0" + std::to_string(i),
                   static_cast<double>(i) / 100.0};
    }
    // Reads two rows and the last one, which keeps the dump small.
    const json book = read_back(build(rows), 2);
    EXPECT_EQ(book["nrows"], 65536);
    EXPECT_EQ(book["extsst_ok"], true);  // 128 lookup buckets of 513 strings
    const json& last = book["rows"]["65535"];
    // For i = 65535: 65535 % 3000 = 2535, so the date is 47535; the text is "065535" and the sum
    // 655.35.
    EXPECT_EQ(last[0]["value"], 45000.0 + 65535 % 3000);
    EXPECT_EQ(last[1]["value"], "065535");
    EXPECT_EQ(last[2]["value"], 655.35);

    // One row past the limit must throw.
    rows.push_back({});
    EXPECT_THROW(build(rows), std::length_error);
}

TEST(XlsWriter, CutsOverlongTextAndColumnsPastTheLast) {
    KALVIDO_SKIP_WITHOUT_READERS();
    // An emoji needs a UTF-16 surrogate pair.
    const std::string emoji = "\xF0\x9F\x98\x80";  // two UTF-16 units
    const std::string long_text = std::string(40000, 'a');
    // Adding the pair to 32766 units would give 32768, over the 32767 kept, so the whole pair is
    // dropped rather than split.
    const std::string pair_at_limit = std::string(32766, 'b') + emoji;
    Row wide;  // distinct texts between numbers, more than the string table first holds
    // Even columns hold numbers and odd ones text.
    for (int col = 0; col < 300; ++col) {
        wide.push_back(col % 2 == 0 ? Value{static_cast<double>(col)}
                                    : Value{"t" + std::to_string(col)});
    }
    const json book = read_back(build({{}, {Empty{}, long_text}, {Empty{}, pair_at_limit}, wide}));

    EXPECT_EQ(book["rows"]["1"][1]["value"], std::string(32767, 'a'));
    EXPECT_EQ(book["rows"]["2"][1]["value"], std::string(32766, 'b'));
    // 300 columns are cut to 256, so the last kept is column 255, which is odd and holds text.
    EXPECT_EQ(book["ncols"], 256);
    EXPECT_EQ(book["rows"]["3"][254]["value"], 254.0);
    EXPECT_EQ(book["rows"]["3"][255]["value"], "t255");
    // Three headers, two long texts, and the 128 odd columns from 1 to 255.
    EXPECT_EQ(book["unique_strings"], 3 + 2 + 128);
}

TEST(XlsWriter, RejectsSheetNamesAndFormatsExcelRefuses) {
    const std::vector<std::string> bad_names = {
        "", std::string(32, 'x'), "a/b", "a\\b", "[x]", "a:b", "a*b", "a?b", "'x", "x'"};
    for (const auto& name : bad_names) {
        EXPECT_THROW(build_workbook(name, HEADERS, {}, columns()), std::invalid_argument) << name;
    }
    std::string longest_name;
    for (int i = 0; i < 31; ++i) {
        longest_name += "Ч";
    }
    // 31 two-byte Cyrillic letters pass, so the limit counts characters, not bytes.
    EXPECT_NO_THROW(build_workbook(longest_name, HEADERS, {}, columns()));
    EXPECT_THROW(build_workbook("Чеки", HEADERS, {}, columns(DATE_FORMAT, std::string(256, '0'))),
                 std::invalid_argument);
    // 257 columns is one more than a sheet holds.
    EXPECT_THROW(build_workbook("Чеки", HEADERS, {}, std::vector<ColumnFormat>(257)),
                 std::length_error);
}

// Sizes around the 4096-byte cutoff, and one past what 109 FAT sectors map, so the
// allocation table needs DIFAT sectors.
TEST(CompoundFile, StreamComesBackWhole) {
    KALVIDO_SKIP_WITHOUT_READERS();
    for (const std::size_t size :
         {std::size_t{100}, std::size_t{4096}, std::size_t{4097}, std::size_t{7500000}}) {
        SCOPED_TRACE(size);
        std::string stream(size, '\0');
        for (std::size_t i = 0; i < size; ++i) {
            // Bytes that vary with position, so any misplaced sector shows as a difference.
            stream[i] = static_cast<char>((i * 7919) >> 5);
        }
        kalvido::testing::TempDir dir;
        write_file(dir.path() / "raw", stream);
        write_file(dir.path() / "file.xls", kalvido::xls::build_compound_file("Workbook", stream));
        const json result = run_dump(dir.path(), "stream file.xls raw");
        // A stream shorter than 4096 bytes comes back 4096 bytes long with the original at its
        // start.
        EXPECT_EQ(result["size"], std::max<std::size_t>(size, 4096));
        EXPECT_EQ(result["starts_with_raw"], true);
    }
}

// LibreOffice, another reader nobody here wrote, shows the generated file as Excel would:
// bold headers aside, dates, texts with leading zeros and sums with their formats.
TEST(XlsWriter, LibreOfficeReadsTheGeneratedFile) {
    KALVIDO_SKIP_WITHOUT_READERS();
#ifndef _WIN32
    // On Windows no path is checked.
    if (!std::filesystem::exists("/usr/bin/soffice")) GTEST_SKIP() << "LibreOffice is missing";
#endif
    kalvido::testing::TempDir dir;
    const std::vector<Row> rows = {{},
                                   {46033.0, std::string("000123"), 1064.1},
                                   {Empty{}, Empty{}, Empty{}},
                                   {46054.0, std::string("Чек; \"с\" кавычками"), -12.5}};
    write_file(dir.path() / "receipts.xls", build(rows));
    // The profile lives in the working folder so that the conversion does not use the user's own
    // settings.
    const std::string command =
        "/usr/bin/soffice -env:UserInstallation=\"file://$PWD/.profile\" --headless "
        "--convert-to 'csv:Text - txt - csv (StarCalc):59,34,76,1,,0,false,true,true' "
        "receipts.xls >/dev/null 2>&1";
    ASSERT_EQ(kalvido::testing::run_reader(dir.path(), command).status, 0);
    std::ifstream in(dir.path() / "receipts.csv");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // The date and money formats are applied (1064.1 shows as 1,064.10), the leading zeros are
    // kept, the empty row becomes ";;", and the quotes are doubled inside a quoted field.
    const std::vector<std::string> expected = {"Дата;ФД;Сумма", "11.01.2026;000123;1,064.10", ";;",
                                               "01.02.2026;\"Чек; \"\"с\"\" кавычками\";-12.50"};
    EXPECT_EQ(lines, expected);
}

}  // namespace
