// Text-level worksheet scanning and row appending.
#include "processing/xlsx/sheet.h"

#include <gtest/gtest.h>

#include "processing/xlsx/workbook.h"
#include "processing/xlsx/xml.h"

namespace kalvido::xlsx {
namespace {

const std::string NS = R"( xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main")";

// Cells for one receipt row: a styled number, text that must keep its leading zero, and a styled
// blank. A style of -1 leaves the cell without an s attribute, as new_row shows for column B.
std::vector<NewCell> receipt_cells() {
    std::vector<NewCell> cells(3);
    cells[0] = {NewCell::Kind::Number, 46033, "", "", 5};
    cells[1] = {NewCell::Kind::Text, 0, "", "017410", -1};
    cells[2] = {NewCell::Kind::Blank, 0, "", "", 6};
    return cells;
}

// Values as text for comparing: xls::Empty has no equality.
std::string shown(const xls::Value& value) {
    // The type letter in front keeps the number 1 apart from the text "1", so a wrong value kind
    // fails the comparison even when the digits match.
    if (std::holds_alternative<double>(value)) return "n:" + number_text(std::get<double>(value));
    if (std::holds_alternative<std::string>(value)) return "s:" + std::get<std::string>(value);
    if (std::holds_alternative<bool>(value)) return std::get<bool>(value) ? "b:1" : "b:0";
    // Anything else, such as xls::Empty, shows as "-", so a blank cell within a row still takes up
    // a position.
    return "-";
}

std::vector<std::string> shown(const xls::Row& row) {
    std::vector<std::string> texts;
    for (const auto& value : row) texts.push_back(shown(value));
    return texts;
}

// Scans with a default ValueContext and no value output, then appends receipt_cells at the row
// number the layout gives. The result is the whole sheet text, compared as it stands.
std::string appended(const std::string& xml) {
    const ValueContext context;
    const SheetLayout layout = scan_sheet(xml, context, nullptr);
    return append_row(xml, layout, new_row_number(layout), receipt_cells());
}

// Expected XML for receipt_cells at the given row. The prefix is put before every element name so
// that sheets with a namespace prefix such as "x:" can be checked too.
std::string new_row(const std::string& prefix, int row) {
    const std::string n = std::to_string(row);
    const std::string& p = prefix;
    return "<" + p + "c r=\"A" + n + "\" s=\"5\"><" + p + "v>46033</" + p + "v></" + p + "c><" + p +
           "c r=\"B" + n + "\" t=\"inlineStr\"><" + p + "is><" + p + "t>017410</" + p + "t></" + p +
           "is></" + p + "c><" + p + "c r=\"C" + n + "\" s=\"6\"/>";
}

TEST(AppendRow, GoesBelowTheLastRowWithCells) {
    struct Case {
        const char* what;
        std::string before;
        std::string after;
    };
    // Two of the cases expect the new row to land as row 2, directly after a row 1 that holds
    // cells.
    const std::string row2 = "<row r=\"2\">" + new_row("", 2) + "</row>";
    // In "rows and cells without numbers", rows count by position and so do cells: the second row
    // has four cells, which gives D and the new row 3. In the first formatted case, the empty row
    // 2 right after the data is reused: spans is dropped and its height attributes stay. In the
    // second, the empty row 4 is left alone and row 2 is inserted before it. The last case puts
    // tag-like text in a comment, an attribute, an escaped formula and CDATA, and none of it moves
    // the insertion point.
    const std::vector<Case> cases = {
        {"plain, stale dimension",
         "<worksheet" + NS +
             "><dimension ref=\"A1\"/><sheetData><row r=\"1\"><c r=\"A1\"><v>1</v></c></row>"
             "</sheetData><mergeCells count=\"0\"/></worksheet>",
         "<worksheet" + NS +
             "><dimension ref=\"A1:C2\"/><sheetData><row r=\"1\"><c r=\"A1\"><v>1</v></c></row>" +
             row2 + "</sheetData><mergeCells count=\"0\"/></worksheet>"},
        {"prefixed names, no dimension",
         "<x:worksheet xmlns:x=\"urn:main\"><x:sheetPr/><x:sheetData><x:row r=\"1\"><x:c r=\"A1\">"
         "<x:v>1</x:v></x:c></x:row></x:sheetData></x:worksheet>",
         "<x:worksheet xmlns:x=\"urn:main\"><x:sheetPr/><x:dimension ref=\"A1:C2\"/><x:sheetData>"
         "<x:row r=\"1\"><x:c r=\"A1\"><x:v>1</x:v></x:c></x:row><x:row r=\"2\">" +
             new_row("x:", 2) + "</x:row></x:sheetData></x:worksheet>"},
        {"empty sheet data element",
         "<worksheet" + NS + "><dimension ref=\"A1\"/><sheetData/></worksheet>",
         "<worksheet" + NS + "><dimension ref=\"A1:C1\"/><sheetData><row r=\"1\">" +
             new_row("", 1) + "</row></sheetData></worksheet>"},
        {"rows and cells without numbers",
         "<worksheet" + NS +
             "><sheetData><row><c><v>1</v></c></row><row><c/><c><v>2</v></c><c/><c/>"
             "</row></sheetData></worksheet>",
         "<worksheet" + NS +
             "><dimension ref=\"A1:D3\"/><sheetData><row><c><v>1</v></c></row><row><c/>"
             "<c><v>2</v></c><c/><c/></row><row r=\"3\">" +
             new_row("", 3) + "</row></sheetData></worksheet>"},
        {"formatted rows after the data",
         "<worksheet" + NS +
             "><sheetData><row r=\"1\"><c r=\"B1\"><v>1</v></c></row><row r=\"2\" "
             "spans=\"1:9\" ht=\"30\" customHeight=\"1\"/><row r=\"8\" ht=\"25\"/>"
             "</sheetData></worksheet>",
         "<worksheet" + NS +
             "><dimension ref=\"A1:C2\"/><sheetData><row r=\"1\"><c r=\"B1\"><v>1</v>"
             "</c></row><row r=\"2\" ht=\"30\" customHeight=\"1\">" +
             new_row("", 2) + "</row><row r=\"8\" ht=\"25\"/></sheetData></worksheet>"},
        {"a formatted row further down",
         "<worksheet" + NS +
             "><sheetData><row r=\"1\"><c r=\"A1\"/></row><row r=\"4\" ht=\"25\">"
             "</row></sheetData></worksheet>",
         "<worksheet" + NS +
             "><dimension ref=\"A1:C2\"/><sheetData><row r=\"1\"><c r=\"A1\"/></row>" + row2 +
             "<row r=\"4\" ht=\"25\"></row></sheetData></worksheet>"},
        {"markup that looks like tags",
         "<?xml version=\"1.0\"?><!-- <row r=\"9\"> --><worksheet" + NS +
             "><sheetData><row r=\"1\" x:a='>' xmlns:x=\"u\"><c r=\"A1\" "
             "t=\"str\"><f>\"&lt;/row>\"</f>"
             "<v><![CDATA[</sheetData>]]></v></c></row></sheetData></worksheet>",
         "<?xml version=\"1.0\"?><!-- <row r=\"9\"> --><worksheet" + NS +
             "><dimension ref=\"A1:C2\"/><sheetData><row r=\"1\" x:a='>' xmlns:x=\"u\"><c r=\"A1\" "
             "t=\"str\"><f>\"&lt;/row>\"</f><v><![CDATA[</sheetData>]]></v></c></row>" +
             row2 + "</sheetData></worksheet>"},
    };
    // The case name is printed with any mismatch, so a failing case can be told apart from the
    // others.
    for (const auto& item : cases) EXPECT_EQ(appended(item.before), item.after) << item.what;
}

TEST(ScanSheet, ReadsEveryKindOfValue) {
    // Shared-string index 1 picks "вторая". In date_styles, style 1 is a date style and style 0 is
    // not.
    const std::vector<std::string> strings = {"первая", "вторая"};
    const std::vector<bool> date_styles = {false, true};
    const std::string xml =
        "<worksheet" + NS +
        "><sheetData><row r=\"1\">"
        "<c r=\"A1\" t=\"s\"><v>1</v></c>"
        "<c r=\"B1\" t=\"inlineStr\"><is><r><t>ab</t></r><r><t xml:space=\"preserve\"> c</t></r>"
        "<rPh><t>phonetic</t></rPh></is></c>"
        "<c r=\"C1\" t=\"b\"><v>1</v></c>"
        "<c r=\"D1\" t=\"e\"><v>#DIV/0!</v></c>"
        "<c r=\"E1\" t=\"str\"><f>A1&amp;\"x\"</f><v>a&amp;b_x000D_</v></c>"
        "<c r=\"F1\"><f>1/3</f><v>0.33333333333333331</v></c>"
        "<c r=\"G1\" s=\"1\"><v>45000</v></c>"
        "<c r=\"H1\" t=\"d\"><v>2026-01-11T12:00:00</v></c>"
        "<c r=\"I1\" s=\"1\"/><c r=\"J1\"><f>NOW()</f></c>"
        "</row><row r=\"3\"><c r=\"AA3\"><v>-1.5E3</v></c></row></sheetData></worksheet>";
    // The same sheet is read under both date systems. Only G1, a number under a date style,
    // changes between them; H1's ISO date does not.
    for (const bool date1904 : {false, true}) {
        std::vector<xls::Row> values;
        // The ValueContext is built from its parts: the shared strings, the date flag for each
        // style, and the 1904 flag.
        const auto layout = scan_sheet(xml, {&strings, &date_styles, date1904}, &values);
        EXPECT_EQ(layout.first_row, 1u);
        EXPECT_EQ(layout.last_row, 3u);
        // AA is column 27, so AA3 sets the width even though row 1 ends at J.
        EXPECT_EQ(layout.last_column, 27u);
        ASSERT_EQ(values.size(), 3u);
        // The runs of B1 are joined and the phonetic rPh text is dropped. The _x000D_ in E1
        // decodes to a carriage return. With 1904 dates, G1 becomes 45000 + 1462 = 46462, its
        // serial in the 1900 system. H1 at noon gives 46033 + 0.5. I1 and J1 have no value, and
        // the row ends at H with no entries for them.
        const std::vector<std::string> expected = {"s:вторая",
                                                   "s:ab c",
                                                   "b:1",
                                                   "s:#DIV/0!",
                                                   "s:a&b\r",
                                                   "n:0.3333333333333333",
                                                   date1904 ? "n:46462" : "n:45000",
                                                   "n:46033.5"};
        EXPECT_EQ(shown(values[0]), expected) << date1904;
        // Row 2 is absent from the XML, but an empty row still fills its place, so values[i] stays
        // row i + 1.
        EXPECT_TRUE(values[1].empty());
        ASSERT_EQ(values[2].size(), 27u);
        // "-1.5E3" shows that scientific notation is parsed, giving -1500.
        EXPECT_EQ(shown(values[2][26]), "n:-1500");
    }
}

// Rows of plain cells are read straight from the text; a comment after the row's start tag
// sends the same row through the tokenizer. Both must read alike.
TEST(ScanSheet, ReadsPlainRowsAsTheTokenizerDoes) {
    const std::vector<std::string> strings = {"первая", "вторая"};
    const std::vector<bool> date_styles = {false, true};
    const struct {
        std::string cells;
        std::vector<std::string> values;
    } cases[] = {
        {R"(<c r="B2" t="inlineStr"><is><t xml:space="preserve"> a&amp;b_x0041_ </t></is></c>)",
         {"-", "s: a&bA "}},
        {R"(<c r="A2" s="1"/><c r="C2" t="s"><v>1</v></c><c t="e"><v>#N/A</v></c>)",
         {"-", "-", "s:вторая", "s:#N/A"}},
        {R"(<c r="A2" x='>' y="/>"><v>1.5</v></c><c><v></v></c><c t="inlineStr"><is><t></t></is></c>)",
         {"n:1.5", "-", "s:"}},
        {R"(<c><v>7</v></c><c r="E2" s="1" t="n"><v>100</v></c>)",
         {"n:7", "-", "-", "-", "n:1562"}},
    };
    for (const auto& item : cases) {
        for (const std::string& row_start :
             {std::string("<row r=\"2\">"), std::string("<row r=\"2\"><!---->")}) {
            const std::string xml =
                "<worksheet" + NS + "><sheetData><row r=\"1\"><c r=\"A1\"><v>0</v></c></row>" +
                row_start + item.cells + "</row><row r=\"3\"/></sheetData></worksheet>";
            std::vector<xls::Row> values;
            // The 1904 system is on here, which the last case's expected 1562 depends on.
            const auto layout = scan_sheet(xml, {&strings, &date_styles, true}, &values);
            EXPECT_EQ(layout.last_row, 2u) << xml;
            // In every case the last cell holds a value, so the width equals the number of
            // expected entries.
            EXPECT_EQ(layout.last_column, item.values.size()) << xml;
            // The empty row 3 after the data is not counted in last_row. It is listed as a
            // trailing row instead, with its number.
            ASSERT_EQ(layout.trailing_rows.size(), 1u) << xml;
            EXPECT_EQ(layout.trailing_rows[0].index, 3u) << xml;
            ASSERT_EQ(values.size(), 2u) << xml;
            EXPECT_EQ(shown(values[1]), item.values) << xml;
        }
    }
}

TEST(ScanSheet, RejectsWhatIsNotAWorksheet) {
    const ValueContext context;
    // Each input is broken in one way: a c that is never closed, text cut off mid-row, no
    // sheetData, a workbook root, an attribute quote left open, a row never closed, and a v never
    // closed.
    for (const std::string& xml :
         {std::string("<worksheet") + NS +
              "><sheetData><row r=\"1\"><c r=\"A1\"><v>1</v></row>"
              "</sheetData></worksheet>",
          std::string("<worksheet") + NS + "><sheetData><row r=\"1\"><c r=\"A1\"><v>1</v>",
          std::string("<worksheet") + NS + "></worksheet>", std::string("<workbook/>"),
          std::string("<worksheet><sheetData><row r=\"1\" a=\"unclosed></sheetData></worksheet>"),
          std::string("<worksheet") + NS +
              "><sheetData><row r=\"1\"><c r=\"A1\"><v>1</v></c></sheetData></worksheet>",
          std::string("<worksheet") + NS +
              "><sheetData><row r=\"1\"><c r=\"A1\"><v>1</c></row></sheetData></worksheet>"}) {
        // nullptr asks for no values, so the rejection must come from the layout scan alone.
        EXPECT_THROW(scan_sheet(xml, context, nullptr), std::runtime_error) << xml;
    }
}

TEST(SharedStrings, FlattensRichTextWithoutPhonetics) {
    // The runs in the second si are joined into "bold" and its rPh is skipped. The empty si still
    // takes a slot, keeping later indexes in line. Entities and _x0009_ are both decoded.
    const auto strings = read_shared_strings(
        "<sst" + NS +
        " count=\"4\"><si><t>plain</t></si><si><r><rPr><b/></rPr><t>bo</t></r><r><t>ld</t></r>"
        "<rPh sb=\"0\" eb=\"1\"><t>x</t></rPh></si><si/><si><t>&lt;a_x0009_b&gt;</t></si></sst>");
    EXPECT_EQ(strings, (std::vector<std::string>{"plain", "bold", "", "<a\tb>"}));
}

TEST(CellText, EscapesWhatXmlCannotCarry) {
    // <, > and & become entities, while the double quote stays as it is. Control characters become
    // _xHHHH_ escapes; tab and newline are kept, and CR and NUL are not. A literal "_x0041_" gets
    // its underscore escaped as _x005F_ so a reader won't decode it, and the incomplete "_x12_" is
    // left alone. Valid UTF-8 that XML cannot carry becomes its escape. Each malformed byte
    // becomes the UTF-8 replacement character.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"017410", "017410"},
        {"a<b>&c\"", "a&lt;b&gt;&amp;c\""},
        {std::string("a\x01"
                     "b\x1f"
                     "c\td\ne\r\0",
                     11),
         "a_x0001_b_x001F_c\td\ne_x000D__x0000_"},
        {"_x0041_ and _x12_", "_x005F_x0041_ and _x12_"},
        {"\xEF\xBF\xBE", "_xFFFE_"},
        {"bad \xC3( \xFF", "bad \xEF\xBF\xBD( \xEF\xBF\xBD"},
        {"кириллица €", "кириллица €"},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(escape_cell_text(text), expected) << text;
        // What a reader decodes is the text again, unless the text was not UTF-8.
        std::string back;
        // append_unescaped undoes the XML entities and decode_ooxml_escapes undoes the _x escapes.
        // The "bad" cases are skipped because the replaced bytes cannot come back.
        append_unescaped(back, escape_cell_text(text));
        if (text.find("bad") == std::string::npos) {
            EXPECT_EQ(decode_ooxml_escapes(back), text);
        }
    }
}

TEST(NumberFormats, TellDates) {
    // Built-in ids are judged alone when no code is given: 14 is a date, and 0 and 4 are not.
    // Custom codes count as dates when they hold date or time tokens; [h] counts, and [Red] and
    // the quoted "day" do not. When a code is given, it decides over the id, as the last two rows
    // show.
    const std::vector<std::tuple<int, std::string, bool>> cases = {
        {0, "", false},
        {14, "", true},
        {4, "", false},
        {164, "DD.MM.YYYY", true},
        {165, "#,##0.00", false},
        {166, "[h]:mm", true},
        {167, "\"day\" 0", false},
        {168, "[Red]0.00", false},
        {169, "0.00;[Red]-0.00", false},
        {170, "mmm yy", true},
        {171, "General", false},
        {14, "0.00", false},  // a built-in id given a code of the workbook's own
        {4, "dd/mm/yyyy", true},
    };
    for (const auto& [id, code, expected] : cases)
        EXPECT_EQ(is_date_format(id, code), expected) << code;
}

TEST(DateSerial, CountsTheWay1900And1904SystemsDo) {
    EXPECT_EQ(date_serial(1900, 1, 1, false), 1.0);
    // 28 February is 59 and 1 March is 61. The 1900 system keeps serial 60 for a 29 February 1900.
    EXPECT_EQ(date_serial(1900, 2, 28, false), 59.0);
    EXPECT_EQ(date_serial(1900, 3, 1, false), 61.0);
    EXPECT_EQ(date_serial(2026, 1, 11, false), 46033.0);
    // Dates before the system's first day give no serial at all, not zero or a negative number.
    EXPECT_EQ(date_serial(1899, 12, 31, false), std::nullopt);
    EXPECT_EQ(date_serial(1904, 1, 1, true), 0.0);
    // The two systems differ by a fixed 1462 days for the same date.
    EXPECT_EQ(date_serial(2026, 1, 11, true), 46033.0 - 1462);
    EXPECT_EQ(date_serial(1903, 12, 31, true), std::nullopt);
}

}  // namespace
}  // namespace kalvido::xlsx
