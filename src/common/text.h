// Small text helpers every layer shares: white-space trimming, lower-casing, UTF-8 decoding.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kalvido::common {

// Removes white space as Unicode defines it (ASCII white space and separators, no-break
// space, the typographic spaces, ideographic space) from both ends of UTF-8 text, as a
// person would expect of a pasted value. Bytes that are not UTF-8 are never removed.
std::string_view trim(std::string_view text);

// Lower-cases A-Z only; every other byte, UTF-8 included, stays as it is.
std::string ascii_lower(std::string text);

// Length of the well-formed UTF-8 sequence at `at` (1 to 4) with its code point, or 0 when
// the bytes there are not one (overlong, surrogate, truncated, past U+10FFFF).
std::size_t utf8_sequence(std::string_view text, std::size_t at, char32_t& code_point);

// Offset of the first byte that is not well-formed UTF-8, or npos.
std::size_t first_invalid_utf8(std::string_view text);

// True for the white-space code points that trim() removes.
bool is_space(char32_t code_point);

}  // namespace kalvido::common
