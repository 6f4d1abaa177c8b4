// The receipt table files, checked with openpyxl and xlrd.
#include "processing/excel_store.h"
#include "processing/excel_store_detail.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <thread>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <zip.h>

#include "common/atomic_file.h"
#include "common/channels.h"
#include "processing/xlsx/package.h"
#include "processing/xlsx/workbook.h"
#include "settings/config.h"
#include "support/test_support.h"

namespace kalvido::excel_store {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace detail;

// A receipt as the recognition step hands it over: the date as day.month.year, the fd as text with
// a leading zero that the tables must keep, and the sum with a decimal comma.
const json RECEIPT = {
    {"date", "11.01.2026"}, {"fd", "017410"}, {"fn", "7384440901161053"}, {"total_sum", "1064,1"}};

// What a reader nobody here wrote prints about a file in `folder`.
std::string read_with(const fs::path& folder, const std::string& command) {
    // The reader runs inside `folder`, so the commands built below pass only the file name. A
    // non-zero exit fails the test but still returns whatever the reader printed.
    const testing::CommandResult result = testing::run_reader(folder, command);
    EXPECT_EQ(result.status, 0) << command << "\n" << result.output;
    return result.output;
}

std::string quoted(const fs::path& path) {
    // Single quotes keep a name with spaces or Cyrillic letters as one argument on the reader's
    // command line.
    return "'" + path.u8string() + "'";
}

// `rows` is passed to read_tables.py as its last argument. The default, 1 << 30 (1073741824), is
// far above any row count used here; only the 65536-row test passes a small value.
json inspect(const std::string& kind, const fs::path& path, int rows = 1 << 30) {
    const std::string output =
        read_with(path.parent_path(), std::string(KALVIDO_PYTHON) +
                                          " " KALVIDO_SCRIPTS_DIR "/read_tables.py " + kind + " " +
                                          quoted(path.filename()) + " " + std::to_string(rows));
    // A failed reader has already been reported by read_with. An empty result then makes the later
    // comparisons fail instead of a parse error ending the test.
    if (output.empty()) return json();
    // Parses only the last line of the output. The search starts at size() - 2 to step over the
    // trailing newline: in "note\n{...}\n" it finds the newline after "note". Output without an
    // earlier newline gives npos + 1 == 0, so the whole text is parsed.
    return json::parse(output.substr(output.rfind('\n', output.size() - 2) + 1));
}

std::string bytes_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Every entry of a zip archive: name -> (stored bytes, uncompressed bytes).
std::map<std::string, std::pair<std::string, std::string>> entries(const fs::path& path) {
    std::map<std::string, std::pair<std::string, std::string>> found;
    int error = 0;
    zip_t* archive = zip_open(path.u8string().c_str(), ZIP_RDONLY, &error);
    if (!archive) return found;
    for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        std::pair<std::string, std::string> data;
        // Each entry is read twice: first with ZIP_FL_COMPRESSED for its stored bytes, then with
        // no flags for its content. Comparing stored bytes shows an entry was copied as it was,
        // not merely re-compressed to the same content.
        for (const zip_flags_t flags : {zip_flags_t{ZIP_FL_COMPRESSED}, zip_flags_t{0}}) {
            zip_file_t* file = zip_fopen_index(archive, index, flags);
            // A nonzero flags value means the compressed pass, so its bytes go to `first`.
            std::string& out = flags ? data.first : data.second;
            char buffer[8192];
            zip_int64_t got = 0;
            // An entry that cannot be opened leaves its string empty instead of ending the walk.
            while (file && (got = zip_fread(file, buffer, sizeof buffer)) > 0) {
                out.append(buffer, static_cast<size_t>(got));
            }
            if (file) zip_fclose(file);
        }
        found[zip_get_name(archive, index, 0)] = data;
    }
    // The archive was opened read-only, so it is closed with zip_discard, which writes nothing
    // back.
    zip_discard(archive);
    return found;
}

class TableFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // All table files of a test go to its own temporary folder. This base folder, the hooks
        // and the retry sleep are shared by the whole process, so TearDown resets each of them.
        config::set_base_dir(dir_.path());
        // Retries do not really wait. Each delay is recorded in seconds in waits_, so a test can
        // count the retries and check their length.
        set_retry_sleep(
            [this](std::chrono::duration<double> delay) { waits_.push_back(delay.count()); });
        // Messages logged before this test are dropped, so messages() sees only this test's own.
        common::log_queue().drain();
    }
    void TearDown() override {
        set_access_hook(nullptr);
        set_check_hook(nullptr);
        set_retry_sleep(nullptr);
        config::set_base_dir(std::nullopt);
    }

    // Logged messages without their time stamps.
    std::vector<std::string> messages() {
        std::vector<std::string> found;
        // Drains the queue, so each call returns only what was logged since the previous call. The
        // first ten characters of each line, the time stamp, are cut off.
        for (const auto& line : common::log_queue().drain()) found.push_back(line.substr(10));
        return found;
    }

    // u8path reads the file-name constants as UTF-8, so the Cyrillic names come out right on every
    // platform.
    fs::path xlsx() const { return dir_.path() / fs::u8path(FILE_NAME); }
    fs::path xls() const { return dir_.path() / fs::u8path(XLS_FILE_NAME); }
    fs::path csv() const { return dir_.path() / fs::u8path(CSV_FILE_NAME); }

    void use_fixture(const char* name) {
        fs::copy_file(fs::path(KALVIDO_TEST_DATA_DIR) / name, xlsx());
    }

    // A workbook of the program's shape with rows - 1 receipts under the header.
    void make_big_workbook(int rows) {
        // Only the headers come from create_workbook. The sheet part is then replaced by hand,
        // because building thousands of rows this way is quicker.
        auto package = xlsx::create_workbook({"Дата", "ФД", "Сумма"});
        std::string sheet =
            "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
            "<dimension ref=\"A1:C" +
            std::to_string(rows) +
            "\"/><sheetData>"
            "<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>Дата</t></is></c></row>";
        for (int r = 2; r <= rows; ++r) {
            const std::string n = std::to_string(r);
            // Row r holds a number derived from r in column A, the text r in B and r.5 in C. For
            // rows = 3, rows 2 and 3 hold "2", 2.5 and "3", 3.5, and the header row holds only its
            // A cell.
            sheet += "<row r=\"" + n + "\"><c r=\"A" + n + "\"><v>" +
                     std::to_string(40000 + r % 9000) + "</v></c><c r=\"B" + n +
                     "\" t=\"inlineStr\"><is><t>" + n + "</t></is></c><c r=\"C" + n + "\"><v>" + n +
                     ".5</v></c></row>";
        }
        sheet += "</sheetData></worksheet>";
        package.write("xl/worksheets/sheet1.xml", std::move(sheet));
        // The whole package is written in one step, so a test sees either the old file or the new
        // one, never a half-written file.
        common::replace_atomically(xlsx(), package.save());
    }

    kalvido::testing::TempDir dir_;
    std::vector<double> waits_;
};

TEST(ParseDate, FollowsDayMonthYear) {
    // Accepts only d.m.yyyy with one or two digits for the day and month and exactly four for the
    // year. Whitespace around the value, including a no-break space, is ignored. Days the calendar
    // lacks are refused, such as 29.02 in a non-leap year. Any JSON value that is not a string is
    // refused.
    const std::vector<std::pair<json, std::optional<Date>>> cases = {
        {"11.01.2026", Date{2026, 1, 11}},
        {"1.2.2026", Date{2026, 2, 1}},
        {"  11.01.2026 \t", Date{2026, 1, 11}},
        {"\xC2\xA0"
         "11.01.2026",
         Date{2026, 1, 11}},  // no-break space
        {"29.02.2024", Date{2024, 2, 29}},
        {"29.02.2026", std::nullopt},
        {"31.02.2026", std::nullopt},
        {"31.04.2026", std::nullopt},
        {"11.01.26", std::nullopt},
        {"2026-01-11", std::nullopt},
        {"11/01/2026", std::nullopt},
        {"11.01.2026 10:00", std::nullopt},
        {"011.01.2026", std::nullopt},
        {"00.01.2026", std::nullopt},
        {"11.13.2026", std::nullopt},
        {"11.01.02026", std::nullopt},
        {"+1.01.2026", std::nullopt},
        {"", std::nullopt},
        {nullptr, std::nullopt},
        {20260111, std::nullopt},
        {true, std::nullopt},
    };
    for (const auto& [value, expected] : cases) {
        EXPECT_EQ(parse_date(value), expected) << value.dump();
    }
}

TEST(ParseMoney, ReadsDecimalsAndRoundsLikeTwoFixedDecimals) {
    // A comma or a dot may mark the decimals, and the result is rounded to two of them. Thousands
    // separators, exponents, hex, inf, nan, units, a lone sign or dot, and a 400-digit string are
    // all refused. JSON numbers are accepted, but null, booleans and arrays are not.
    const std::vector<std::pair<json, std::optional<double>>> cases = {
        {"1064,1", 1064.1},
        {"1064.10", 1064.1},
        {" 15,5 ", 15.5},
        {"-3,456", -3.46},
        {"+7", 7.0},
        {"0.125", 0.12},  // a tie goes to the even hundredth
        {"0.375", 0.38},
        {"2.675", 2.67},  // its double lies below the tie
        {".5", 0.5},
        {"5.", 5.0},
        {"-0.001", 0.0},
        {1064.1, 1064.1},
        {42, 42.0},
        {"1 064,10", std::nullopt},
        {"1.064,10", std::nullopt},
        {"1e3", std::nullopt},
        {"1_000", std::nullopt},
        {"inf", std::nullopt},
        {"nan", std::nullopt},
        {"0x10", std::nullopt},
        {"12 руб", std::nullopt},
        {"", std::nullopt},
        {".", std::nullopt},
        {"-", std::nullopt},
        {std::string(400, '9'), std::nullopt},
        {nullptr, std::nullopt},
        {true, std::nullopt},
        {json::array(), std::nullopt},
    };
    for (const auto& [value, expected] : cases) {
        const auto got = parse_money(value);
        EXPECT_EQ(got, expected) << value.dump();
        if (got) {
            // A value that rounds to zero, such as -0.001, must come back as plain 0, not -0, so
            // it never prints as "-0,00".
            EXPECT_FALSE(*got == 0 && std::signbit(*got)) << value.dump();
        }
    }
}

TEST(CsvRecord, FieldsAsReceivedWithMinimalQuoting) {
    // Fields always go in the order date;fd;sum, whatever the order of the keys in the JSON, and
    // each record ends with CRLF. The date and fd are written as received, even an impossible date
    // or one with spaces. The sum is reformatted with a comma and two decimals, or left empty if
    // parse_money refuses it. A field is quoted only when it holds ;, " or a newline, and quotes
    // inside it are doubled.
    const std::vector<std::pair<json, std::string>> cases = {
        {RECEIPT, "11.01.2026;017410;1064,10\r\n"},
        {{{"date", "31.02.2026"}, {"fd", 17410}, {"total_sum", "1 064,10"}},
         "31.02.2026;17410;\r\n"},
        {{{"total_sum", -5}}, ";;-5,00\r\n"},
        {{{"date", nullptr}, {"fd", ""}, {"total_sum", 0.125}}, ";;0,12\r\n"},
        {{{"fd", "a;b"}, {"date", " 1.1.2026 "}}, " 1.1.2026 ;\"a;b\";\r\n"},
        {{{"fd", "say \"hi\""}}, ";\"say \"\"hi\"\"\";\r\n"},
        {{{"fd", "two\nlines"}}, ";\"two\nlines\";\r\n"},
    };
    for (const auto& [row, expected] : cases) EXPECT_EQ(csv_record(row), expected) << row.dump();
}

TEST(CsvRecord, TextThatWouldBeAFormulaGetsAnApostrophe) {
    // A field starting with =, +, -, @, a tab or a carriage return gets a leading apostrophe. When
    // the field also needs quoting, the apostrophe goes inside the quotes. The numeric fd -17410
    // is guarded too, because it is printed as text.
    const std::vector<std::pair<json, std::string>> cases = {
        {{{"date", "=1+2"}, {"fd", "+7"}}, "'=1+2;'+7;\r\n"},
        {{{"date", "-3"}, {"fd", "@SUM(A1)"}}, "'-3;'@SUM(A1);\r\n"},
        {{{"date", "\t=x"}, {"fd", "\r=x"}}, "'\t=x;\"'\r=x\";\r\n"},
        {{{"fd", "=HYPERLINK(\"x\";\"y\")"}}, ";\"'=HYPERLINK(\"\"x\"\";\"\"y\"\")\";\r\n"},
        {{{"fd", -17410}}, ";'-17410;\r\n"},
        // Ordinary values, and a sign inside or after the start, stay as they are.
        {{{"date", "11.01.2026"}, {"fd", "17-410"}, {"total_sum", "12=3"}},
         "11.01.2026;17-410;\r\n"},
        {{{"date", " =1"}, {"fd", "a@b"}}, " =1;a@b;\r\n"},
        // The sum is a number the program formats: a refund keeps its minus sign.
        {{{"total_sum", "-12.50"}}, ";;-12,50\r\n"},
    };
    for (const auto& [row, expected] : cases) EXPECT_EQ(csv_record(row), expected) << row.dump();
}

TEST_F(TableFiles, FirstReceiptCreatesAllThreeFiles) {
    KALVIDO_SKIP_WITHOUT_READERS();
    // The first append to each table creates its file with the header row and then the record, all
    // without logging.
    append_receipt_row(RECEIPT);
    append_csv_row(RECEIPT);
    EXPECT_TRUE(messages().empty());

    // In the new workbook the date is a real date cell formatted DD.MM.YYYY, the fd stays text so
    // its leading zero survives, and the sum is a float formatted with thousands grouping and two
    // decimals.
    const json book = inspect("xlsx", xlsx());
    EXPECT_EQ(book["sheets"], json({"Sheet"}));
    EXPECT_EQ(
        book["rows"],
        json::parse(R"([[["str","Дата","General"],["str","ФД","General"],["str","Сумма","General"]],
                 [["date","2026-01-11T00:00:00","DD.MM.YYYY"],["str","017410","General"],
                  ["float",1064.1,"#,##0.00"]]])"));

    // The XLS is written as a separate file with its own sheet name, but it holds the same two
    // rows and cell formats.
    const json sheet = inspect("xls", xls());
    EXPECT_EQ(sheet["sheets"], json({"Чеки"}));
    EXPECT_EQ(sheet["nrows"], 2);
    EXPECT_EQ(sheet["rows"]["1"][0], json::parse(R"(["str","Дата","General",true])"));
    EXPECT_EQ(sheet["rows"]["2"], json::parse(R"([["date","2026-01-11T00:00:00","DD.MM.YYYY",false],
                 ["str","017410","General",false],["float",1064.1,"#,##0.00",false]])"));

    EXPECT_EQ(bytes_of(csv()),
              "\xEF\xBB\xBF"
              "Дата;ФД;Сумма\r\n11.01.2026;017410;1064,10\r\n");
}

TEST_F(TableFiles, UnparsedValuesGiveEmptyCellsWithFormats) {
    KALVIDO_SKIP_WITHOUT_READERS();
    // The second and third rows carry values the parsers refuse, plus a numeric fd and a missing
    // fd.
    append_receipt_row(RECEIPT);
    append_receipt_row({{"date", "2026-01-11"}, {"fd", 17410}, {"total_sum", "1 064,10"}});
    append_receipt_row({{"date", "1.2.2026"}, {"total_sum", nullptr}});

    const json rows = inspect("xlsx", xlsx())["rows"];
    ASSERT_EQ(rows.size(), 4u);
    // A refused value becomes an empty cell that keeps its column's format. A numeric fd stays an
    // integer in the XLSX, while the XLS holds it as a float.
    EXPECT_EQ(rows[2], json::parse(R"([["NoneType",null,"DD.MM.YYYY"],["int",17410,"General"],
                                       ["NoneType",null,"#,##0.00"]])"));
    EXPECT_EQ(rows[3], json::parse(R"([["date","2026-02-01T00:00:00","DD.MM.YYYY"],
                                       ["NoneType",null,"General"],["NoneType",null,"#,##0.00"]])"));
    const json sheet = inspect("xls", xls());
    EXPECT_EQ(sheet["nrows"], 4);
    EXPECT_EQ(sheet["rows"]["3"], json::parse(R"([["empty","","General",false],
                                                  ["float",17410.0,"General",false],
                                                  ["empty","","General",false]])"));
    // In the XLS, a missing fd comes back as a text cell holding "", whereas row 3's unparsed date
    // and sum are empty cells.
    EXPECT_EQ(sheet["rows"]["4"][1], json::parse(R"(["str","","General",false])"));
}

TEST_F(TableFiles, UserWorkbookKeepsEverythingAndTakesTheRowOnItsActiveSheet) {
    KALVIDO_SKIP_WITHOUT_READERS();
    use_fixture("user_workbook.xlsx");
    // The user's file has two sheets, a formula and its own styles. Snapshots of every entry
    // before and after the append show what the write touched.
    const auto before = entries(xlsx());
    append_receipt_row(RECEIPT);
    EXPECT_TRUE(messages().empty());
    const auto after = entries(xlsx());

    ASSERT_EQ(before.size(), after.size());
    for (const auto& [name, data] : before) {
        ASSERT_TRUE(after.count(name)) << name;
        // Only the sheet that takes the row and the style part may change. Every other entry must
        // keep its exact stored bytes.
        if (name == "xl/worksheets/sheet2.xml" || name == "xl/styles.xml") continue;
        EXPECT_EQ(after.at(name), data) << name << " changed";
    }
    // The sheet's own text is only extended.
    const std::string& old_sheet = before.at("xl/worksheets/sheet2.xml").second;
    const std::string& new_sheet = after.at("xl/worksheets/sheet2.xml").second;
    const size_t end = old_sheet.find("</sheetData>");
    // The new sheet, from <sheetView on, must be exactly the old text up to </sheetData>, then the
    // new row 5, then the old tail. So nothing of the user's existing rows or trailing parts is
    // rewritten. The text before <sheetView may differ and is checked on the next line.
    EXPECT_EQ(
        new_sheet.substr(new_sheet.find("<sheetView")),
        old_sheet.substr(old_sheet.find("<sheetView"), end - old_sheet.find("<sheetView")) +
            new_sheet.substr(new_sheet.find("<row r=\"5\">"),
                             new_sheet.find("</sheetData>") - new_sheet.find("<row r=\"5\">")) +
            old_sheet.substr(end));
    // The dimension grows to the new fifth row while keeping column D, which the user's formula
    // column occupies.
    EXPECT_NE(new_sheet.find("<dimension ref=\"A1:D5\"/>"), std::string::npos);

    const json book = inspect("xlsx", xlsx());
    EXPECT_EQ(book["sheets"], json({"Сводка", "Чеки"}));
    // The row goes to the active sheet, not the first one. The user's formula in D2 survives, and
    // the new row leaves D empty.
    EXPECT_EQ(book["active"], "Чеки");
    EXPECT_EQ(book["formulas"], json({{"D2", "=C2*2"}}));
    ASSERT_EQ(book["rows"].size(), 5u);
    EXPECT_EQ(book["rows"][1][1], json::parse(R"(["str","0001234","General"])"));
    EXPECT_EQ(book["rows"][4], json::parse(R"([["date","2026-01-11T00:00:00","DD.MM.YYYY"],
        ["str","017410","General"],["float",1064.1,"#,##0.00"],["NoneType",null,"General"]])"));

    // The XLS copies the active sheet, including the user's own values and the value of their
    // formula.
    const json sheet = inspect("xls", xls());
    EXPECT_EQ(sheet["nrows"], 5);
    EXPECT_EQ(sheet["rows"]["1"][1], json::parse(R"(["str","ФД","General",true])"));
    EXPECT_EQ(sheet["rows"]["2"], json::parse(R"([["date","2025-12-01T00:00:00","DD.MM.YYYY",false],
                 ["str","0001234","General",false],["float",150.5,"#,##0.00",false],
                 ["float",301.0,"General",false]])"));
    EXPECT_EQ(sheet["rows"]["3"][1], json::parse(R"(["float",4321.0,"General",false])"));
    EXPECT_EQ(sheet["rows"]["5"][2], json::parse(R"(["float",1064.1,"#,##0.00",false])"));
}

TEST_F(TableFiles, Workbook1904KeepsDatesRight) {
    KALVIDO_SKIP_WITHOUT_READERS();
    use_fixture("workbook_1904.xlsx");
    // The fixture uses the 1904 date system. Its existing date must still read as 2025-12-31, and
    // the new receipt's date must be converted to that system instead of written as a 1900-based
    // number.
    append_receipt_row(RECEIPT);
    const json rows = inspect("xlsx", xlsx())["rows"];
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[1][0][1], "2025-12-31T00:00:00");
    EXPECT_EQ(rows[3][0], json::parse(R"(["date","2026-01-11T00:00:00","DD.MM.YYYY"])"));
    const json sheet = inspect("xls", xls());
    // The XLS is always written in the 1900 system, so the dates it copies from the workbook are
    // converted.
    EXPECT_EQ(sheet["datemode"], 0);
    EXPECT_EQ(sheet["rows"]["2"][0][1], "2025-12-31T00:00:00");
    EXPECT_EQ(sheet["rows"]["3"][0][1], "2026-01-01T00:00:00");
    EXPECT_EQ(sheet["rows"]["4"][0][1], "2026-01-11T00:00:00");
}

TEST_F(TableFiles, TextThatXmlCannotCarryStillGivesAReadableWorkbook) {
    KALVIDO_SKIP_WITHOUT_READERS();
    // Control characters, XML markup characters, a carriage return, a literal _x0041_ and a byte
    // that is not valid UTF-8, all in one fd.
    const std::string fd = std::string(
                               "A\x01"
                               "B\x0b<&>\r_x0041_ ") +
                           "\xff";
    append_receipt_row({{"date", "11.01.2026"}, {"fd", fd}, {"total_sum", "1"}});
    append_receipt_row(RECEIPT);
    const json rows = inspect("xlsx", xlsx())["rows"];
    ASSERT_EQ(rows.size(), 3u);
    // openpyxl shows the OOXML escapes as they are; spreadsheet programs decode them.
    EXPECT_EQ(rows[1][1][1], "A_x0001_B_x000B_<&>_x000D__x005F_x0041_ \xEF\xBF\xBD");
    EXPECT_EQ(rows[2][1][1], "017410");
    // The XLS carries the control characters as they are; only the invalid byte is replaced.
    EXPECT_EQ(inspect("xls", xls())["rows"]["2"][1][1],
              std::string("A\x01"
                          "B\x0b<&>\r_x0041_ \xEF\xBF\xBD"));
}

TEST_F(TableFiles, EmptyActiveSheetTakesTheReceiptInRowOne) {
    KALVIDO_SKIP_WITHOUT_READERS();
    // An empty workbook saved by openpyxl: a file the program did not create, with nothing on its
    // active sheet.
    read_with(xlsx().parent_path(),
              std::string(KALVIDO_PYTHON) +
                  " -c 'import openpyxl,sys; openpyxl.Workbook().save(sys.argv[1])' " +
                  quoted(xlsx().filename()));
    append_receipt_row(RECEIPT);
    const json rows = inspect("xlsx", xlsx())["rows"];
    // The receipt takes row 1 of the empty sheet, and no header is added above it.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][1], json::parse(R"(["str","017410","General"])"));
    const json sheet = inspect("xls", xls());
    EXPECT_EQ(sheet["nrows"], 1);
    EXPECT_EQ(sheet["rows"]["1"][1], json::parse(R"(["str","ФД","General",true])"));
}

TEST_F(TableFiles, XlsTakesAtMost65536Rows) {
    KALVIDO_SKIP_WITHOUT_READERS();
    // 65535 rows, the header and 65534 receipts, so this append makes exactly 65536, the most an
    // XLS sheet holds.
    make_big_workbook(65535);
    append_receipt_row(RECEIPT);
    EXPECT_TRUE(messages().empty());
    json sheet = inspect("xls", xls(), 2);
    EXPECT_EQ(sheet["nrows"], 65536);
    EXPECT_EQ(sheet["rows"]["65535"][1], json::parse(R"(["str","65535","General",false])"));
    EXPECT_EQ(sheet["rows"]["65536"][1], json::parse(R"(["str","017410","General",false])"));

    const std::string before = bytes_of(xls());
    // Row 65537 does not fit. The XLS keeps its previous bytes and a message is logged, but the
    // XLSX is still written.
    append_receipt_row(RECEIPT);
    EXPECT_EQ(messages(), std::vector<std::string>{"В Чеки.xlsx больше 65536 строк — старый формат "
                                                   "их не вмещает, файл не обновляется"});
    EXPECT_EQ(bytes_of(xls()), before);
    EXPECT_NE(bytes_of(xlsx()).size(), 0u);
}

std::function<void(const fs::path&, Access)> locked(const fs::path& target, Access when,
                                                    int times) {
    // The counter is shared, so every copy of the returned hook counts the same calls.
    auto count = std::make_shared<int>(0);
    return [=](const fs::path& path, Access access) {
        // Throws for one file and one kind of access only. A negative `times` throws on every
        // call. Otherwise only the first `times` calls throw: with times = 3, the counts 0, 1 and
        // 2 throw and the fourth call passes.
        if (path == target && access == when && (times < 0 || (*count)++ < times)) {
            throw std::system_error(std::make_error_code(std::errc::permission_denied),
                                    path.string());
        }
    };
}

std::string retry_warning(const char* file, int attempt) {
    // The warning text the program logs for each retry of a locked file: a 3-second delay, with
    // the attempt number out of 5.
    return std::string(file) + " занят (открыт в Excel?), повтор через 3 сек (попытка " +
           std::to_string(attempt) + "/5)";
}

TEST_F(TableFiles, LockedWorkbookIsRetriedUntilFree) {
    KALVIDO_SKIP_WITHOUT_READERS();
    use_fixture("workbook_1904.xlsx");
    // The first three reads fail, so the fourth try succeeds after three warnings and three
    // recorded 3-second waits.
    set_access_hook(locked(xlsx(), Access::Read, 3));
    append_receipt_row(RECEIPT);
    EXPECT_EQ(messages(),
              (std::vector<std::string>{retry_warning(FILE_NAME, 1), retry_warning(FILE_NAME, 2),
                                        retry_warning(FILE_NAME, 3)}));
    EXPECT_EQ(waits_, (std::vector<double>{3.0, 3.0, 3.0}));
    // Four rows: the fixture's three plus the new receipt.
    EXPECT_EQ(inspect("xlsx", xlsx())["rows"].size(), 4u);
}

TEST_F(TableFiles, WorkbookLockedThroughoutFailsAndStaysAsItWas) {
    use_fixture("workbook_1904.xlsx");
    const std::string before = bytes_of(xlsx());
    // Writing never succeeds. After four warnings and four waits, the fifth failed try throws the
    // permission error itself.
    set_access_hook(locked(xlsx(), Access::Write, -1));
    try {
        append_receipt_row(RECEIPT);
        FAIL() << "no failure";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code(), std::errc::permission_denied);
    }
    std::vector<std::string> expected;
    for (int attempt = 1; attempt <= 4; ++attempt)
        expected.push_back(retry_warning(FILE_NAME, attempt));
    EXPECT_EQ(messages(), expected);
    EXPECT_EQ(waits_.size(), 4u);
    // The workbook keeps its old bytes. The directory holds only that one file, so no temporary
    // copy or XLS is left beside it.
    EXPECT_EQ(bytes_of(xlsx()), before);
    // The XLS, made while the workbook was being written, never took a place of its own.
    EXPECT_FALSE(fs::exists(xls()));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 1);
}

// The new workbook is flushed while it is read back; a read-back that fails, once the
// flush has begun, leaves both files as they were and nothing beside them.
TEST_F(TableFiles, FailedReadBackLeavesBothFilesAsTheyWere) {
    append_receipt_row(RECEIPT);
    const std::string workbook = bytes_of(xlsx());
    const std::string old_xls = bytes_of(xls());
    bool flushing_seen = false;
    // The hook waits up to five seconds until a file whose name starts with the workbook's name
    // and a dot appears, which is the new workbook being flushed. It then fails the read-back.
    set_check_hook([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!flushing_seen && std::chrono::steady_clock::now() < deadline) {
            for (const auto& entry : fs::directory_iterator(dir_.path())) {
                const std::string name = entry.path().filename().u8string();
                if (name.rfind(std::string(FILE_NAME) + ".", 0) == 0) flushing_seen = true;
            }
        }
        throw std::runtime_error("differs");
    });
    EXPECT_THROW(append_receipt_row(RECEIPT), std::runtime_error);
    EXPECT_TRUE(flushing_seen);
    // A read-back that differs is not retried as a lock would be: no waits are recorded.
    EXPECT_TRUE(waits_.empty());
    EXPECT_EQ(bytes_of(xlsx()), workbook);
    EXPECT_EQ(bytes_of(xls()), old_xls);
    // Two entries: the old XLSX and the old XLS, with no temporary file left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 2);
}

TEST_F(TableFiles, InterruptedRetriesEndWithoutWaitingOut) {
#ifdef _WIN32
    GTEST_SKIP() << "needs fork(), which Windows lacks";
#else
    // The interruption lasts for the process, so it happens in a child.
    const pid_t child = fork();
    if (child == 0) {
        set_access_hook(locked(csv(), Access::Write, -1));
        // Uses the real sleep, so a three-second retry delay would run past the two-second limit
        // below unless the interruption cuts it short.
        set_retry_sleep(nullptr);
        std::thread stopper([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            interrupt_retries();
        });
        const auto start = std::chrono::steady_clock::now();
        // Exit codes: 0 means the permission error arrived in time with one warning; 1 means
        // nothing was thrown; 2 means another error code; 3 means it was too slow; 4 means a
        // different number of logged messages.
        int code = 1;
        try {
            append_csv_row(RECEIPT);
        } catch (const std::system_error& error) {
            code = error.code() == std::errc::permission_denied ? 0 : 2;
        }
        stopper.join();
        if (std::chrono::steady_clock::now() - start > std::chrono::seconds(2)) code = 3;
        // Exactly one warning: the interruption, 300 ms in, ends the first wait, and no further
        // attempt is made.
        if (common::log_queue().drain().size() != 1) code = 4;
        // _exit ends the child without running exit handlers or flushing state inherited from the
        // parent's test runner.
        _exit(code);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

TEST_F(TableFiles, LockedCsvIsRetriedThenFails) {
    set_access_hook(locked(csv(), Access::Write, -1));
    EXPECT_THROW(append_csv_row(RECEIPT), std::system_error);
    // The CSV gets the same five tries as the workbook, so the last warning is attempt 4. No CSV
    // file is created.
    EXPECT_EQ(messages().back(), retry_warning(CSV_FILE_NAME, 4));
    EXPECT_FALSE(fs::exists(csv()));
}

TEST_F(TableFiles, RecordsTheCsvMissedGoFirstAtTheNextAppendInOrder) {
    const fs::path pending = dir_.path() / fs::u8path(CSV_PENDING_FILE_NAME);
    append_csv_row(RECEIPT);
    set_access_hook(locked(csv(), Access::Write, -1));
    const json second = {{"date", "12.01.2026"}, {"fd", "2"}, {"total_sum", "2"}};
    const json third = {{"date", "13.01.2026"}, {"fd", "3"}, {"total_sum", "3"}};
    // Each failed append still throws, but its record is appended to the pending file in CSV form.
    EXPECT_THROW(append_csv_row(second), std::system_error);
    EXPECT_THROW(append_csv_row(third), std::system_error);
    // Kept on disk, so that a restart of the program does not lose them.
    EXPECT_EQ(common::read_all(pending), "12.01.2026;2;2,00\r\n13.01.2026;3;3,00\r\n");
    // Drops the retry warnings, so the later check sees only the catch-up message.
    messages();

    set_access_hook(nullptr);
    const json fourth = {{"date", "14.01.2026"}, {"fd", "4"}, {"total_sum", "4"}};
    // The first append that succeeds writes the pending records first, in their order, then the
    // new one. It then removes the pending file and logs how many records it added.
    append_csv_row(fourth);
    EXPECT_EQ(common::read_all(csv()),
              "\xEF\xBB\xBFДата;ФД;Сумма\r\n"
              "11.01.2026;017410;1064,10\r\n12.01.2026;2;2,00\r\n13.01.2026;3;3,00\r\n"
              "14.01.2026;4;4,00\r\n");
    EXPECT_FALSE(fs::exists(pending));
    EXPECT_EQ(messages(), std::vector<std::string>{"В Чеки.csv дописаны отложенные записи: 2"});
    append_csv_row(RECEIPT);
    const std::string written = common::read_all(csv());
    // The last 29 bytes are the CRLF ending the fourth record plus the 27-byte RECEIPT record. So
    // the earlier pending records are not written again.
    EXPECT_EQ(written.substr(written.size() - 29), "\r\n11.01.2026;017410;1064,10\r\n");
}

TEST_F(TableFiles, LockedXlsIsCaughtUpByTheNextRow) {
    KALVIDO_SKIP_WITHOUT_READERS();
    append_receipt_row(RECEIPT);
    // Only the next XLS write fails. The workbook is still written, and the XLS is left behind
    // without retries.
    set_access_hook(locked(xls(), Access::Write, 1));
    append_receipt_row(RECEIPT);
    EXPECT_EQ(messages(), std::vector<std::string>{
                              "Чеки.xls занят (открыт в Excel?), обновлю при следующем чеке"});
    EXPECT_EQ(inspect("xlsx", xlsx())["rows"].size(), 3u);
    EXPECT_EQ(inspect("xls", xls())["nrows"], 2);
    append_receipt_row(RECEIPT);
    // The XLS is remade from the whole workbook, so the following row brings it to four rows and
    // it matches the workbook again.
    EXPECT_EQ(inspect("xls", xls())["nrows"], 4);
}

TEST_F(TableFiles, DamagedWorkbookFailsAtOnceUntouched) {
    for (const std::string& damaged :
         {std::string("not a workbook"), std::string("PK\x03\x04 broken", 11)}) {
        write_bytes(xlsx(), damaged);
        // A damaged workbook fails at once: no retries, no log and no change to the file.
        EXPECT_THROW(append_receipt_row(RECEIPT), std::runtime_error);
        EXPECT_TRUE(messages().empty());
        EXPECT_TRUE(waits_.empty());
        EXPECT_EQ(bytes_of(xlsx()), damaged);
    }
    // A valid zip that is not a workbook.
    auto package = xlsx::Package::create();
    package.write("hello.txt", "hello");
    const std::string other = package.save();
    write_bytes(xlsx(), other);
    EXPECT_THROW(append_receipt_row(RECEIPT), std::runtime_error);
    EXPECT_EQ(bytes_of(xlsx()), other);
}

// An existing but empty CSV gets no header; only records are written into it.
TEST_F(TableFiles, ExistingEmptyCsvGetsOnlyRecords) {
    write_bytes(csv(), "");
    append_csv_row(RECEIPT);
    append_csv_row({{"fd", "a;\"b\""}});
    EXPECT_EQ(bytes_of(csv()), "11.01.2026;017410;1064,10\r\n;\"a;\"\"b\"\"\";\r\n");
}

TEST_F(TableFiles, WriteProtectedWorkbookIsPermissionDeniedForAnOrdinaryUser) {
#ifdef _WIN32
    GTEST_SKIP() << "needs fork(), which Windows lacks";
#else
    use_fixture("workbook_1904.xlsx");
    const std::string before = bytes_of(xlsx());
    // The directory is opened to all users, so the other user can reach it. The workbook itself is
    // left readable but not writable by anyone.
    fs::permissions(dir_.path(), fs::perms::all);
    fs::permissions(xlsx(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    const pid_t child = fork();
    if (child == 0) {
        int code = 0;
        // The group is changed before the user, because a process that has already given up its
        // user id may not change its group. Code 3 means the switch is not allowed, and the test
        // is then skipped.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
        try {
            append_receipt_row(RECEIPT);
            code = 1;
        } catch (const std::system_error& error) {
            // A read-only file is treated like a locked one: four warnings, then the permission
            // error is thrown.
            code = error.code() == std::errc::permission_denied &&
                           common::log_queue().drain().size() == 4
                       ? 0
                       : 2;
        } catch (...) {
            code = 4;
        }
        _exit(code);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "cannot switch to an ordinary user";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(bytes_of(xlsx()), before);
#endif
}

TEST_F(TableFiles, KilledDuringSavesLeavesAReadableWorkbook) {
#ifdef _WIN32
    GTEST_SKIP() << "needs fork(), which Windows lacks";
#else
    KALVIDO_SKIP_WITHOUT_READERS();
    // 3000 rows to begin with, so each save takes long enough that the kill is likely to land in
    // the middle of one.
    make_big_workbook(3000);
    const pid_t child = fork();
    if (child == 0) {
        for (;;) append_receipt_row(RECEIPT);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    const json rows = inspect("xlsx", xlsx())["rows"];
    // More than 3000 rows, so at least one receipt was saved. The last row being a whole receipt
    // shows the kill left the previous complete file in place, not a partly written one.
    EXPECT_GT(rows.size(), 3000u);
    EXPECT_EQ(rows.back()[1][1], "017410");
#endif
}

}  // namespace
}  // namespace kalvido::excel_store
