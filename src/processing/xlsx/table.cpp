// Table parts edited at the text level: only the two range attributes change.
#include "processing/xlsx/table.h"

#include <charconv>
#include <stdexcept>
#include <vector>

#include "processing/xlsx/sheet.h"
#include "processing/xlsx/xml.h"

namespace kalvido::xlsx {
namespace {

using Kind = XmlToken::Kind;

// "AB12" into column and row; false unless both are within Excel's limits.
bool parse_cell(std::string_view text, uint32_t& column, uint32_t& row) {
    // Takes at most three capital letters, since XFD is the widest column, counting base 26 with A
    // as 1: "AB12" gives 1, then 1*26+2 = 28 for the column, and row 12. A fourth letter stays in
    // the digits and fails the number parse; "$A$1" has no leading letter and is rejected.
    column = 0;
    size_t i = 0;
    while (i < text.size() && i < 3 && text[i] >= 'A' && text[i] <= 'Z') {
        column = column * 26 + static_cast<uint32_t>(text[i] - 'A' + 1);
        ++i;
    }
    const std::string_view digits = text.substr(i);
    // Seven digits is the width of MAX_ROWS (1048576), so longer digit runs are refused before
    // parsing.
    if (column == 0 || column > MAX_COLUMNS || digits.empty() || digits.size() > 7) return false;
    // The parse must consume every digit, so trailing text such as a space rejects the cell.
    const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), row);
    return result.ec == std::errc() && result.ptr == digits.data() + digits.size() && row > 0 &&
           row <= MAX_ROWS;
}

// Where a root-level or child element's ref value lies in the part's text.
struct RefAt {
    size_t begin = 0;
    size_t end = 0;
    bool found = false;
};

RefAt ref_of(std::string_view xml, const XmlToken& token) {
    // The offset comes from where the attribute view lies, so it locates the value in xml only
    // when that view points into xml's own text.
    const auto ref = attribute(token.attrs, "ref");
    if (!ref) return {};
    const auto begin = static_cast<size_t>(ref->data() - xml.data());
    return {begin, begin + ref->size(), true};
}

struct TableText {
    RefAt table;
    RefAt filter;
    uint32_t totals_rows = 0;
};

// Depth counting makes the root element the table and accepts autoFilter only as its direct child;
// deeper autoFilter elements are ignored.
TableText read_table(std::string_view xml) {
    TableText found;
    XmlScanner scanner(xml);
    XmlToken token;
    size_t depth = 0;
    while (scanner.next(token)) {
        const bool start = token.kind == Kind::Start || token.kind == Kind::EmptyElement;
        if (start && depth == 0) {
            if (local_name(token.name) != "table") {
                throw std::runtime_error("часть книги не является таблицей");
            }
            found.table = ref_of(xml, token);
            if (const auto totals = attribute(token.attrs, "totalsRowCount")) {
                // An unparsable totalsRowCount leaves totals_rows at 0.
                std::from_chars(totals->data(), totals->data() + totals->size(), found.totals_rows);
            }
        } else if (start && depth == 1 && local_name(token.name) == "autoFilter") {
            found.filter = ref_of(xml, token);
        }
        if (token.kind == Kind::Start) ++depth;
        if (token.kind == Kind::End) {
            // An end tag with no open element means the text is not well formed.
            if (depth == 0) throw std::runtime_error("повреждённая таблица книги");
            --depth;
        }
    }
    if (!found.table.found) throw std::runtime_error("часть книги не является таблицей");
    return found;
}

}  // namespace

std::optional<CellRange> parse_range(std::string_view text) {
    CellRange range;
    // Without a colon the single cell serves as both corners, so "B3" is a one-cell range.
    const size_t colon = text.find(':');
    const std::string_view first = text.substr(0, colon);
    const std::string_view last = colon == std::string_view::npos ? first : text.substr(colon + 1);
    if (!parse_cell(first, range.first_column, range.first_row) ||
        !parse_cell(last, range.last_column, range.last_row)) {
        return std::nullopt;
    }
    // Reversed corners such as "C5:A1" are refused rather than swapped.
    if (range.first_column > range.last_column || range.first_row > range.last_row) {
        return std::nullopt;
    }
    return range;
}

std::string range_text(const CellRange& range) {
    return column_letters(range.first_column) + std::to_string(range.first_row) + ':' +
           column_letters(range.last_column) + std::to_string(range.last_row);
}

std::optional<CellRange> table_range(std::string_view table_xml) {
    const TableText found = read_table(table_xml);
    return parse_range(table_xml.substr(found.table.begin, found.table.end - found.table.begin));
}

std::optional<std::string> table_grown_to(std::string_view table_xml, uint32_t row,
                                          uint32_t width) {
    const TableText found = read_table(table_xml);
    const auto range =
        parse_range(table_xml.substr(found.table.begin, found.table.end - found.table.begin));
    // Grows only a table with no totals row that ends directly above the new row and starts within
    // the new row's width: ref "A1:C5" with row 6 becomes "A1:C6".
    if (!range || found.totals_rows > 0 || range->last_row + 1 != row ||
        range->first_column > width) {
        return std::nullopt;
    }
    CellRange grown = *range;
    grown.last_row = row;
    std::string out(table_xml.substr(0, found.table.begin));
    out += range_text(grown);
    size_t copied = found.table.end;
    // The filter ref is spliced only when it lies after the table ref in the text. It grows only
    // if it ended on the table's last row, so A1:C5 becomes A1:C6 while A1:C3 stays.
    if (found.filter.found && found.filter.begin > copied) {
        const std::string_view old_filter =
            table_xml.substr(found.filter.begin, found.filter.end - found.filter.begin);
        const auto filter = parse_range(old_filter);
        out.append(table_xml.substr(copied, found.filter.begin - copied));
        if (filter && filter->last_row == range->last_row) {
            CellRange filter_grown = *filter;
            filter_grown.last_row = row;
            out += range_text(filter_grown);
        } else {
            out.append(old_filter);
        }
        copied = found.filter.end;
    }
    // Everything after the last changed ref is copied unchanged.
    out.append(table_xml.substr(copied));
    return out;
}

}  // namespace kalvido::xlsx
