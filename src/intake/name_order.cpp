// Lower-casing of file names with ICU, as Unicode's case tables define it.
#if !defined(_WIN32)
#include "intake/name_order.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <vector>

#include "common/text.h"

namespace kalvido::folder_watch {

namespace {

// UTF-16 of the text; every byte that is no part of a well-formed sequence becomes U+FFFD
// on its own (as Qt reads such names).
std::vector<UChar> to_utf16(const std::string& text) {
    std::vector<UChar> wide;
    wide.reserve(text.size() + 1);
    for (std::size_t at = 0; at < text.size();) {
        char32_t code_point = 0;
        const std::size_t length = common::utf8_sequence(text, at, code_point);
        if (length == 0) {
            wide.push_back(0xFFFD);
            ++at;
            continue;
        }
        if (code_point >= 0x10000) {
            wide.push_back(U16_LEAD(code_point));
            wide.push_back(U16_TRAIL(code_point));
        } else {
            wide.push_back(static_cast<UChar>(code_point));
        }
        at += length;
    }
    return wide;
}

}  // namespace

std::string lower_unicode(const std::string& text) {
    if (text.empty()) return text;
    const std::vector<UChar> wide = to_utf16(text);
    const auto length = static_cast<int32_t>(wide.size());
    UErrorCode status = U_ZERO_ERROR;

    // One code point at a time: the root locale's full mappings (İ becomes i and a combining
    // dot) without the context rules, which would make a name's order depend on its letters'
    // neighbours.
    std::vector<UChar> lowered;
    lowered.reserve(static_cast<std::size_t>(length) + 8);
    UChar piece[U16_MAX_LENGTH * 3 + 1];
    for (int32_t at = 0; at < length;) {
        const int32_t start = at;
        UChar32 code_point = 0;
        U16_NEXT(wide.data(), at, length, code_point);
        status = U_ZERO_ERROR;
        const int32_t written = u_strToLower(piece, static_cast<int32_t>(std::size(piece)),
                                             wide.data() + start, at - start, "", &status);
        if (U_FAILURE(status)) {
            lowered.insert(lowered.end(), wide.data() + start, wide.data() + at);
        } else {
            lowered.insert(lowered.end(), piece, piece + written);
        }
    }

    std::string result(lowered.size() * 3, '\0');
    status = U_ZERO_ERROR;
    int32_t bytes = 0;
    u_strToUTF8WithSub(result.data(), static_cast<int32_t>(result.size()), &bytes, lowered.data(),
                       static_cast<int32_t>(lowered.size()), 0xFFFD, nullptr, &status);
    if (U_FAILURE(status)) return text;
    result.resize(static_cast<std::size_t>(bytes));
    return result;
}

}  // namespace kalvido::folder_watch
#endif
