// A JPEG decoded straight to grey: turned upright as its EXIF orientation says (as Qt's own
// reader turns it), and refused when cut short or garbled.
#include <gtest/gtest.h>
#include <QBuffer>
#include <QImage>
#include <QImageReader>

#include <cstdlib>
#include <string>

#include "recognition/jpeg_grey.h"

namespace kalvido::server::testing {
namespace {

using detail::decode_jpeg_grey;
using detail::JpegGreyOutcome;

// A 48 × 32 grey picture with nothing symmetric about it (a dark block near the top-left,
// a light gradient across), saved as a JPEG of high quality.
std::string asymmetric_jpeg() {
    QImage image(48, 32, QImage::Format_Grayscale8);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const bool block = x >= 4 && x < 20 && y >= 4 && y < 12;
            image.scanLine(y)[x] = static_cast<uchar>(block ? 20 : 80 + 3 * x + y);
        }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 100);
    return bytes.toStdString();
}

// An APP1 segment of EXIF data with one entry, the orientation, in the byte order given.
std::string exif_segment(int orientation, bool big_endian) {
    const auto u16 = [&](int v) {
        return big_endian ? std::string{char(v >> 8), char(v & 0xFF)}
                          : std::string{char(v & 0xFF), char(v >> 8)};
    };
    const auto u32 = [&](int v) { return big_endian ? u16(0) + u16(v) : u16(v) + u16(0); };
    const std::string tiff = std::string(big_endian ? "MM" : "II") + u16(42) + u32(8) + u16(1) +
                             u16(0x0112) + u16(3) + u32(1) + u16(orientation) + u16(0) + u32(0);
    const std::string payload = std::string("Exif\0\0", 6) + tiff;
    // A marker's length is big-endian whatever the EXIF data's order.
    const std::size_t length = payload.size() + 2;
    return std::string("\xFF\xE1") + char(length >> 8) + char(length & 0xFF) + payload;
}

QImage read_by_qt(const std::string& jpeg) {
    QByteArray data(jpeg.data(), static_cast<qsizetype>(jpeg.size()));
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "jpeg");
    reader.setAutoTransform(true);
    return reader.read().convertToFormat(QImage::Format_Grayscale8);
}

const auto any_size = [](int, int) { return true; };

TEST(JpegGrey, TurnedUprightByItsOrientationAsQtTurnsIt) {
    const std::string plain = asymmetric_jpeg();
    for (const bool big_endian : {true, false})
        for (int orientation = 1; orientation <= 8; ++orientation) {
            SCOPED_TRACE(::testing::Message()
                         << "orientation " << orientation << (big_endian ? " MM" : " II"));
            // The segment goes right after the start marker.
            const std::string jpeg =
                plain.substr(0, 2) + exif_segment(orientation, big_endian) + plain.substr(2);
            const auto ours = decode_jpeg_grey(jpeg, any_size, 2);
            ASSERT_EQ(ours.outcome, JpegGreyOutcome::read);
            const QImage qt = read_by_qt(jpeg);
            ASSERT_EQ(ours.image.width, qt.width());
            ASSERT_EQ(ours.image.height, qt.height());
            EXPECT_EQ(ours.image.width, orientation >= 5 ? 32 : 48);
            int worst = 0;
            for (int y = 0; y < qt.height(); ++y)
                for (int x = 0; x < qt.width(); ++x)
                    worst = std::max(
                        worst,
                        std::abs(
                            qt.constScanLine(y)[x] -
                            ours.image.pixels[static_cast<std::size_t>(y) * ours.image.width + x]));
            // Grey in, grey out: only rounding may differ between the two decoders.
            EXPECT_LE(worst, 2);
        }
}

TEST(JpegGrey, OrientationOfBrokenOrMissingExifIsUpright) {
    const std::string good = exif_segment(6, true).substr(4);
    const struct {
        const char* what;
        std::string app1;
        int orientation;
    } cases[] = {
        {"whole", good, 6},
        {"cut inside the entry", good.substr(0, good.size() - 8), 1},
        {"directory beyond the end", good.substr(0, 10) + std::string("\xFF\xFF\xFF\x00", 4), 1},
        {"no TIFF header", std::string("Exif\0\0", 6), 1},
        {"orientation out of range", exif_segment(9, false).substr(4), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(detail::exif_orientation(c.app1), c.orientation);
    }
}

TEST(JpegGrey, CutShortOrGarbledIsDamagedAndTooLargeIsNeverDecoded) {
    QImage image(640, 480, QImage::Format_RGB32);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) image.setPixel(x, y, qRgb(x * 7 % 256, y, x ^ y));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 90);
    const std::string whole = bytes.toStdString();
    std::string garbled = whole;
    for (std::size_t i = whole.size() / 2; i < whole.size() / 2 + 200; ++i) garbled[i] ^= 0x5A;
    EXPECT_EQ(decode_jpeg_grey(whole, any_size, 1).outcome, JpegGreyOutcome::read);
    EXPECT_EQ(decode_jpeg_grey(whole.substr(0, whole.size() * 6 / 10), any_size, 1).outcome,
              JpegGreyOutcome::damaged);
    EXPECT_EQ(decode_jpeg_grey(garbled, any_size, 1).outcome, JpegGreyOutcome::damaged);
    int asked_w = 0, asked_h = 0;
    const auto refuse = [&](int w, int h) {
        asked_w = w;
        asked_h = h;
        return false;
    };
    const auto refused = decode_jpeg_grey(whole, refuse, 1);
    EXPECT_EQ(refused.outcome, JpegGreyOutcome::too_large);
    EXPECT_EQ(refused.image.pixels, nullptr);
    EXPECT_EQ(asked_w, 640);
    EXPECT_EQ(asked_h, 480);
    // No JPEG at all: left to another decoder, which tells what it is.
    EXPECT_EQ(decode_jpeg_grey("\xFF\xD8\xFF not really", any_size, 1).outcome,
              JpegGreyOutcome::not_decoded);
}

}  // namespace
}  // namespace kalvido::server::testing
