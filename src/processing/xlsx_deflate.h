// Raw deflate of a workbook part, split across two threads when the part is large.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kalvido::xlsx {

struct Deflated {
    std::string data;  // a raw deflate stream, as a zip entry stores it
    uint32_t crc = 0;  // CRC-32 of the uncompressed text
    uint64_t size = 0;
};

// Throws std::runtime_error when zlib fails.
Deflated deflate_text(std::string_view text, int level);

}  // namespace kalvido::xlsx
