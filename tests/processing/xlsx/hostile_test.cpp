// Damaged and hostile workbooks: each is refused with an error before anything would be
// written, or, where it is a valid workbook after all, appended to with bounded memory.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <stdexcept>
#include <string>

#include "processing/xls/xls_writer.h"
#include "processing/xlsx/append.h"
#include "processing/xlsx/package.h"

namespace kalvido::xlsx {
namespace {

const std::string NS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
const std::string R = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
const std::string PKG = "http://schemas.openxmlformats.org/package/2006/relationships";
const std::string SHEET = "xl/worksheets/sheet1.xml";

using Parts = std::map<std::string, std::string>;

// Builds a worksheet whose rows sit inside sheetData; `before` and `after` land between the
// worksheet tag and sheetData and after sheetData, so a case can put an element such as dimension
// out of its usual place.
std::string sheet_with(const std::string& rows, const std::string& before = "",
                       const std::string& after = "") {
    return "<worksheet xmlns=\"" + NS + "\">" + before + "<sheetData>" + rows + "</sheetData>" +
           after + "</worksheet>";
}

// The workbook every case starts from: sheet A reached through rId1, a stylesheet through rId2
// with one cell format, and a sheet holding 1 in A1. Each case changes or drops one part of a copy
// of it.
Parts plain_parts() {
    return {
        {"[Content_Types].xml",
         "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"/>"},
        {"_rels/.rels", "<Relationships xmlns=\"" + PKG + "\"><Relationship Id=\"rId1\" Type=\"" +
                            R + "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>"},
        {"xl/workbook.xml", "<workbook xmlns=\"" + NS + "\" xmlns:r=\"" + R +
                                "\"><sheets><sheet name=\"A\" sheetId=\"1\" r:id=\"rId1\"/>"
                                "</sheets></workbook>"},
        {"xl/_rels/workbook.xml.rels",
         "<Relationships xmlns=\"" + PKG + "\"><Relationship Id=\"rId1\" Type=\"" + R +
             "/worksheet\" Target=\"worksheets/sheet1.xml\"/><Relationship Id=\"rId2\" Type=\"" +
             R + "/styles\" Target=\"styles.xml\"/></Relationships>"},
        {"xl/styles.xml", "<styleSheet xmlns=\"" + NS +
                              "\"><cellXfs count=\"1\"><xf/></cellXfs>"
                              "</styleSheet>"},
        {SHEET, sheet_with("<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>")},
    };
}

// Writes every part into a fresh package in the map's order, which is sorted by name, and returns
// the saved zip bytes.
std::string zip_of(const Parts& parts) {
    Package package = Package::create();
    for (const auto& [name, text] : parts) package.write(name, text);
    return package.save();
}

// Takes the parts by value so the caller's map stays as it was; an empty text removes the part
// instead of storing an empty one, which is how the missing-part cases are made.
std::string with(Parts parts, const std::string& name, const std::string& text) {
    if (text.empty()) {
        parts.erase(name);
    } else {
        parts[name] = text;
    }
    return zip_of(parts);
}

// Appends one three-cell row; the callback gets the formats the append settled on, so the date and
// money cells name those while the text cell passes -1.
Appended append_receipt(const std::string& bytes) {
    AppendRequest request;
    request.headers = {"Дата", "ФД", "Сумма"};
    request.date_format = "DD.MM.YYYY";
    request.money_format = "#,##0.00";
    request.value_rows = 65536;
    return append_to_workbook(&bytes, request, [](const CellFormats& formats, bool) {
        std::vector<NewCell> cells(3);
        cells[0] = {NewCell::Kind::Number, 46033, "", "", formats.date};
        cells[1] = {NewCell::Kind::Text, 0, "", "017410", -1};
        cells[2] = {NewCell::Kind::Number, 1064.1, "", "", formats.money};
        return cells;
    });
}

// Writes the value's four bytes as they lie in memory, which matches the zip's little-endian
// fields on a little-endian host.
void put_u32(std::string& bytes, size_t at, uint32_t value) {
    std::memcpy(bytes.data() + at, &value, 4);
}

// Rewrites fields of one entry's local and central headers. Offsets are those of the
// local header (14 CRC, 18 compressed size, 22 size, 30 name); the central header keeps
// the same fields 6 bytes later and its name at 46.
void patch_entry(std::string& bytes, const std::string& name, size_t local_offset, uint32_t value) {
    // Steps one byte at a time so every signature is seen, including a central header for the same
    // entry; the name is compared as a prefix, so each name patched here must not begin another
    // entry's name.
    for (size_t at = 0; (at = bytes.find("PK", at)) != std::string::npos; ++at) {
        const bool local = bytes.compare(at, 4, "PK\x03\x04") == 0;
        const bool central = bytes.compare(at, 4, "PK\x01\x02") == 0;
        if (!local && !central) continue;
        const size_t name_at = at + (local ? 30 : 46);
        if (bytes.compare(name_at, name.size(), name) != 0) continue;
        // The central copy of each field sits 2 bytes further on: the size at 22 is written at 24
        // there, the CRC at 14 at 16.
        put_u32(bytes, at + local_offset + (central ? 2 : 0), value);
    }
}

// Replaces every occurrence in the raw bytes, so the local and central names both change; `from`
// and `to` must have the same length, or every offset after the first replacement would shift.
void rename_entry(std::string& bytes, const std::string& from, const std::string& to) {
    for (size_t at = 0; (at = bytes.find(from, at)) != std::string::npos; at += from.size()) {
        bytes.replace(at, from.size(), to);
    }
}

TEST(Hostile, DamagedOrHostileWorkbooksAreRefused) {
    const Parts parts = plain_parts();
    const std::string plain = zip_of(parts);
    // Keyed by a description that each failed expectation prints.
    std::map<std::string, std::string> cases;
    cases["empty file"] = "";
    cases["not a zip"] = "just text";
    // Half the file is left, so the central directory at the end is gone.
    cases["truncated zip"] = plain.substr(0, plain.size() / 2);
    // Only the last 10 bytes are dropped, cutting the end of the central directory record.
    cases["cut central directory"] = plain.substr(0, plain.size() - 10);
    {
        // Damage in a part an append reads; the others are carried over as they are.
        std::string garbled = plain;
        // The first occurrence of the sheet's name is in its local header; 4 bytes past it the 8
        // bytes that follow are inverted, changing what is stored for the sheet.
        const size_t data = garbled.find(SHEET) + SHEET.size() + 4;
        for (size_t i = data; i < data + 8; ++i) garbled[i] = static_cast<char>(~garbled[i]);
        cases["garbled data"] = garbled;
    }
    cases["no workbook part"] = with(parts, "xl/workbook.xml", "");
    cases["no sheet part"] = with(parts, SHEET, "");
    cases["broken sheet XML"] = with(parts, SHEET, "<worksheet><sheetData><row r=\"1\">");
    cases["broken styles XML"] = with(parts, "xl/styles.xml", "<styleSheet><cellXfs>");
    // `<row c>` is not well-formed XML, since every attribute needs a quoted value.
    cases["attribute without a value"] =
        with(parts, SHEET, sheet_with("<row c><c r=\"A1\"><v>1</v></c></row>"));
    // Here b expands to only 40 characters, so the refusal has to come from the document type
    // itself, not from the size of the expansion.
    cases["document type in the sheet"] =
        with(parts, SHEET,
             "<!DOCTYPE worksheet [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]>" +
                 sheet_with("<row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>&b;</t></is></c>"
                            "</row>"));
    // The entity x is declared but never referenced, so nothing but the document type can cause
    // the refusal.
    cases["external entity in the workbook"] =
        with(parts, "xl/workbook.xml",
             "<!DOCTYPE workbook [<!ENTITY x SYSTEM \"http://127.0.0.1:9/x\">]>" +
                 plain_parts()["xl/workbook.xml"]);
    cases["dimension after the sheet data"] = with(
        parts, SHEET,
        sheet_with("<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>", "", "<dimension ref=\"A1\"/>"));
    // Where the stylesheet's relationship may lead: the styles part the package holds is
    // still there in each case, but the new cells would name formats written elsewhere.
    const std::pair<const char*, const char*> styles_targets[] = {
        {"styles above the package root", "../../outside/styles.xml"},
        {"styles under another scheme", "file:///tmp/styles.xml"},
        {"styles at an absolute name the package lacks", "/etc/passwd"},
        {"styles at a relative name the package lacks", "missing/styles.xml"},
    };
    // Each target replaces only rId2's, keeping the worksheet relationship as it is.
    for (const auto& [what, target] : styles_targets) {
        cases[what] =
            with(parts, "xl/_rels/workbook.xml.rels",
                 "<Relationships xmlns=\"" + PKG + "\"><Relationship Id=\"rId1\" Type=\"" + R +
                     "/worksheet\" Target=\"worksheets/sheet1.xml\"/><Relationship "
                     "Id=\"rId2\" Type=\"" +
                     R + "/styles\" Target=\"" + target + "\"/></Relationships>");
    }
    // 0 lies below the first row and 1048577 one past the last row a sheet can hold; 4294967295 is
    // the largest 32-bit value and 99999999999 overflows 32 bits. The cell has no r, so only the
    // row's number is at stake.
    for (const char* row : {"0", "1048577", "4294967295", "99999999999"}) {
        cases[std::string("row number ") + row] = with(
            parts, SHEET, sheet_with(std::string("<row r=\"") + row + "\"><c><v>1</v></c></row>"));
    }
    // XFE is one column past XFD, AAAA has four letters, and A1048577 names a row past the last.
    for (const char* cell : {"XFE1", "AAAA1", "A1048577"}) {
        cases[std::string("cell ") + cell] =
            with(parts, SHEET,
                 sheet_with(std::string("<row r=\"1\"><c r=\"") + cell + "\"><v>1</v></c></row>"));
    }
    {
        // A second entry whose name is as long as SHEET's is saved, then renamed in the bytes,
        // giving two entries named SHEET.
        Parts two = parts;
        two["xl/worksheets/sheetX.xml"] = sheet_with("");
        std::string duplicated = zip_of(two);
        rename_entry(duplicated, "xl/worksheets/sheetX.xml", SHEET);
        cases["one name twice"] = duplicated;
    }
    {
        std::string lying = plain;
        // Offset 22 is the size the entry claims to inflate to.
        patch_entry(lying, SHEET, 22, 0xFFFFFFF0u);
        cases["sheet claims 4 GB"] = lying;
        lying = plain;
        // Offset 18 is the compressed size, here pointing far past the end of the file.
        patch_entry(lying, SHEET, 18, 0x7FFFFFF0u);
        cases["compressed size past the file"] = lying;
        lying = plain;
        // The sheet's text is longer than 20 bytes, so inflating yields more than the headers
        // claim.
        patch_entry(lying, SHEET, 22, 20);
        cases["sheet claims fewer bytes than it has"] = lying;
    }
    // Every case must fail with runtime_error; the key names the case that did not.
    for (const auto& [what, bytes] : cases) {
        EXPECT_THROW(append_receipt(bytes), std::runtime_error) << what;
    }
}

// A part that inflates past the limit is refused before its text is allocated, whether it
// says so or claims to be small.
TEST(Hostile, DeflateBombsAreRefused) {
    Parts parts = plain_parts();
    std::string sheet = sheet_with("<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>");
    // Twelve characters from the end is where "</worksheet>" begins, so the spaces fall after
    // sheetData and the XML stays well-formed; only its size is too large.
    sheet.insert(sheet.size() - 12, std::string(MAX_PART_BYTES + 1, ' '));
    parts[SHEET] = std::move(sheet);
    std::string bomb = zip_of(parts);
    // Frees the large text before the append runs.
    parts.clear();
    // The zip stays under 2 MiB (2u << 20), so only the inflated size can trip the limit.
    EXPECT_LT(bomb.size(), 2u << 20);
    EXPECT_THROW(append_receipt(bomb), std::runtime_error) << "honest size";
    // With a claimed size of 4000 the headers pass any size check, so the limit must hold while
    // inflating.
    patch_entry(bomb, SHEET, 22, 4000);
    EXPECT_THROW(append_receipt(bomb), std::runtime_error) << "claims 4000 bytes";
}

// Valid if unusual workbooks: the row goes below the last used one, and the values kept
// for the XLS stay within its 256 columns whatever columns the sheet uses.
TEST(Hostile, UnusualButValidWorkbooksTakeTheRow) {
    const Parts parts = plain_parts();
    std::string wide_rows;
    // 2000 rows, each with cells in A, XFB and XFD; the row expected next is 2001.
    for (int r = 1; r <= 2000; ++r) {
        const std::string n = std::to_string(r);
        wide_rows += "<row r=\"" + n + "\"><c r=\"A" + n + "\"><v>1</v></c><c r=\"XFB" + n +
                     "\"><v>2</v></c><c r=\"XFD" + n + "\"><v>3</v></c></row>";
    }
    // 100000 levels of nested r elements inside one inline string in row 2, so the row expected
    // next is 3.
    std::string nested = "<row r=\"2\"><c r=\"A2\" t=\"inlineStr\"><is>";
    for (int i = 0; i < 100000; ++i) nested += "<r>";
    for (int i = 0; i < 100000; ++i) nested += "</r>";
    nested += "</is></c></row>";
    // The extLst nesting follows cellXfs, leaving the single cell format readable.
    std::string deep_styles =
        "<styleSheet xmlns=\"" + NS + "\"><cellXfs count=\"1\"><xf/></cellXfs>";
    for (int i = 0; i < 100000; ++i) deep_styles += "<extLst>";
    for (int i = 0; i < 100000; ++i) deep_styles += "</extLst>";
    deep_styles += "</styleSheet>";
    // Expected rows follow the highest row number, not the last one read: rows 5 then 3 give 6,
    // row 3 twice gives 4; an activeTab past the only sheet still leaves sheet A with row 1,
    // giving 2.
    const struct {
        const char* what;
        std::string bytes;
        uint32_t row;
    } cases[] = {
        {"rows out of order",
         with(parts, SHEET,
              sheet_with("<row r=\"5\"><c><v>1</v></c></row>"
                         "<row r=\"3\"><c><v>1</v></c></row>")),
         6},
        {"a row twice",
         with(parts, SHEET,
              sheet_with("<row r=\"3\"><c><v>1</v></c></row>"
                         "<row r=\"3\"><c><v>1</v></c></row>")),
         4},
        {"active tab past the last sheet",
         with(parts, "xl/workbook.xml",
              "<workbook xmlns=\"" + NS + "\" xmlns:r=\"" + R +
                  "\"><bookViews><workbookView activeTab=\"9\"/></bookViews><sheets><sheet "
                  "name=\"A\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>"),
         2},
        {"cells in XFB to XFD", with(parts, SHEET, sheet_with(wide_rows)), 2001},
        {"deeply nested rich text", with(parts, SHEET, sheet_with(nested)), 3},
        {"deeply nested styles", with(parts, "xl/styles.xml", deep_styles), 2},
        {"text that is not UTF-8",
         with(parts, SHEET,
              sheet_with("<row r=\"1\"><c t=\"inlineStr\"><is><t>\xC3\x28\xFF</t></is></c></row>")),
         2},
    };
    // For each case the row must match, each kept row must fit within the XLS column limit even
    // with cells at XFD, and the values must build into an XLS workbook.
    for (const auto& item : cases) {
        const Appended appended = append_receipt(item.bytes);
        EXPECT_EQ(appended.row, item.row) << item.what;
        for (const auto& row : appended.values) {
            EXPECT_LE(row.size(), static_cast<size_t>(xls::MAX_COLUMNS)) << item.what;
        }
        // The three column formats mirror the request's date and money formats, with a text column
        // between them.
        EXPECT_NO_THROW(xls::build_workbook("Чеки", {"Дата", "ФД", "Сумма"}, appended.values,
                                            {{"DD.MM.YYYY"}, {"", true}, {"#,##0.00"}}))
            << item.what;
    }
}

}  // namespace
}  // namespace kalvido::xlsx
