// A JPEG decoded straight to 8-bit grey, turned upright by its EXIF orientation.
#include "recognition/jpeg_grey.h"

#include "recognition/byte_order.h"
#include "recognition/parallel.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>  // jpeglib.h wants FILE declared

#include <jpeglib.h>
// After jpeglib.h, whose configuration it needs.
#include <jerror.h>

namespace kalvido::server::detail {
namespace {

// Rows of output read from the decoder at a time (its largest batch is four).
constexpr int BATCH_ROWS = 16;
// Side of the squares a turned picture is copied in, so that reads down a column stay in
// the cache.
constexpr int TILE = 64;

struct Errors {
    jpeg_error_mgr manager;  // first: libjpeg's callbacks get a pointer to it
    std::jmp_buf jump;
    bool damaged = false;
};

// Warnings that mean image data was lost or garbled; others, such as stray bytes before a
// marker, leave the picture whole.
bool damage_warning(int code) {
    switch (code) {
        case JWRN_JPEG_EOF:        // premature end of the file
        case JWRN_HIT_MARKER:      // premature end of a data segment
        case JWRN_HUFF_BAD_CODE:   // bad Huffman code
        case JWRN_ARITH_BAD_CODE:  // bad arithmetic code
        case JWRN_MUST_RESYNC:     // a marker found instead of the restart marker due
            return true;
        default:
            return false;
    }
}

[[noreturn]] void on_error(j_common_ptr decoder) {
    std::longjmp(reinterpret_cast<Errors*>(decoder->err)->jump, 1);
}

// A damaged picture is refused whole, so decoding stops at the first sign of damage.
void on_message(j_common_ptr decoder, int level) {
    if (level >= 0) return;  // trace output
    auto* errors = reinterpret_cast<Errors*>(decoder->err);
    ++errors->manager.num_warnings;
    if (damage_warning(errors->manager.msg_code)) {
        errors->damaged = true;
        std::longjmp(errors->jump, 1);
    }
}

void no_output(j_common_ptr) {}

struct Decoding {
    jpeg_decompress_struct decoder{};
    Errors errors;
    GreyImage image;  // as stored, before it is turned upright
    int orientation = 1;
    bool too_large = false;
    JSAMPROW rows[BATCH_ROWS] = {};
};

// Everything libjpeg does, on `d`'s own members only: a jump out of the decoder lands back
// here, where no object with a destructor may have been made since the jump was set.
// False when the decoder gave up or found damage.
bool decode_guarded(Decoding& d, std::string_view bytes,
                    const std::function<bool(int, int)>& fits) {
    if (setjmp(d.errors.jump)) return false;
    jpeg_create_decompress(&d.decoder);
    jpeg_mem_src(&d.decoder, reinterpret_cast<const unsigned char*>(bytes.data()),
                 static_cast<unsigned long>(bytes.size()));
    jpeg_save_markers(&d.decoder, JPEG_APP0 + 1, 0xFFFF);
    jpeg_read_header(&d.decoder, TRUE);
    for (jpeg_saved_marker_ptr m = d.decoder.marker_list; m; m = m->next) {
        const std::string_view app1(reinterpret_cast<const char*>(m->data), m->data_length);
        if (m->marker == JPEG_APP0 + 1 && app1.substr(0, 6) == std::string_view("Exif\0\0", 6)) {
            d.orientation = exif_orientation(app1);
            break;
        }
    }
    // CMYK has no grey output here; another decoder reads it.
    if (d.decoder.jpeg_color_space == JCS_CMYK || d.decoder.jpeg_color_space == JCS_YCCK)
        return false;
    if (!fits(static_cast<int>(std::min<JDIMENSION>(d.decoder.image_width, INT32_MAX)),
              static_cast<int>(std::min<JDIMENSION>(d.decoder.image_height, INT32_MAX)))) {
        d.too_large = true;
        return false;
    }
    d.decoder.out_color_space = JCS_GRAYSCALE;
    d.decoder.dct_method = JDCT_ISLOW;
    jpeg_start_decompress(&d.decoder);
    d.image.width = static_cast<int>(d.decoder.output_width);
    d.image.height = static_cast<int>(d.decoder.output_height);
    // Left uninitialised: every row is written by the decoder.
    d.image.pixels.reset(
        new std::uint8_t[static_cast<std::size_t>(d.image.width) * d.image.height]);
    while (d.decoder.output_scanline < d.decoder.output_height) {
        const int first = static_cast<int>(d.decoder.output_scanline);
        const int count = std::min(BATCH_ROWS, d.image.height - first);
        for (int i = 0; i < count; ++i)
            d.rows[i] = d.image.pixels.get() + static_cast<std::size_t>(first + i) * d.image.width;
        jpeg_read_scanlines(&d.decoder, d.rows, static_cast<JDIMENSION>(count));
    }
    jpeg_finish_decompress(&d.decoder);
    return true;
}

// Where output pixel (x, y) comes from in a `width` × `height` picture stored with EXIF
// `orientation`.
struct Turn {
    int orientation, width, height;

    bool swaps() const { return orientation >= 5; }
    int out_width() const { return swaps() ? height : width; }
    int out_height() const { return swaps() ? width : height; }

    std::size_t source(int x, int y) const {
        int u = x, v = y;
        switch (orientation) {
            case 2:
                u = width - 1 - x;
                break;
            case 3:
                u = width - 1 - x, v = height - 1 - y;
                break;
            case 4:
                v = height - 1 - y;
                break;
            case 5:
                u = y, v = x;
                break;
            case 6:
                u = y, v = height - 1 - x;
                break;
            case 7:
                u = width - 1 - y, v = height - 1 - x;
                break;
            case 8:
                u = width - 1 - y, v = x;
                break;
            default:
                break;
        }
        return static_cast<std::size_t>(v) * width + u;
    }
};

GreyImage turned(const GreyImage& in, int orientation, int threads) {
    const Turn turn{orientation, in.width, in.height};
    GreyImage out;
    out.width = turn.out_width();
    out.height = turn.out_height();
    out.pixels.reset(new std::uint8_t[static_cast<std::size_t>(out.width) * out.height]);
    const int bands = (out.height + TILE - 1) / TILE;
    share_out(bands, threads, [&](int band) {
        const int y0 = band * TILE, y1 = std::min(out.height, y0 + TILE);
        for (int x0 = 0; x0 < out.width; x0 += TILE) {
            const int x1 = std::min(out.width, x0 + TILE);
            for (int y = y0; y < y1; ++y) {
                std::uint8_t* row = out.pixels.get() + static_cast<std::size_t>(y) * out.width;
                for (int x = x0; x < x1; ++x) row[x] = in.pixels[turn.source(x, y)];
            }
        }
    });
    return out;
}

}  // namespace

int exif_orientation(std::string_view app1) {
    // "Exif\0\0", then a TIFF header: byte order, 42, and where the first directory starts.
    constexpr std::size_t TIFF = 6;
    if (app1.size() < TIFF + 8) return 1;
    const std::string_view order = app1.substr(TIFF, 2);
    if (order != "MM" && order != "II") return 1;
    const bool little = order == "II";
    const auto number = [&](std::size_t at, int count) {
        return in_order(app1, at, count, little);
    };
    if (number(TIFF + 2, 2) != 42) return 1;
    const std::uint32_t directory = number(TIFF + 4, 4);
    if (directory > app1.size() - TIFF - 2) return 1;
    const std::size_t start = TIFF + directory;
    const std::uint32_t entries = number(start, 2);
    for (std::uint32_t i = 0; i < entries; ++i) {
        const std::size_t entry = start + 2 + 12 * static_cast<std::size_t>(i);
        if (entry + 12 > app1.size()) return 1;
        constexpr std::uint32_t ORIENTATION_TAG = 0x0112, SHORT_TYPE = 3;
        if (number(entry, 2) != ORIENTATION_TAG) continue;
        if (number(entry + 2, 2) != SHORT_TYPE || number(entry + 4, 4) != 1) return 1;
        const std::uint32_t value = number(entry + 8, 2);
        return value >= 1 && value <= 8 ? static_cast<int>(value) : 1;
    }
    return 1;
}

JpegGrey decode_jpeg_grey(std::string_view bytes, const std::function<bool(int, int)>& fits,
                          int threads) {
    Decoding d;
    d.decoder.err = jpeg_std_error(&d.errors.manager);
    d.errors.manager.error_exit = on_error;
    d.errors.manager.emit_message = on_message;
    d.errors.manager.output_message = no_output;
    const bool whole = decode_guarded(d, bytes, fits);
    jpeg_destroy_decompress(&d.decoder);
    JpegGrey result;
    if (d.errors.damaged) {
        result.outcome = JpegGreyOutcome::damaged;
    } else if (d.too_large) {
        result.outcome = JpegGreyOutcome::too_large;
    } else if (whole) {
        result.outcome = JpegGreyOutcome::read;
        result.image =
            d.orientation == 1 ? std::move(d.image) : turned(d.image, d.orientation, threads);
    }
    return result;
}

}  // namespace kalvido::server::detail
