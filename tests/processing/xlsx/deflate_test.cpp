// Deflating and inflating whole workbook parts.
#include "processing/xlsx/deflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <stdexcept>
#include <string>

namespace kalvido::xlsx {
namespace {

// zlib's streaming inflater, as another reader of the stream would see it.
std::string inflated_by_zlib(const std::string& packed, size_t size) {
    z_stream stream{};
    EXPECT_EQ(inflateInit2(&stream, -MAX_WBITS), Z_OK);
    std::string text(size + 1, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    stream.avail_in = static_cast<uInt>(packed.size());
    stream.next_out = reinterpret_cast<Bytef*>(text.data());
    stream.avail_out = static_cast<uInt>(text.size());
    const int result = inflate(&stream, Z_FINISH);
    EXPECT_EQ(result, Z_STREAM_END);
    EXPECT_EQ(stream.avail_in, 0u);  // the stream ends where its final block does
    text.resize(stream.total_out);
    inflateEnd(&stream);
    return text;
}

std::string sheet_rows(int count) {
    std::string text = "<sheetData>";
    for (int r = 1; r <= count; ++r) {
        const std::string n = std::to_string(r);
        text += "<row r=\"" + n + "\"><c r=\"A" + n + "\" s=\"2\"><v>" + std::to_string(43831 + r) +
                "</v></c><c r=\"B" + n + "\" t=\"inlineStr\"><is><t>" + std::to_string(r * 7919) +
                "</t></is></c></row>";
    }
    return text + "</sheetData>";
}

std::string random_bytes(size_t size) {
    std::mt19937 generator(7);
    std::string text(size, '\0');
    for (auto& c : text) c = static_cast<char>(generator() & 0xFF);
    return text;
}

// Short texts take one thread; long ones given two are joined from two streams, and random
// bytes do not shrink, so the buffers must grow.
TEST(Deflate, StreamsReadBackWhole) {
    for (const std::string& text :
         {std::string(), std::string("<a/>"), sheet_rows(12000), random_bytes(700 * 1024),
          sheet_rows(3000) + random_bytes(600 * 1024)}) {
        for (const auto& [level, threads] : {std::pair{1, 1}, {1, 2}, {6, 2}}) {
            const Deflated packed = deflate_text(text, level, threads);
            EXPECT_EQ(packed.size, text.size());
            EXPECT_EQ(packed.crc,
                      crc32_z(0, reinterpret_cast<const Bytef*>(text.data()), text.size()));
            EXPECT_EQ(inflated_by_zlib(packed.data, text.size()), text) << text.size();
            EXPECT_EQ(inflate_text(packed.data, packed.size, packed.crc), text) << text.size();
            EXPECT_TRUE(inflates_to(packed.data, text)) << text.size();
        }
    }
}

// A stretch deflated apart, wherever it lies, joins the text deflated around it into one
// stream.
TEST(Deflate, PieceJoinsTheStreamAroundIt) {
    const std::string text = sheet_rows(2000);
    const size_t n = text.size();
    for (const auto& [begin, size] : {std::pair{size_t{0}, n},
                                      {size_t{0}, n / 2},
                                      {n / 3, n / 3},
                                      {n / 2, n - n / 2},
                                      {n / 2, size_t{0}}}) {
        const std::string piece = deflate_piece(text.substr(begin, size), 4);
        const Deflated packed = deflate_around(text, begin, size, piece, 1);
        EXPECT_EQ(packed.size, n);
        EXPECT_EQ(packed.crc, deflate_text(text, 1).crc);
        EXPECT_TRUE(inflates_to(packed.data, text)) << begin << "+" << size;
    }
}

TEST(Inflate, RejectsDamage) {
    const std::string text = sheet_rows(100);
    const Deflated packed = deflate_text(text, 1);
    EXPECT_THROW(inflate_text(packed.data, packed.size, packed.crc ^ 1), std::runtime_error);
    EXPECT_THROW(inflate_text(packed.data, packed.size + 1, packed.crc), std::runtime_error);
    EXPECT_THROW(inflate_text(packed.data, packed.size - 1, packed.crc), std::runtime_error);
    EXPECT_THROW(
        inflate_text(packed.data.substr(0, packed.data.size() / 2), packed.size, packed.crc),
        std::runtime_error);
}

// The comparison tells a stream from any other text or a damaged stream, wherever the
// difference lies.
TEST(Inflate, ComparesWithTheTextItShouldGive) {
    const std::string text = sheet_rows(3000);
    const Deflated packed = deflate_text(text, 1);
    std::string later = text;
    later[text.size() - 10] ^= 1;
    std::string garbled = packed.data;
    garbled[garbled.size() / 2] ^= 0x20;
    const struct {
        const char* what;
        std::string packed;
        std::string text;
    } cases[] = {
        {"a byte changed past the first window", packed.data, later},
        {"text one byte longer", packed.data, text + " "},
        {"text one byte shorter", packed.data, text.substr(0, text.size() - 1)},
        {"stream cut short", packed.data.substr(0, packed.data.size() - 4), text},
        {"bytes after the stream's end", packed.data + "x", text},
        {"stream garbled", garbled, text},
        {"no stream", "", text},
    };
    // Inflated whole, and through a window as a text past the limit is.
    for (const size_t whole_up_to : {INFLATE_WHOLE_UP_TO, size_t{0}}) {
        EXPECT_TRUE(inflates_to(packed.data, text, whole_up_to));
        for (const auto& c : cases) {
            EXPECT_FALSE(inflates_to(c.packed, c.text, whole_up_to)) << c.what << whole_up_to;
        }
    }
}

}  // namespace
}  // namespace kalvido::xlsx
