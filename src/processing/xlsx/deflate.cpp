// One-shot deflate and inflate of a whole part in memory. Where there are more than two
// cores, a long part is deflated by two threads: zlib compresses the head into a stream that
// ends on a sync flush (byte-aligned, not final), and libdeflate the rest into a final
// stream, so the two joined read as one. libdeflate cannot end a stream short of final, and
// it is about three times as fast as zlib, which therefore takes the smaller share.
#include "processing/xlsx/deflate.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <thread>

#include <libdeflate.h>
#ifdef __linux__
#include <sys/mman.h>
#endif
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

// A sheet's text of many megabytes is touched page by page as it is inflated; where the
// system maps such memory in 2 MiB pages on request, each page costs one fault instead of
// 512. Only a hint: nothing changes where it is not taken.
void prefer_huge_pages(char* data, size_t size) {
#ifdef __linux__
    constexpr uintptr_t HUGE_PAGE = 2u << 20;
    const auto begin = (reinterpret_cast<uintptr_t>(data) + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1);
    const auto end = (reinterpret_cast<uintptr_t>(data) + size) & ~(HUGE_PAGE - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)size;
#endif
}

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
    // Sheet text shrinks to about a fifth. The buffer comes from malloc, whose untouched
    // pages cost nothing, and grows in the rare case it must: a zero-filled one sized for
    // the worst case would count as used whole.
    size_t room = text.size() / 4 + 4096;
    std::unique_ptr<char, FreeMemory> buffer(static_cast<char*>(std::malloc(room)));
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    bool done = false;
    while (buffer) {
        stream.next_out = reinterpret_cast<Bytef*>(buffer.get() + stream.total_out);
        stream.avail_out = static_cast<uInt>(room - stream.total_out);
        const int result = deflate(&stream, Z_SYNC_FLUSH);
        if (result != Z_OK && result != Z_BUF_ERROR) break;
        if (stream.avail_in == 0 && stream.avail_out > 0) {
            done = true;  // the flush is complete only when room was left over
            break;
        }
        room *= 2;
        char* grown = static_cast<char*>(std::realloc(buffer.get(), room));
        if (!grown) break;
        buffer.release();
        buffer.reset(grown);
    }
    if (done) out.assign(buffer.get(), stream.total_out);
    deflateEnd(&stream);
    return done;
}

}  // namespace

Deflated deflate_text(std::string_view text, int level, int threads) {
    Deflated result;
    result.size = text.size();
    // With two cores the other one is taken already: the append checks the text beside the
    // deflate.
    if (threads <= 0) threads = std::thread::hardware_concurrency() > 2 ? 2 : 1;
    const bool split = threads > 1 && text.size() >= SPLIT_FROM && text.size() < (size_t{1} << 31);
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

std::string deflate_piece(std::string_view text, int level) {
    std::string piece;
    if (!text.empty() && !deflate_flushed(text, level, piece)) cannot_compress();
    return piece;
}

Deflated deflate_around(std::string_view text, size_t piece_begin, size_t piece_size,
                        std::string_view piece, int level) {
    if (piece_begin > text.size() || piece_size > text.size() - piece_begin) {
        throw std::logic_error("piece past the text");
    }
    Deflated result;
    result.size = text.size();
    result.data = deflate_piece(text.substr(0, piece_begin), level);
    result.data += piece;
    result.data += deflate_final(text.substr(piece_begin + piece_size), level);
    result.crc = libdeflate_crc32(0, text.data(), text.size());
    return result;
}

std::string inflate_text(std::string_view packed, uint64_t size, uint32_t crc, size_t room) {
    const std::unique_ptr<libdeflate_decompressor, FreeDecompressor> decompressor(
        libdeflate_alloc_decompressor());
    if (!decompressor) throw std::runtime_error("не удалось распаковать часть книги");
    std::string text;
    text.reserve(static_cast<size_t>(size) + room);
    prefer_huge_pages(text.data(), text.capacity());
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

namespace {

// The stream inflated whole by libdeflate, several times as fast as zlib, then compared.
bool inflates_whole_to(std::string_view packed, std::string_view text) {
    const std::unique_ptr<libdeflate_decompressor, FreeDecompressor> decompressor(
        libdeflate_alloc_decompressor());
    const std::unique_ptr<char, FreeMemory> buffer(
        static_cast<char*>(std::malloc(std::max<size_t>(text.size(), 1))));
    if (!decompressor || !buffer) throw std::bad_alloc();
    size_t used = 0;
    size_t got = 0;
    const libdeflate_result result = libdeflate_deflate_decompress_ex(
        decompressor.get(), packed.data(), packed.size(), buffer.get(), text.size(), &used, &got);
    return result == LIBDEFLATE_SUCCESS && used == packed.size() && got == text.size() &&
           std::memcmp(buffer.get(), text.data(), text.size()) == 0;
}

// The stream inflated by zlib through a small window and compared as it goes.
bool inflates_through_window_to(std::string_view packed, std::string_view text) {
    z_stream stream{};
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return false;
    // zlib reads through the input without changing it, whatever its pointer's type says.
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    size_t compared = 0;
    bool same = true;
    int result = Z_OK;
    char window[1 << 16];
    // Input longer than zlib counts at once is fed in pieces.
    size_t fed = 0;
    while (same && result == Z_OK) {
        if (stream.avail_in == 0 && fed < packed.size()) {
            const size_t piece = std::min<size_t>(packed.size() - fed, 1u << 30);
            stream.avail_in = static_cast<uInt>(piece);
            fed += piece;
        }
        stream.next_out = reinterpret_cast<Bytef*>(window);
        stream.avail_out = sizeof window;
        result = inflate(&stream, Z_NO_FLUSH);
        const size_t got = sizeof window - stream.avail_out;
        same =
            got <= text.size() - compared && std::memcmp(window, text.data() + compared, got) == 0;
        compared += got;
        if (result == Z_BUF_ERROR && got > 0) result = Z_OK;  // more room was all it needed
    }
    // The stream must end where the stored bytes do.
    const bool whole = stream.avail_in == 0 && fed == packed.size();
    inflateEnd(&stream);
    return same && result == Z_STREAM_END && compared == text.size() && whole;
}

}  // namespace

bool inflates_to(std::string_view packed, std::string_view text, size_t whole_up_to) {
    return text.size() <= whole_up_to ? inflates_whole_to(packed, text)
                                      : inflates_through_window_to(packed, text);
}

}  // namespace kalvido::xlsx
