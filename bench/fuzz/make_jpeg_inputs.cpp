// Writes the starting inputs of the JPEG fuzz target: small grey and colour pictures, one
// progressive, one with restart markers, and ones carrying an EXIF orientation in either
// byte order. Usage: make_jpeg_inputs DIR
#include <cstdio>
#include <string>
#include <vector>

#include <jpeglib.h>

namespace {

// components 1 is encoded as greyscale and anything else as RGB; exif holds the APP1 payload, and
// an empty string writes no marker.
struct Picture {
    int width, height, components;
    bool progressive;
    int restart_rows;
    std::string exif;  // APP1 payload, or empty
};

// Builds an EXIF block: header, byte-order mark, 42, offset 8 to the first IFD, then one entry
// (tag 0x0112, type 3, count 1) holding the orientation padded to four bytes, and a zero next-IFD
// offset.
std::string exif_with_orientation(bool big_endian, int orientation) {
    const auto u16 = [&](int v) {
        return big_endian ? std::string{char(v >> 8), char(v & 0xFF)}
                          : std::string{char(v & 0xFF), char(v >> 8)};
    };
    // A 32-bit value is written as two 16-bit halves, high half first when big-endian, so only
    // values below 65536 come out right.
    const auto u32 = [&](int v) { return big_endian ? u16(0) + u16(v) : u16(v) + u16(0); };
    return std::string("Exif\0\0", 6) + (big_endian ? "MM" : "II") + u16(42) + u32(8) + u16(1) +
           u16(0x0112) + u16(3) + u32(1) + u16(orientation) + u16(0) + u32(0);
}

bool write(const std::string& path, const Picture& p) {
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) return false;
    jpeg_compress_struct encoder{};
    jpeg_error_mgr errors{};
    encoder.err = jpeg_std_error(&errors);
    jpeg_create_compress(&encoder);
    jpeg_stdio_dest(&encoder, out);
    encoder.image_width = static_cast<JDIMENSION>(p.width);
    encoder.image_height = static_cast<JDIMENSION>(p.height);
    encoder.input_components = p.components;
    encoder.in_color_space = p.components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&encoder);
    jpeg_set_quality(&encoder, 75, TRUE);
    if (p.progressive) jpeg_simple_progression(&encoder);
    encoder.restart_in_rows = p.restart_rows;
    jpeg_start_compress(&encoder, TRUE);
    // The marker goes after jpeg_start_compress and before any scanline, which is where libjpeg
    // takes extra markers.
    if (!p.exif.empty())
        jpeg_write_marker(&encoder, JPEG_APP0 + 1, reinterpret_cast<const JOCTET*>(p.exif.data()),
                          static_cast<unsigned>(p.exif.size()));
    std::vector<JSAMPLE> row(static_cast<std::size_t>(p.width) * p.components);
    while (encoder.next_scanline < encoder.image_height) {
        const int y = static_cast<int>(encoder.next_scanline);
        for (std::size_t i = 0; i < row.size(); ++i)
            row[i] = static_cast<JSAMPLE>(((static_cast<int>(i) / p.components + y) / 4 % 2) * 200 +
                                          static_cast<int>(i % 3) * 20);
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&encoder, rows, 1);
    }
    jpeg_finish_compress(&encoder);
    jpeg_destroy_compress(&encoder);
    // fclose's result is checked so that a failed final flush counts as a failed write.
    return std::fclose(out) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const std::string dir = argv[1];
    const std::vector<Picture> pictures = {
        {16, 16, 1, false, 0, ""},
        {24, 17, 3, false, 0, ""},
        {33, 20, 3, true, 0, ""},
        {40, 24, 3, false, 1, ""},
        {20, 12, 3, false, 0, exif_with_orientation(true, 6)},
        {12, 20, 1, false, 0, exif_with_orientation(false, 3)},
    };
    for (std::size_t i = 0; i < pictures.size(); ++i)
        if (!write(dir + "/input-" + std::to_string(i) + ".jpg", pictures[i])) return 1;
    return 0;
}
