// Writer of an OLE2 compound file (version 3, 512-byte sectors) holding one stream.
#pragma once

#include <cstddef>
#include <string>

namespace kalvido::xls {

// Version 3 files keep stream sizes and sector numbers in 32 bits; we stay well inside.
inline constexpr std::size_t MAX_COMPOUND_STREAM = 0x7FFFFFFF;

// The whole compound file with one stream named stream_name (at most 31 characters, ASCII)
// under the root. A stream shorter than 4096 bytes is padded with zeros to that size, as
// Excel does with its Workbook stream, so that it lives in ordinary sectors and no mini
// stream is needed. Throws std::length_error for a stream past MAX_COMPOUND_STREAM and
// std::invalid_argument for a bad name.
std::string build_compound_file(const std::string& stream_name, const std::string& stream);

}  // namespace kalvido::xls
