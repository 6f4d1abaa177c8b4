// Small text helpers every layer shares: white-space trimming, lower-casing, UTF-8 decoding.
#include "common/text.h"

namespace kalvido::common {

// The lead byte fixes the length, its payload bits and the least code point that length may
// encode: C2 A0 gives length 2, value 0x02, then (0x02 << 6) | 0x20 = 0xA0, at least 0x80, so
// U+00A0. Leads C0, C1 and F5 to FF are refused outright. `at` must be below text.size(), since
// the lead byte is read unchecked.
std::size_t utf8_sequence(std::string_view text, std::size_t at, char32_t& code_point) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    std::size_t length = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    if (lead < 0x80) {
        code_point = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, value = lead & 0x1F, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, value = lead & 0x0F, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, value = lead & 0x07, minimum = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is refused before any byte past the end is read.
    if (at + length > text.size()) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) return 0;
        value = (value << 6) | (byte(at + i) & 0x3F);
    }
    // Catches overlong forms such as E0 80 80, values past U+10FFFF that an F4 lead still allows,
    // and the surrogates that ED A0 to ED BF encode.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    code_point = value;
    return length;
}

std::size_t first_invalid_utf8(std::string_view text) {
    char32_t ignored = 0;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = utf8_sequence(text, at, ignored);
        if (length == 0) return at;
        at += length;
    }
    return std::string_view::npos;
}

bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim(std::string_view text) {
    char32_t c = 0;
    while (!text.empty()) {
        const std::size_t length = utf8_sequence(text, 0, c);
        if (length == 0 || !is_space(c)) break;
        text.remove_prefix(length);
    }
    while (!text.empty()) {
        // Steps back over continuation bytes to the start of the last sequence, which must then
        // reach exactly to the end; a stray continuation byte or a broken tail stops the trimming.
        std::size_t start = text.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        const std::size_t length = utf8_sequence(text, start, c);
        if (length != text.size() - start || !is_space(c)) break;
        text.remove_suffix(length);
    }
    return text;
}

std::string ascii_lower(std::string text) {
    for (auto& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

}  // namespace kalvido::common
