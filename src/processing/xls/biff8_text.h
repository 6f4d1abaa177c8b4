// Text as the workbook stores it (UTF-16 code units) and every text limit of the format.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kalvido::xls::biff8 {

// Excel shows and keeps at most this many characters in a cell.
inline constexpr std::size_t MAX_CELL_TEXT = 32767;
inline constexpr std::size_t MAX_SHEET_NAME = 31;
// Number format strings carry a 16-bit length, but Excel refuses longer ones.
inline constexpr std::size_t MAX_FORMAT_TEXT = 255;

struct XlsText {
    std::u16string units;
    // True when some unit is above 0xFF, so the 8-bit ("compressed") form cannot hold it.
    bool wide = false;
};

// UTF-8 to UTF-16; an invalid byte becomes U+FFFD. Longer text is cut to max_units code
// units without splitting a surrogate pair.
XlsText to_xls_text(std::string_view utf8, std::size_t max_units = MAX_CELL_TEXT);
// The same into text, reusing its storage.
void to_xls_text(std::string_view utf8, XlsText& text, std::size_t max_units = MAX_CELL_TEXT);

// Throws std::invalid_argument unless Excel accepts the text as a sheet name.
void check_sheet_name(const XlsText& name);

// Throws std::invalid_argument for an empty or overlong number format string.
void check_format_text(const XlsText& format);

}  // namespace kalvido::xls::biff8
