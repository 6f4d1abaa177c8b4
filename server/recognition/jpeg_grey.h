// A JPEG decoded straight to 8-bit grey: the colour planes are never decoded nor converted,
// and the picture is turned upright as its EXIF orientation says.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "recognition/recognizer.h"

namespace kalvido::server::detail {

struct GreyImage {
    std::unique_ptr<std::uint8_t[]> pixels;  // width × height, rows packed
    int width = 0;
    int height = 0;

    GreyPage view() const { return {pixels.get(), width, height, width}; }
};

enum class JpegGreyOutcome {
    read,       // `image` holds the picture
    damaged,    // the decoder reported lost or garbled data (cut short, bad codes)
    too_large,  // `fits` refused the picture's size; nothing was decoded
    // Not decoded here (CMYK, a broken header, a decoder error): another decoder may try.
    not_decoded,
};

struct JpegGrey {
    JpegGreyOutcome outcome = JpegGreyOutcome::not_decoded;
    GreyImage image;
};

// Decodes the JPEG in `bytes`. `fits(width, height)` is asked before any pixel buffer is
// made. The turn to upright runs in bands on up to `threads` threads.
JpegGrey decode_jpeg_grey(std::string_view bytes, const std::function<bool(int, int)>& fits,
                          int threads);

// The EXIF orientation (1 to 8) an APP1 segment's payload gives; 1 when it gives none.
int exif_orientation(std::string_view app1);

}  // namespace kalvido::server::detail
