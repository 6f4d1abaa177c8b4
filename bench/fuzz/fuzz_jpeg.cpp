// Fuzzes the JPEG decoder to grey and its EXIF reader: whatever the bytes, decoding ends in
// one of its outcomes, and a picture read has every pixel written within the size allowed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "recognition/jpeg_grey.h"

using namespace kalvido::server::detail;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const int orientation = exif_orientation(bytes);
    if (orientation < 1 || orientation > 8) std::abort();
    const auto fits = [](int width, int height) {
        return width >= 1 && height >= 1 && static_cast<long long>(width) * height <= 4'000'000;
    };
    const JpegGrey grey = decode_jpeg_grey(bytes, fits, 2);
    if (grey.outcome == JpegGreyOutcome::read) {
        const GreyImage& image = grey.image;
        if (!fits(image.width, image.height)) std::abort();
        // Every pixel is read, so that one left unwritten shows under the sanitizers.
        unsigned sum = 0;
        const std::size_t count = static_cast<std::size_t>(image.width) * image.height;
        for (std::size_t i = 0; i < count; ++i) sum += image.pixels[i];
        if (sum == 0xFFFFFFFFu) std::abort();
    }
    return 0;
}
