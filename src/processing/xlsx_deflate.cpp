// Raw deflate in independent pieces joined into one stream: every piece but the last ends
// on a sync flush (byte-aligned, not final), and each piece after the first starts from
// the preceding 32 KiB as its dictionary, so the joined stream reads as one.
#include "processing/xlsx_deflate.h"

#include <algorithm>
#include <stdexcept>
#include <thread>
#include <vector>

#include <zlib.h>

namespace kalvido::xlsx {
namespace {

// Below this a second thread costs more than it saves.
constexpr size_t SPLIT_FROM = 512 * 1024;
constexpr size_t WINDOW = 32 * 1024;

struct Piece {
    std::string_view text;
    std::string_view dictionary;
    bool last = false;
    std::string out;
    uint32_t crc = 0;
    bool failed = false;
};

void compress(Piece& piece, int level) {
    z_stream stream{};
    if (deflateInit2(&stream, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        piece.failed = true;
        return;
    }
    if (!piece.dictionary.empty()) {
        deflateSetDictionary(&stream, reinterpret_cast<const Bytef*>(piece.dictionary.data()),
                             static_cast<uInt>(piece.dictionary.size()));
    }
    // Sheet text shrinks to about a fifth; the buffer grows in the rare case it must, and
    // is not sized for the worst case, whose zero-filled pages would all count as used.
    piece.out.resize(piece.text.size() / 4 + 4096);
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.text.data()));
    stream.avail_in = static_cast<uInt>(piece.text.size());
    const int flush = piece.last ? Z_FINISH : Z_SYNC_FLUSH;
    while (true) {
        if (stream.total_out == piece.out.size()) piece.out.resize(piece.out.size() * 2);
        stream.next_out = reinterpret_cast<Bytef*>(piece.out.data() + stream.total_out);
        stream.avail_out = static_cast<uInt>(piece.out.size() - stream.total_out);
        const int result = deflate(&stream, flush);
        if (result == Z_STREAM_END || (!piece.last && result == Z_OK && stream.avail_out > 0)) {
            break;
        }
        if (result != Z_OK && result != Z_BUF_ERROR) {
            piece.failed = true;
            break;
        }
    }
    piece.out.resize(stream.total_out);
    deflateEnd(&stream);
    piece.crc = static_cast<uint32_t>(
        crc32_z(0, reinterpret_cast<const Bytef*>(piece.text.data()), piece.text.size()));
}

}  // namespace

Deflated deflate_text(std::string_view text, int level) {
    const bool split = text.size() >= SPLIT_FROM && std::thread::hardware_concurrency() > 1 &&
                       text.size() < (size_t{1} << 31);
    std::vector<Piece> pieces(split ? 2 : 1);
    const size_t half = split ? text.size() / 2 : text.size();
    pieces[0].text = text.substr(0, half);
    if (split) {
        pieces[1].text = text.substr(half);
        pieces[1].dictionary = text.substr(half - std::min(half, WINDOW), std::min(half, WINDOW));
    }
    pieces.back().last = true;
    if (split) {
        std::thread helper([&] { compress(pieces[1], level); });
        compress(pieces[0], level);
        helper.join();
    } else {
        compress(pieces[0], level);
    }
    Deflated result;
    result.size = text.size();
    for (size_t i = 0; i < pieces.size(); ++i) {
        const Piece& piece = pieces[i];
        if (piece.failed) throw std::runtime_error("не удалось сжать часть книги");
        result.crc = i == 0 ? piece.crc
                            : static_cast<uint32_t>(crc32_combine(
                                  result.crc, piece.crc, static_cast<z_off_t>(piece.text.size())));
        result.data += piece.out;
    }
    return result;
}

}  // namespace kalvido::xlsx
