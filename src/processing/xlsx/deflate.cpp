// One-shot deflate and inflate of a whole part in memory. A long part is deflated by two
// threads: zlib compresses the head into a stream that ends on a sync flush (byte-aligned,
// not final), and libdeflate the rest into a final stream, so the two joined read as one.
// libdeflate cannot end a stream short of final, and it is about three times as fast as
// zlib, which therefore takes the smaller share.
#include "processing/xlsx/deflate.h"

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <thread>

#include <libdeflate.h>
#include <zlib.h>

namespace kalvido::xlsx {
namespace {

// Below this a second thread costs more than it saves.
constexpr size_t SPLIT_FROM = 512 * 1024;
constexpr size_t HEAD_SHARE = 4;  // zlib takes a quarter

struct FreeCompressor {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
struct FreeDecompressor {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};
struct FreeMemory {
    void operator()(char* p) const { std::free(p); }
};

[[noreturn]] void cannot_compress() {
    throw std::runtime_error("не удалось сжать часть книги");
}

// A final raw deflate stream of the text.
std::string deflate_final(std::string_view text, int level) {
    const std::unique_ptr<libdeflate_compressor, FreeCompressor> compressor(
        libdeflate_alloc_compressor(level));
    if (!compressor) cannot_compress();
    // Room for the worst case from malloc, whose untouched pages cost nothing; sheet text
    // shrinks to about a fifth, and only that much is copied out.
    const size_t bound = libdeflate_deflate_compress_bound(compressor.get(), text.size());
    const std::unique_ptr<char, FreeMemory> buffer(static_cast<char*>(std::malloc(bound)));
    if (!buffer) cannot_compress();
    const size_t packed = libdeflate_deflate_compress(compressor.get(), text.data(), text.size(),
                                                      buffer.get(), bound);
    if (packed == 0) cannot_compress();
    return std::string(buffer.get(), packed);
}

// A raw deflate stream of the text that ends on a sync flush; false when zlib fails.
bool deflate_flushed(std::string_view text, int level, std::string& out) {
    z_stream stream{};
    if (deflateInit2(&stream, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        return false;
    }
    // Sheet text shrinks to about a fifth; the buffer grows in the rare case it must, and
    // is not sized for the worst case, whose zero-filled pages would all count as used.
    out.resize(text.size() / 4 + 4096);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    bool done = false;
    while (true) {
        stream.next_out = reinterpret_cast<Bytef*>(out.data() + stream.total_out);
        stream.avail_out = static_cast<uInt>(out.size() - stream.total_out);
        const int result = deflate(&stream, Z_SYNC_FLUSH);
        if (result != Z_OK && result != Z_BUF_ERROR) break;
        if (stream.avail_in == 0 && stream.avail_out > 0) {
            done = true;  // the flush is complete only when room was left over
            break;
        }
        out.resize(out.size() * 2);
    }
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return done;
}

}  // namespace

Deflated deflate_text(std::string_view text, int level) {
    Deflated result;
    result.size = text.size();
    const bool split = text.size() >= SPLIT_FROM && std::thread::hardware_concurrency() > 1 &&
                       text.size() < (size_t{1} << 31);
    if (!split) {
        result.data = deflate_final(text, level);
    } else {
        const size_t head_size = text.size() / HEAD_SHARE;
        std::string head;
        bool head_done = false;
        std::thread helper(
            [&] { head_done = deflate_flushed(text.substr(0, head_size), level, head); });
        std::string tail;
        try {
            tail = deflate_final(text.substr(head_size), level);
        } catch (...) {
            helper.join();
            throw;
        }
        helper.join();
        if (!head_done) cannot_compress();
        result.data = std::move(head);
        result.data += tail;
    }
    result.crc = libdeflate_crc32(0, text.data(), text.size());
    return result;
}

std::string inflate_text(std::string_view packed, uint64_t size, uint32_t crc) {
    const std::unique_ptr<libdeflate_decompressor, FreeDecompressor> decompressor(
        libdeflate_alloc_decompressor());
    if (!decompressor) throw std::runtime_error("не удалось распаковать часть книги");
    std::string text;
    text.resize(static_cast<size_t>(size));
    size_t got = 0;
    const libdeflate_result result = libdeflate_deflate_decompress(
        decompressor.get(), packed.data(), packed.size(), text.data(), text.size(), &got);
    if (result != LIBDEFLATE_SUCCESS || got != text.size()) {
        throw std::runtime_error("данные повреждены");
    }
    if (libdeflate_crc32(0, text.data(), text.size()) != crc) {
        throw std::runtime_error("контрольная сумма не сходится");
    }
    return text;
}

}  // namespace kalvido::xlsx
