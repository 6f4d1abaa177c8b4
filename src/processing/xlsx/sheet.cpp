// Worksheet scanning and row appending at the text level.
#include "processing/xlsx/sheet.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "processing/xlsx/xml.h"

namespace kalvido::xlsx {
namespace {

using Kind = XmlToken::Kind;

// Days from 1970-01-01 to a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    // The year is moved to start in March, so the leap day falls last and the day of the year
    // needs no leap test; eras of 400 years (146097 days) repeat exactly, and 719468 is the offset
    // that makes the existing comment's start day 0.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Months from March count 0 to 11, and (153 * month + 2) / 5 gives the days before each of
    // them: March 0, April 31, May 61.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Any text that is not wholly digits, or overflows 32 bits, gives 0, as does empty text; callers
// that must tell "0" from failure compare the text themselves.
uint32_t parse_unsigned(std::string_view text) {
    uint32_t value = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (result.ec != std::errc() || result.ptr != text.data() + text.size()) return 0;
    return value;
}

[[noreturn]] void past_limits() {
    throw std::runtime_error("ссылка за пределами листа книги");
}

// The column of a reference such as "AB12"; 0 when it has no letters. Throws past XFD.
uint32_t column_of(std::string_view reference) {
    uint32_t column = 0;
    // Letters of either case are read in bijective base 26: "AB12" reads A as 1, then B as 1 * 26
    // + 2 = 28, and stops at "1"; the limit is checked after each letter, so a long run of letters
    // throws before it could overflow.
    for (const char c : reference) {
        if (c >= 'A' && c <= 'Z') {
            column = column * 26 + static_cast<uint32_t>(c - 'A' + 1);
        } else if (c >= 'a' && c <= 'z') {
            column = column * 26 + static_cast<uint32_t>(c - 'a' + 1);
        } else {
            break;
        }
        if (column > MAX_COLUMNS) past_limits();
    }
    return column;
}

// The row of a reference such as "AB12"; 0 when it has none. Throws past the last row.
uint32_t row_of(std::string_view reference) {
    // Every leading non-digit is skipped, so "AB12" and "$AB$12" both give 12.
    size_t digits = 0;
    while (digits < reference.size() && !(reference[digits] >= '0' && reference[digits] <= '9'))
        ++digits;
    const std::string_view number = reference.substr(digits);
    // More than seven digits is past any row and is refused before parsing, so no overflow reaches
    // parse_unsigned; digits followed by anything else parse to 0.
    if (number.size() > 7) past_limits();
    const uint32_t row = parse_unsigned(number);
    if (row > MAX_ROWS) past_limits();
    return row;
}

// Leading and trailing spaces, tabs and newlines are trimmed and a leading '+' dropped, as
// from_chars accepts neither; what is left must be a number in full.
std::optional<double> parse_double(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\n' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\t'))
        text.remove_suffix(1);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    double value = 0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (result.ec != std::errc() || result.ptr != text.data() + text.size() || text.empty()) {
        return std::nullopt;
    }
    return value;
}

// An ISO 8601 date or date-time of a t="d" cell as a 1900-system serial.
std::optional<double> iso_date_serial(std::string_view text) {
    int year = 0;
    unsigned month = 0, day = 0;
    // Only the fixed YYYY-MM-DD layout in the first ten characters is read; anything after it
    // other than a time is ignored.
    if (text.size() < 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
    const auto number = [&](size_t at, size_t length, auto& out) {
        const auto result = std::from_chars(text.data() + at, text.data() + at + length, out);
        return result.ec == std::errc() && result.ptr == text.data() + at + length;
    };
    if (!number(0, 4, year) || !number(5, 2, month) || !number(8, 2, day)) return std::nullopt;
    if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
    // Dates before the 1900 system's first day give nullopt, and the cell then keeps its text.
    const auto date = date_serial(year, month, day, false);
    if (!date) return std::nullopt;
    double serial = *date;
    // A time counts only when all three fields read as digits; seconds are whole, so T12:00:00
    // adds 43200 / 86400 = 0.5, and a time that does not read leaves the date alone.
    if (text.size() >= 19 && text[10] == 'T' && text[13] == ':' && text[16] == ':') {
        unsigned hours = 0, minutes = 0, seconds = 0;
        if (number(11, 2, hours) && number(14, 2, minutes) && number(17, 2, seconds)) {
            serial += (hours * 3600.0 + minutes * 60.0 + seconds) / 86400.0;
        }
    }
    return serial;
}

// Walks a worksheet's XML once, recording in a SheetLayout the offsets an append needs and, when
// `values` is given, the cell values; its flags track whether the scan is inside sheetData, a row,
// a cell or an inline string.
class SheetScanner {
public:
    SheetScanner(std::string_view xml, const ValueContext& context, std::vector<xls::Row>* values)
        : xml_(xml), context_(context), values_(values) {}

    // Rows directly under sheetData are tried by plain_row() first; when it reads one the scanner
    // jumps past the row's end tag, and when it gives NONE the row's start tag goes through
    // on_start like any other.
    SheetLayout run() {
        XmlScanner scanner(xml_);
        XmlToken token;
        while (scanner.next(token)) {
            switch (token.kind) {
                case Kind::Start:
                    if (in_sheet_data_ && stack_.size() == 2 && token.name == "row") {
                        const size_t after = plain_row(token);
                        if (after != SheetLayout::NONE) {
                            scanner.seek(after);
                            break;
                        }
                    }
                    on_start(token, false);
                    break;
                case Kind::EmptyElement:
                    on_start(token, true);
                    break;
                case Kind::End:
                    on_end(token);
                    break;
                case Kind::Text:
                    on_text(token, true);
                    break;
                case Kind::CData:
                    on_text(token, false);
                    break;
                case Kind::Other:
                    break;
            }
        }
        // A scan that ends inside an element means the text is cut short.
        if (!stack_.empty()) throw std::runtime_error("лист книги обрывается");
        if (layout_.sheet_data_begin == SheetLayout::NONE) {
            throw std::runtime_error("в листе книги нет данных листа (sheetData)");
        }
        return std::move(layout_);
    }

private:
    enum class Collect { None, Value, InlineText };

    // A cell of the shapes almost every sheet is made of: <c .../>, <c ...><v>x</v></c>
    // and <c ...><is><t ...>x</t></is></c>.
    struct PlainCell {
        // Offsets of the cell's "<c" and of the position one past its start tag's '>'.
        size_t begin;
        size_t end;
        // The attributes between the name and the closing '>' or "/>", as the tokenizer gives
        // them.
        std::string_view attrs;
        bool empty;
        bool has_text;
        std::string_view text;  // entities still encoded
    };

    // Constant length, so the comparison compiles to a few loads rather than a call.
    template <size_t N>
    bool at(size_t offset, const char (&text)[N]) const {
        // The length is checked first, so no read goes past the text's end.
        return offset + (N - 1) <= xml_.size() &&
               std::memcmp(xml_.data() + offset, text, N - 1) == 0;
    }

    // The '>' that ends a tag whose attributes start at `from`, quoted values skipped.
    size_t tag_close(size_t from) const {
        const char* p = xml_.data();
        const size_t n = xml_.size();
        size_t i = from;
        while (i < n) {
            const char c = p[i];
            if (c == '>') return i;
            // A quote starts a value that runs to the same quote, so a '>' inside it is skipped;
            // an unclosed value gives NONE.
            if (c == '"' || c == '\'') {
                ++i;
                while (i < n && p[i] != c) ++i;
                if (i >= n) return SheetLayout::NONE;
            }
            ++i;
        }
        return SheetLayout::NONE;
    }

    // Ends an element name, so "<c" followed by one of these is a cell and "<col" is not.
    static bool ends_name(char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '>' || c == '/';
    }

    // Reads a row made only of plain cells straight from the text, as the tokenizer would
    // have, and gives the offset after its end tag; anything else (prefixes, formulas,
    // rich text, whitespace, comments, damage) gives NONE and is left to the tokenizer.
    // Most of a sheet's scan is spent on such rows.
    size_t plain_row(const XmlToken& row) {
        const char* p = xml_.data();
        const size_t n = xml_.size();
        constexpr size_t NONE = SheetLayout::NONE;
        // Cells are gathered first and fed to the row state only once the whole row has matched,
        // so a row given up halfway leaves nothing behind for the tokenizer to repeat.
        plain_cells_.clear();
        size_t i = row.end;
        while (true) {
            // Every item must begin right where the last one ended: a space, a line break or text
            // between them gives the row up.
            if (i + 2 >= n || p[i] != '<') return NONE;
            if (at(i, "</row>")) {
                i += 6;
                break;
            }
            // Only an unprefixed "c" is read here; a prefixed or other element gives the row up.
            if (p[i + 1] != 'c' || !ends_name(p[i + 2])) return NONE;
            const size_t close = tag_close(i + 2);
            if (close == NONE) return NONE;
            PlainCell cell{i, close + 1, {}, false, false, {}};
            size_t attrs_end = close;
            // A '/' just before '>' makes the cell self-closing, and its attributes end before
            // that '/'.
            cell.empty = p[close - 1] == '/';
            if (cell.empty) --attrs_end;
            cell.attrs = std::string_view(p + i + 2, attrs_end - (i + 2));
            i = close + 1;
            if (!cell.empty) {
                size_t text_begin = NONE;
                if (at(i, "<v>")) {
                    text_begin = i + 3;
                } else if (at(i, "<is><t") && i + 6 < n && ends_name(p[i + 6]) && p[i + 6] != '/') {
                    const size_t t_close = tag_close(i + 6);
                    if (t_close == NONE || p[t_close - 1] == '/') return NONE;
                    text_begin = t_close + 1;
                }
                if (text_begin != NONE) {
                    // The text runs to the next '<'; entities may be in it, but a child element,
                    // comment or CDATA there fails the end-tag test that follows.
                    const void* lt =
                        text_begin < n ? std::memchr(p + text_begin, '<', n - text_begin) : nullptr;
                    if (!lt) return NONE;
                    const size_t text_end = static_cast<size_t>(static_cast<const char*>(lt) - p);
                    const bool value = at(i, "<v>");
                    if (value ? !at(text_end, "</v>") : !at(text_end, "</t></is>")) return NONE;
                    cell.has_text = true;
                    cell.text = std::string_view(p + text_begin, text_end - text_begin);
                    // Skips "</v>" (4 characters) or "</t></is>" (9).
                    i = text_end + (value ? 4 : 9);
                }
                // A cell with no <v> or inline text must close at once, as must one after its
                // text; "<c r="A1"></c>" is read as a cell without a value.
                if (!at(i, "</c>")) return NONE;
                i += 4;
            }
            plain_cells_.push_back(cell);
        }
        start_row(row, false);
        // Tokens are built as the tokenizer would give them, so start_cell sees the same name,
        // offsets and attributes either way.
        XmlToken tag;
        tag.name = "c";
        for (const PlainCell& cell : plain_cells_) {
            tag.kind = cell.empty ? Kind::EmptyElement : Kind::Start;
            tag.begin = cell.begin;
            tag.end = cell.end;
            tag.attrs = cell.attrs;
            start_cell(tag);
            // Text is gathered only when values are wanted, into the text_ that start_cell has
            // just cleared.
            if (cell.has_text && values_) append_xml_text(text_, cell.text);
            end_cell();
        }
        end_row();
        // The offset just past "</row>", where the tokenizer resumes.
        return i;
    }

    // `depth` is the number of elements open before this one; names are compared without their
    // prefix.
    void on_start(const XmlToken& token, bool empty) {
        const std::string_view name = local_name(token.name);
        const size_t depth = stack_.size();
        if (depth == 0) {
            if (name != "worksheet") throw std::runtime_error("часть книги не является листом");
            // Where a dimension is put when the sheet has neither a dimension nor a sheetPr.
            layout_.root_open_end = token.end;
        } else if (depth == 1) {
            if (layout_.sheet_data_begin != SheetLayout::NONE &&
                (name == "sheetData" || name == "dimension" || name == "sheetPr")) {
                // The format puts these once each, in this order; a splice of a sheet that
                // does otherwise could copy text twice.
                throw std::runtime_error("части листа книги не в том порядке");
            }
            if (name == "sheetData") {
                // New rows and a new dimension are written with the prefix sheetData was written
                // with.
                layout_.prefix = std::string(prefix_of(token.name));
                layout_.sheet_data_begin = token.begin;
                layout_.sheet_data_open_end = token.end;
                // "<sheetData/>" holds no rows, so row tracking stays off for it.
                in_sheet_data_ = !empty;
            } else if (name == "dimension") {
                layout_.dimension_begin = token.begin;
                // A self-closing dimension ends here; one with an end tag ends in on_end.
                if (empty) layout_.dimension_end = token.end;
            } else if (name == "sheetPr" && empty) {
                // Only a self-closing sheetPr ends here; one with children ends at its end tag.
                layout_.sheet_pr_end = token.end;
            }
        } else if (in_sheet_data_ && depth == 2 && name == "row") {
            start_row(token, empty);
        } else if (in_row_ && depth == 3 && name == "c") {
            start_cell(token);
            if (empty) end_cell();
        } else if (in_cell_ && depth == 4) {
            // Within a cell, <v> text is collected, and <is> turns on inline-string reading for
            // its <t> and its <r><t>.
            if (name == "v" && !empty) collect_ = Collect::Value;
            in_inline_ = name == "is" && !empty;
        } else if (in_inline_ && depth == 5 && name == "t" && !empty) {
            collect_ = Collect::InlineText;
        } else if (in_inline_ && depth == 6 && name == "t" && !empty && stack_.back() == "r") {
            collect_ = Collect::InlineText;
        }
        // Only elements whose end tag is still to come go on the stack, which holds views into
        // xml_.
        if (!empty) stack_.push_back(name);
    }

    void on_end(const XmlToken& token) {
        const std::string_view name = local_name(token.name);
        // Every end tag must match the innermost open element by local name; its offset goes into
        // the message.
        if (stack_.empty() || stack_.back() != name) {
            throw std::runtime_error("повреждённый XML листа (позиция " +
                                     std::to_string(token.begin) + ")");
        }
        stack_.pop_back();
        const size_t depth = stack_.size();
        // Collection stops at every end tag, so text after </t> or </v> within the same cell is
        // not taken.
        collect_ = Collect::None;
        if (depth == 1) {
            if (name == "sheetData") {
                // The start of "</sheetData>", where a row goes when it follows every existing
                // one.
                layout_.sheet_data_close = token.begin;
                in_sheet_data_ = false;
            } else if (name == "dimension") {
                layout_.dimension_end = token.end;
            } else if (name == "sheetPr") {
                layout_.sheet_pr_end = token.end;
            }
        } else if (depth == 2 && in_row_) {
            end_row();
        } else if (depth == 3 && in_cell_) {
            end_cell();
        } else if (depth == 4) {
            // Leaving <v> or <is> ends inline-string reading.
            in_inline_ = false;
        }
    }

    void on_text(const XmlToken& token, bool encoded) {
        // Text outside <v> and the inline <t> elements is skipped; pieces of one value, or the <t>
        // of several runs, are joined in text_.
        if (collect_ == Collect::None) return;
        if (encoded) {
            append_xml_text(text_, token.text);
        } else {
            append_normalized(text_, token.text);
        }
    }

    void start_row(const XmlToken& token, bool empty) {
        const auto r = attribute(token.attrs, "r");
        // A row number is checked for length and limit before use; a row without "r" follows the
        // one before, the first being 1, and an "r" that is not a number parses to 0 and is
        // refused below.
        if (r && (r->size() > 7 || parse_unsigned(*r) > MAX_ROWS)) past_limits();
        row_ = r ? parse_unsigned(*r) : row_ + 1;
        if (row_ == 0) throw std::runtime_error("неверный номер строки в листе книги");
        if (row_ > MAX_ROWS) past_limits();
        // The row's attributes and start-tag offsets are kept for finish_row(), which may note the
        // row as cell-less.
        row_attrs_ = token.attrs;
        column_ = 0;
        row_has_cells_ = false;
        row_begin_ = token.begin;
        row_open_end_ = token.end;
        if (empty) {
            finish_row(true);
        } else {
            in_row_ = true;
        }
    }

    void end_row() {
        in_row_ = false;
        finish_row(false);
    }

    // trailing_rows holds the cell-less rows after the last row with cells, in document order:
    // rows 5 (cells), 6 and 7 (none) give [6, 7], and a row 8 with cells empties it again; a
    // cell-less row that is hidden or too short to see raises last_invisible_row, so a new row
    // goes after it.
    void finish_row(bool empty_element) {
        if (row_has_cells_) {
            layout_.trailing_rows.clear();
        } else {
            layout_.trailing_rows.push_back({row_, row_begin_, row_open_end_, empty_element});
            if (row_ > layout_.last_invisible_row && is_invisible(row_attrs_)) {
                layout_.last_invisible_row = row_;
            }
        }
    }

    // A row whose "ht" is below MIN_VISIBLE_ROW_POINTS counts as invisible too; an "ht" that is
    // not a number does not.
    static bool is_invisible(std::string_view attrs) {
        const auto hidden = attribute(attrs, "hidden");
        if (hidden && (*hidden == "1" || *hidden == "true")) return true;
        const auto height = attribute(attrs, "ht");
        if (!height) return false;
        const auto points = parse_double(*height);
        return points && *points < MIN_VISIBLE_ROW_POINTS;
    }

    void start_cell(const XmlToken& token) {
        uint32_t column = 0;
        // A cell without "t" is a number and one without "s" has style 0.
        type_ = "n";
        style_ = 0;
        const bool well_formed =
            for_each_attribute(token.attrs, [&](std::string_view name, std::string_view value) {
                // Attributes named anything but exactly r, t or s are skipped.
                if (name.size() != 1) return;
                if (name[0] == 'r') {
                    column = column_of(value);
                    row_of(value);  // a row past the sheet's last is damage
                } else if (name[0] == 't') {
                    type_ = value;
                } else if (name[0] == 's') {
                    style_ = parse_unsigned(value);
                }
            });
        if (!well_formed) {
            throw std::runtime_error("повреждённый XML листа (позиция " +
                                     std::to_string(token.begin) + ")");
        }
        // A cell without "r", or whose "r" has no letters, takes the column after the one before;
        // the first cell of a row is column 1, since start_row sets column_ to 0.
        column_ = column ? column : column_ + 1;
        if (column_ > MAX_COLUMNS) past_limits();
        text_.clear();
        in_cell_ = true;
        row_has_cells_ = true;
        // The bounds count only rows and columns that hold cells; cell-less rows never widen them.
        if (layout_.first_row == 0 || row_ < layout_.first_row) layout_.first_row = row_;
        if (row_ > layout_.last_row) layout_.last_row = row_;
        if (layout_.first_column == 0 || column_ < layout_.first_column) {
            layout_.first_column = column_;
        }
        if (column_ > layout_.last_column) layout_.last_column = column_;
    }

    void end_cell() {
        in_cell_ = false;
        in_inline_ = false;
        // Values are stored only for rows up to context_.value_rows and columns within
        // xls::MAX_COLUMNS; empty values are not stored, so a row grows only as far as its last
        // value.
        if (!values_ || row_ > context_.value_rows || column_ > xls::MAX_COLUMNS) return;
        xls::Value value = cell_value();
        if (std::holds_alternative<xls::Empty>(value)) return;
        auto& rows = *values_;
        // Rows and columns are one-based in the sheet and zero-based here: row 3, column 2 lands
        // in rows[2][1].
        if (rows.size() < row_) rows.resize(row_);
        auto& row = rows[row_ - 1];
        if (row.size() < column_) {
            if (row.capacity() < 3) row.reserve(3);
            row.resize(column_);
        }
        row[column_ - 1] = std::move(value);
    }

    xls::Value cell_value() {
        // An inline string is decoded even when its text is empty, before the empty test below.
        if (type_ == "inlineStr") return decode_ooxml_escapes(text_);
        if (text_.empty()) return xls::Empty{};
        if (type_ == "s") {
            const uint32_t index = parse_unsigned(text_);
            const auto* strings = context_.shared_strings;
            // parse_unsigned gives 0 both for "0" and for failure, so index 0 is taken only for
            // the text "0"; an index past the table gives Empty.
            if (strings && index < strings->size() && (index > 0 || text_ == "0")) {
                return (*strings)[index];
            }
            return xls::Empty{};
        }
        if (type_ == "str") return decode_ooxml_escapes(text_);
        // Booleans are true only for "1" and "true"; error cells keep their text as written.
        if (type_ == "b") return text_ == "1" || text_ == "true";
        if (type_ == "e") return text_;
        if (type_ == "d") {
            // A date that does not parse stays as its text rather than being lost.
            if (const auto serial = iso_date_serial(text_)) return *serial;
            return text_;
        }
        const auto number = parse_double(text_);
        // A number cell whose text is not a number is kept as text.
        if (!number) return text_;
        double result = *number;
        const auto* dates = context_.date_styles;
        // In the 1904 system only cells styled as dates are moved onto the 1900 scale, so serial 0
        // there becomes 1462; plain numbers are left alone.
        if (context_.date1904 && dates && style_ < dates->size() && (*dates)[style_]) {
            result += 1462;  // 1904-01-01 is serial 1462 of the 1900 system
        }
        return result;
    }

    // Every view held here, including the stack, the row attributes and the cell type, points into
    // xml_, which must outlive the scan.
    std::string_view xml_;
    const ValueContext& context_;
    std::vector<xls::Row>* values_;
    SheetLayout layout_;
    std::vector<std::string_view> stack_;
    bool in_sheet_data_ = false;
    bool in_row_ = false;
    bool in_cell_ = false;
    bool in_inline_ = false;
    Collect collect_ = Collect::None;
    uint32_t row_ = 0;
    uint32_t column_ = 0;
    bool row_has_cells_ = false;
    size_t row_begin_ = 0;
    size_t row_open_end_ = 0;
    std::string_view row_attrs_;
    std::string_view type_;
    uint32_t style_ = 0;
    std::string text_;
    // Kept between rows so its storage is reused.
    std::vector<PlainCell> plain_cells_;
};

// (28, 12) gives "AB12".
std::string cell_reference(uint32_t column, uint32_t row) {
    return column_letters(column) + std::to_string(row);
}

// One writer per element of a new row; p is the namespace prefix of the sheet's elements.
void write_cell_start(std::string& out, const std::string& p, uint32_t column, uint32_t row,
                      int style) {
    // A negative style writes no "s"; the tag is left open for the writer of the cell's value.
    out += '<' + p + "c r=\"" + cell_reference(column, row) + '"';
    if (style >= 0) out += " s=\"" + std::to_string(style) + '"';
}

void write_number_cell(std::string& out, const std::string& p, const NewCell& cell) {
    out += "><" + p + "v>";
    // Text given for the number is written as it stands, otherwise the value in shortest form.
    out += cell.number_text.empty() ? number_text(cell.number) : cell.number_text;
    out += "</" + p + "v></" + p + "c>";
}

// Text as an inline string, so that no shared string table has to change.
void write_inline_string(std::string& out, const std::string& p, std::string_view text) {
    // Text that starts or ends with a blank gets xml:space="preserve", so XML readers keep the
    // blanks at its edges.
    const bool keep_blanks =
        !text.empty() && (std::isspace(static_cast<unsigned char>(text.front())) ||
                          std::isspace(static_cast<unsigned char>(text.back())));
    out += " t=\"inlineStr\"><" + p + "is><" + p + 't';
    if (keep_blanks) out += " xml:space=\"preserve\"";
    out += '>' + escape_cell_text(text) + "</" + p + "t></" + p + "is></" + p + "c>";
}

void write_cells(std::string& out, const std::string& p, uint32_t row,
                 const std::vector<NewCell>& cells) {
    // Cells take columns by position from A; a blank cell with no style writes nothing but still
    // uses its column, so Number, unstyled Blank, Text fill A and C.
    uint32_t column = 0;
    for (const auto& cell : cells) {
        ++column;
        if (cell.kind == NewCell::Kind::Blank && cell.style < 0) continue;
        write_cell_start(out, p, column, row, cell.style);
        switch (cell.kind) {
            case NewCell::Kind::Blank:
                out += "/>";
                break;
            case NewCell::Kind::Number:
                write_number_cell(out, p, cell);
                break;
            case NewCell::Kind::Text:
                write_inline_string(out, p, cell.text);
                break;
        }
    }
}

std::string dimension_xml(const SheetLayout& layout, uint32_t row, uint32_t width) {
    const std::string& p = layout.prefix;
    // The dimension covers every cell, whatever an earlier writer left in it; the new row
    // starts in column A.
    const uint32_t first_row = layout.first_row ? std::min(layout.first_row, row) : row;
    const uint32_t last_row = std::max(layout.last_row, row);
    const uint32_t last_column = std::max(layout.last_column, width);
    // A single cell writes "A5" alone; otherwise a range, such as "A2:E11" for cells in rows 2 to
    // 10 up to column E and a new row 11 of width 3.
    std::string out = '<' + p + "dimension ref=\"" + cell_reference(1, first_row);
    if (first_row != last_row || last_column != 1) {
        out += ':' + cell_reference(last_column, last_row);
    }
    return out + "\"/>";
}

// A row start tag without its "spans" hint, which would no longer cover the new cells.
std::string row_start_without_spans(std::string_view start_tag) {
    // Removes " spans=" with its leading space and quoted value, so <row r="3" spans="1:4"> gives
    // <row r="3">; a tag whose value runs unclosed to its end is kept as it is.
    const size_t at = start_tag.find(" spans=");
    if (at == std::string_view::npos || at + 8 > start_tag.size()) return std::string(start_tag);
    const char quote = start_tag[at + 7];
    const size_t close = start_tag.find(quote, at + 8);
    if (close == std::string_view::npos) return std::string(start_tag);
    return std::string(start_tag.substr(0, at)) + std::string(start_tag.substr(close + 1));
}

// Text that replaces xml[begin, end).
struct Edit {
    size_t begin;
    size_t end;
    std::string text;
};

// Applies edits given in document order, in place and from the last, so that the text
// before each edit is never moved; edits that overlap or go backwards are refused.
void splice(std::string& xml, const std::vector<Edit>& edits) {
    // All edits are checked before any is applied, so a refused list leaves xml untouched.
    size_t copied = 0;
    for (const auto& edit : edits) {
        if (edit.begin < copied || edit.end < edit.begin || edit.end > xml.size()) {
            throw std::runtime_error("части листа книги не в том порядке");
        }
        copied = edit.end;
    }
    // Applying the last first keeps earlier offsets valid: with a dimension edit at [40, 60) and a
    // row inserted at 900, the row goes in first and the dimension's offsets still hold.
    for (auto edit = edits.rbegin(); edit != edits.rend(); ++edit) {
        xml.replace(edit->begin, edit->end - edit->begin, edit->text);
    }
}

Edit dimension_edit(const SheetLayout& layout, uint32_t row, uint32_t width) {
    std::string text = dimension_xml(layout, row, width);
    // A dimension with a known end is replaced whole; otherwise a new one goes right after
    // sheetPr's end or, without a sheetPr, after the root's start tag.
    if (layout.dimension_begin != SheetLayout::NONE && layout.dimension_end != SheetLayout::NONE) {
        return {layout.dimension_begin, layout.dimension_end, std::move(text)};
    }
    const size_t at =
        layout.sheet_pr_end != SheetLayout::NONE ? layout.sheet_pr_end : layout.root_open_end;
    return {at, at, std::move(text)};
}

// The new row: into a cell-less row of the same number, before the first cell-less row
// past it, or at the end of the sheet data.
Edit row_edit(std::string_view xml, const SheetLayout& layout, uint32_t row,
              const std::vector<NewCell>& cells) {
    const std::string& p = layout.prefix;
    // A cell-less row with the new number gets the cells just after its start tag, which loses its
    // spans; its own end tag stays where it was, and a self-closing one is opened and closed
    // around them.
    for (const auto& bare : layout.trailing_rows) {
        if (bare.index != row) continue;
        std::string text =
            row_start_without_spans(xml.substr(bare.begin, bare.open_end - bare.begin));
        if (bare.empty_element) text.erase(text.rfind('/'), 1);  // "<row .../>" gets a body
        write_cells(text, p, row, cells);
        if (bare.empty_element) text += "</" + p + "row>";
        return {bare.begin, bare.open_end, std::move(text)};
    }
    std::string text = row_xml(p, row, cells);
    // Otherwise the row goes before the first trailing cell-less row with a greater number,
    // keeping rows in order.
    for (const auto& bare : layout.trailing_rows) {
        if (bare.index > row) return {bare.begin, bare.begin, std::move(text)};
    }
    if (layout.sheet_data_close != SheetLayout::NONE) {
        return {layout.sheet_data_close, layout.sheet_data_close, std::move(text)};
    }
    // "<sheetData/>" opens and closes around the new row.
    const std::string_view tag =
        xml.substr(layout.sheet_data_begin, layout.sheet_data_open_end - layout.sheet_data_begin);
    // The '/' that makes sheetData self-closing is removed, and an end tag is written after the
    // row.
    const size_t slash = tag.rfind('/');
    std::string open = std::string(tag.substr(0, slash)) + std::string(tag.substr(slash + 1));
    return {layout.sheet_data_begin, layout.sheet_data_open_end,
            open + text + "</" + p + "sheetData>"};
}

}  // namespace

SheetLayout scan_sheet(std::string_view xml, const ValueContext& context,
                       std::vector<xls::Row>* values) {
    // With null `values` only the layout is gathered; each call scans the text anew.
    return SheetScanner(xml, context, values).run();
}

std::optional<double> date_serial(int year, unsigned month, unsigned day, bool date1904) {
    const int64_t days = days_from_civil(year, month, day);
    // The 1904 system counts days from its first day as serial 0; earlier dates give nullopt.
    if (date1904) {
        const int64_t serial = days - days_from_civil(1904, 1, 1);
        if (serial < 0) return std::nullopt;
        return static_cast<double>(serial);
    }
    int64_t serial = days - days_from_civil(1899, 12, 30);
    // Days up to the end of February 1900 count one less, so the 1900 system's first day is serial
    // 1, and the day before it gives 0 and is refused.
    if (serial < 61) --serial;  // the 1900 system counts a 29 February 1900
    if (serial < 1) return std::nullopt;
    return static_cast<double>(serial);
}

// Bijective base 26 from the last letter back: 28 gives 'B' from 27 % 26 = 1, then 1 gives 'A', so
// "AB"; 0 gives empty text.
std::string column_letters(uint32_t column) {
    std::string letters;
    while (column > 0) {
        const uint32_t rest = (column - 1) % 26;
        letters.insert(letters.begin(), static_cast<char>('A' + rest));
        column = (column - 1) / 26;
    }
    return letters;
}

std::string number_text(double value) {
    char buffer[64];
    // to_chars without a format writes the shortest text that reads back as the same double; 64
    // characters hold any double.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

// The highest row named by the "ref" of any comment element, prefix ignored; 0 when there is none,
// and a reference past the last row throws as row_of does.
uint32_t last_note_row(std::string_view comments_xml) {
    uint32_t last = 0;
    XmlScanner scanner(comments_xml);
    XmlToken token;
    while (scanner.next(token)) {
        if ((token.kind != Kind::Start && token.kind != Kind::EmptyElement) ||
            local_name(token.name) != "comment") {
            continue;
        }
        if (const auto ref = attribute(token.attrs, "ref")) last = std::max(last, row_of(*ref));
    }
    return last;
}

uint32_t new_row_number(const SheetLayout& layout, uint32_t last_note) {
    // Cells up to row 10, an invisible empty row 12 and a note on row 11 give row 13; a sheet used
    // to its last row throws.
    const uint32_t used = std::max({layout.last_row, layout.last_invisible_row, last_note});
    if (used >= MAX_ROWS) throw std::runtime_error("лист книги заполнен до последней строки");
    return used + 1;
}

std::string row_xml(const std::string& prefix, uint32_t row, const std::vector<NewCell>& cells) {
    // No spans attribute is written, so no hint has to cover the new cells.
    std::string out = '<' + prefix + "row r=\"" + std::to_string(row) + "\">";
    write_cells(out, prefix, row, cells);
    return out + "</" + prefix + "row>";
}

Unchanged append_row_in_place(std::string& xml, const SheetLayout& layout, uint32_t row,
                              const std::vector<NewCell>& cells) {
    if (layout.sheet_data_begin == SheetLayout::NONE) {
        throw std::runtime_error("в листе книги нет данных листа (sheetData)");
    }
    const auto width = static_cast<uint32_t>(cells.size());
    std::vector<Edit> edits;
    // The dimension edit comes first, as the dimension lies before sheetData, and splice() takes
    // edits in document order.
    edits.push_back(dimension_edit(layout, row, width));
    edits.push_back(row_edit(xml, layout, row, cells));
    splice(xml, edits);
    const Edit& first = edits.front();
    // The old text between the two edits reappears unchanged in the new text: with the dimension
    // at [40, 60) replaced by 25 characters and the row at 900, this gives 60, 900 and 65, so old
    // [60, 900) equals new [65, 905).
    return {first.end, edits.back().begin, first.begin + first.text.size()};
}

std::string append_row(std::string_view xml, const SheetLayout& layout, uint32_t row,
                       const std::vector<NewCell>& cells) {
    std::string out;
    // Copies the sheet into a string with room for the row and edits the copy; the input is not
    // changed.
    out.reserve(xml.size() + 512);
    out = xml;
    append_row_in_place(out, layout, row, cells);
    return out;
}

// Each si element gives one string, in order, so positions match shared-string indices, and an
// empty <si/> gives empty text; its direct <t> and the <t> of its <r> runs are joined, while rPh
// and its text are left out.
std::vector<std::string> read_shared_strings(std::string_view xml) {
    std::vector<std::string> strings;
    XmlScanner scanner(xml);
    XmlToken token;
    size_t depth = 0;
    std::string_view parent;  // local name of the element at depth 2 inside an item
    bool collect = false;
    bool skip = false;
    std::string text;
    while (scanner.next(token)) {
        switch (token.kind) {
            case Kind::Start:
            case Kind::EmptyElement: {
                const std::string_view name = local_name(token.name);
                const bool empty = token.kind == Kind::EmptyElement;
                if (depth == 1 && name == "si") {
                    text.clear();
                    if (empty) strings.emplace_back();
                } else if (depth == 2) {
                    parent = name;
                    skip = name == "rPh";
                    collect = name == "t" && !empty;
                } else if (depth == 3 && parent == "r" && !skip) {
                    collect = name == "t" && !empty;
                }
                if (!empty) ++depth;
                break;
            }
            case Kind::End:
                // An end tag with nothing open means damaged text.
                if (depth == 0) throw std::runtime_error("повреждённая таблица строк книги");
                --depth;
                collect = false;
                if (depth == 1 && local_name(token.name) == "si") {
                    strings.push_back(decode_ooxml_escapes(text));
                }
                break;
            case Kind::Text:
                if (collect) append_xml_text(text, token.text);
                break;
            case Kind::CData:
                if (collect) append_normalized(text, token.text);
                break;
            case Kind::Other:
                break;
        }
    }
    return strings;
}

}  // namespace kalvido::xlsx
