// Raw deflate and inflate of a workbook part, whole, in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kalvido::xlsx {

struct Deflated {
    std::string data;  // a raw deflate stream, as a zip entry stores it
    uint32_t crc = 0;  // CRC-32 of the uncompressed text
    uint64_t size = 0;
};

// Throws std::runtime_error when the text cannot be compressed. A long text takes two threads
// when `threads` is 2, one when it is 1; 0 chooses by the number of cores.
Deflated deflate_text(std::string_view text, int level, int threads = 0);

// A raw deflate stream of a stretch of text, made apart from the text around it and
// ending on a byte boundary without being final, so that deflate_around() can put it
// between the streams of that text. Throws std::runtime_error when the text cannot be
// compressed.
std::string deflate_piece(std::string_view text, int level);

// The stream of a text whose stretch [piece_begin, piece_begin + piece_size) was made into
// `piece` by deflate_piece(): the text before and after it is compressed anew, the piece
// is taken as it is.
Deflated deflate_around(std::string_view text, size_t piece_begin, size_t piece_size,
                        std::string_view piece, int level);

// The text of a raw deflate stream that must come out as exactly `size` bytes with the
// given CRC-32, with capacity for `room` bytes more. Throws std::runtime_error when it does
// not.
std::string inflate_text(std::string_view packed, uint64_t size, uint32_t crc, size_t room = 0);

// Texts up to this size are checked whole, at libdeflate's speed, with a buffer of their size.
inline constexpr size_t INFLATE_WHOLE_UP_TO = 4u << 20;

// Whether a raw deflate stream ends where it should (no byte left over) and comes out as
// exactly `text`. A text longer than `whole_up_to` is inflated through a small window and
// compared as it goes, so that checking a long part takes no memory of its length.
bool inflates_to(std::string_view packed, std::string_view text,
                 size_t whole_up_to = INFLATE_WHOLE_UP_TO);

}  // namespace kalvido::xlsx
