// Writer of an OLE2 compound file (version 3, 512-byte sectors) holding one stream.
#pragma once

#include <cstddef>
#include <string>

namespace kalvido::xls {

// Version 3 files keep stream sizes and sector numbers in 32 bits; we stay well inside.
inline constexpr std::size_t MAX_COMPOUND_STREAM = 0x7FFFFFFF;

// Room a caller leaves at the front of the buffer it builds a stream in, so that the
// stream need not be copied to become a file.
inline constexpr std::size_t COMPOUND_HEADER_SIZE = 512;

// Turns buffer, COMPOUND_HEADER_SIZE bytes of room followed by one stream, into the whole
// compound file holding that stream as stream_name (at most 31 characters, ASCII) under the
// root. A stream shorter than 4096 bytes is padded with zeros to that size, as Excel does
// with its Workbook stream, so that it lives in ordinary sectors and no mini stream is
// needed. Throws std::length_error for a stream past MAX_COMPOUND_STREAM and
// std::invalid_argument for a bad name.
std::string finish_compound_file(const std::string& stream_name, std::string buffer);

// The same for a stream held on its own.
std::string build_compound_file(const std::string& stream_name, const std::string& stream);

}  // namespace kalvido::xls
