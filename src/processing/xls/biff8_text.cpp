// Text as the workbook stores it (UTF-16 code units) and every text limit of the format.
#include "processing/xls/biff8_text.h"

#include <stdexcept>

namespace kalvido::xls::biff8 {

namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

// Decodes one code point at text[pos] and advances pos; anything malformed (overlong
// forms, surrogates, values past U+10FFFF, cut sequences) yields U+FFFD for one byte.
char32_t next_code_point(std::string_view text, std::size_t& pos) {
    // Bytes below 0x80 are ASCII and stand for themselves.
    const auto lead = static_cast<unsigned char>(text[pos]);
    if (lead < 0x80) {
        ++pos;
        return lead;
    }
    std::size_t length = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    // The lead byte's high bits give the sequence length: 110xxxxx two bytes, 1110xxxx three,
    // 11110xxx four. minimum rejects overlong forms; for example, C0 80 decodes to 0, below 0x80.
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        value = lead & 0x1F;
        minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        value = lead & 0x0F;
        minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        value = lead & 0x07;
        minimum = 0x10000;
    } else {
        ++pos;
        return REPLACEMENT;
    }
    // The sequence would run past the end of the text.
    if (pos + length > text.size()) {
        ++pos;
        return REPLACEMENT;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[pos + i]);
        if ((next & 0xC0) != 0x80) {
            // Only one byte is consumed, so the next byte is decoded afresh: E2 41 gives U+FFFD
            // then 'A'.
            ++pos;
            return REPLACEMENT;
        }
        value = (value << 6) | (next & 0x3F);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        ++pos;
        return REPLACEMENT;
    }
    pos += length;
    return value;
}

}  // namespace

XlsText to_xls_text(std::string_view utf8, std::size_t max_units) {
    XlsText text;
    to_xls_text(utf8, text, max_units);
    return text;
}

void to_xls_text(std::string_view utf8, XlsText& text, std::size_t max_units) {
    text.units.clear();
    text.wide = false;
    // A code point never takes fewer UTF-8 bytes than UTF-16 units, so the byte count bounds the
    // result.
    text.units.reserve(utf8.size() < max_units ? utf8.size() : max_units);
    std::size_t pos = 0;
    while (pos < utf8.size()) {
        const char32_t code_point = next_code_point(utf8, pos);
        // Code points above U+FFFF become surrogate pairs. For U+1F600 the offset is 0xF600,
        // giving 0xD83D and 0xDE00.
        if (code_point >= 0x10000) {
            // Stopping instead of skipping cuts the text at the first code point that does not
            // fit, so the pair is never split.
            if (text.units.size() + 2 > max_units) {
                break;
            }
            const char32_t offset = code_point - 0x10000;
            text.units.push_back(static_cast<char16_t>(0xD800 + (offset >> 10)));
            text.units.push_back(static_cast<char16_t>(0xDC00 + (offset & 0x3FF)));
            text.wide = true;
        } else {
            if (text.units.size() + 1 > max_units) {
                break;
            }
            text.units.push_back(static_cast<char16_t>(code_point));
            // Units up to 0xFF fit the 8-bit form; once one does not, wide stays set.
            text.wide = text.wide || code_point > 0xFF;
        }
    }
}

void check_sheet_name(const XlsText& name) {
    // Limits are counted in UTF-16 units, so a character outside the BMP counts as two.
    if (name.units.empty() || name.units.size() > MAX_SHEET_NAME) {
        throw std::invalid_argument("sheet name must have 1 to 31 characters");
    }
    for (const char16_t unit : name.units) {
        if (unit == u'[' || unit == u']' || unit == u':' || unit == u'*' || unit == u'?' ||
            unit == u'/' || unit == u'\\') {
            throw std::invalid_argument("sheet name contains a character Excel forbids");
        }
    }
    // Reached only after the empty check, so front and back exist.
    if (name.units.front() == u'\'' || name.units.back() == u'\'') {
        throw std::invalid_argument("sheet name may not start or end with an apostrophe");
    }
}

void check_format_text(const XlsText& format) {
    if (format.units.empty() || format.units.size() > MAX_FORMAT_TEXT) {
        throw std::invalid_argument("number format must have 1 to 255 characters");
    }
}

}  // namespace kalvido::xls::biff8
