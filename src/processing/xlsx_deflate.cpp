// One call each way over the whole part: a sheet is in memory anyway, and the one-shot
// coder is several times faster than a streaming one.
#include "processing/xlsx_deflate.h"

#include <cstdlib>
#include <memory>
#include <stdexcept>

#include <libdeflate.h>

namespace kalvido::xlsx {
namespace {

struct FreeCompressor {
    void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
struct FreeDecompressor {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};
struct FreeMemory {
    void operator()(char* p) const { std::free(p); }
};

}  // namespace

Deflated deflate_text(std::string_view text, int level) {
    const std::unique_ptr<libdeflate_compressor, FreeCompressor> compressor(
        libdeflate_alloc_compressor(level));
    if (!compressor) throw std::runtime_error("не удалось сжать часть книги");
    // Room for the worst case from malloc, whose untouched pages cost nothing; sheet text
    // shrinks to about a fifth, and only that much is copied out.
    const size_t bound = libdeflate_deflate_compress_bound(compressor.get(), text.size());
    const std::unique_ptr<char, FreeMemory> buffer(static_cast<char*>(std::malloc(bound)));
    if (!buffer) throw std::runtime_error("не удалось сжать часть книги");
    const size_t packed = libdeflate_deflate_compress(compressor.get(), text.data(), text.size(),
                                                      buffer.get(), bound);
    if (packed == 0) throw std::runtime_error("не удалось сжать часть книги");
    Deflated result;
    result.data.assign(buffer.get(), packed);
    result.size = text.size();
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
