// Hostile and broken scans for the robustness tests, made in memory.
#include "broken_files.h"

#include <zlib.h>

#include <cstdio>
#include <stdexcept>

namespace kalvido::server::testing {
namespace {

void put_be32(std::string& out, unsigned v) {
    // Most significant byte first: 13 is written as 00 00 00 0D.
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

void put_le(std::string& out, unsigned v, int bytes) {
    // Least significant byte first, `bytes` of them; any higher bytes are dropped.
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::string png_chunk(const std::string& type, const std::string& data) {
    std::string out;
    // The length counts only the data, while the CRC covers the type and the data together, as PNG
    // requires.
    put_be32(out, static_cast<unsigned>(data.size()));
    const std::string body = type + data;
    out += body;
    put_be32(out, static_cast<unsigned>(crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                                              static_cast<uInt>(body.size()))));
    return out;
}

// Feeds `count` zero bytes in slices of at most 1 MiB, all taken from one shared buffer, and
// finishes the stream on the last slice; count 0 gives one empty slice that finishes at once.
std::string deflate_zeros(std::size_t count) {
    z_stream z{};
    if (deflateInit(&z, Z_BEST_COMPRESSION) != Z_OK) throw std::runtime_error("zlib");
    const std::string zeros(1 << 20, '\0');
    std::string out;
    char buffer[1 << 16];
    std::size_t left = count;
    int flush = Z_NO_FLUSH;
    do {
        // A count of 3 MiB gives three slices, and only the third one is sent with Z_FINISH.
        const std::size_t n = std::min(left, zeros.size());
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
        z.avail_in = static_cast<uInt>(n);
        left -= n;
        flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        // Output is drained while each pass fills the 64 KiB buffer completely; a buffer left
        // partly empty means deflate has nothing more to give for this input.
        do {
            z.next_out = reinterpret_cast<Bytef*>(buffer);
            z.avail_out = sizeof buffer;
            deflate(&z, flush);
            out.append(buffer, sizeof buffer - z.avail_out);
        } while (z.avail_out == 0);
    } while (flush != Z_FINISH);
    deflateEnd(&z);
    return out;
}

}  // namespace

std::string make_pdf(const std::vector<std::string>& objects) {
    std::string out = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    for (std::size_t i = 0; i < objects.size(); ++i) {
        // Each object's byte offset is recorded before the object is written, and objects are
        // numbered from 1.
        offsets.push_back(out.size());
        out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const std::size_t xref = out.size();
    out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (std::size_t off : offsets) {
        char line[32];
        // Every cross-reference entry is 20 bytes: a 10-digit zero-padded offset, the generation
        // number, "n" and a two-character line end.
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
        out += line;
    }
    // startxref points at the "xref" keyword, and Root names object 1, which is why the first
    // object must be the catalogue.
    out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
           " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return out;
}

std::string pdf_with_pages(int pages) {
    // The Pages object is left as a placeholder until the kid references are known; page i becomes
    // object i+3, and 0 pages gives an empty Kids list with Count 0.
    std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", ""};
    std::string kids;
    for (int i = 0; i < pages; ++i) {
        kids += std::to_string(i + 3) + " 0 R ";
        objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 72 72] >>");
    }
    objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>";
    return make_pdf(objects);
}

std::string pdf_with_image(const std::string& data, int width, int height,
                           const std::string& filter) {
    // The content stream, object 4, scales the image to the full 595 x 842 page and draws it.
    const std::string content = "q 595 0 0 842 0 0 cm /Im1 Do Q";
    return make_pdf({
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /XObject << /Im1 5 0 "
        "R >> >> /Contents 4 0 R >>",
        "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
        "<< /Type /XObject /Subtype /Image /Width " + std::to_string(width) + " /Height " +
            std::to_string(height) + " /ColorSpace /DeviceGray /BitsPerComponent 8 /Filter /" +
            filter + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data +
            "\nendstream",
    });
}

std::string zlib_compressed(const std::string& pixels) {
    // compressBound gives the worst-case size of the output, and the string is shrunk to the real
    // size afterwards.
    uLongf size = compressBound(static_cast<uLong>(pixels.size()));
    std::string out(size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                  reinterpret_cast<const Bytef*>(pixels.data()), static_cast<uLong>(pixels.size()),
                  Z_BEST_SPEED) != Z_OK) {
        throw std::runtime_error("zlib");
    }
    out.resize(size);
    return out;
}

std::string pdf_with_inflating_image(int side) {
    // The product is taken in size_t, so a side of 50000 gives 2.5 billion bytes without int
    // overflow.
    return pdf_with_image(deflate_zeros(static_cast<std::size_t>(side) * side), side, side,
                          "FlateDecode");
}

std::string pdf_with_page_size(double width_pt, double height_pt) {
    return make_pdf({
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(width_pt) + " " +
            std::to_string(height_pt) + "] >>",
    });
}

std::string png_declaring(unsigned width, unsigned height) {
    std::string ihdr;
    put_be32(ihdr, width);
    put_be32(ihdr, height);
    ihdr += std::string("\x08\x00\x00\x00\x00", 5);  // 8-bit grey, no interlace
    return std::string("\x89PNG\r\n\x1A\n", 8) + png_chunk("IHDR", ihdr) +
           png_chunk("IDAT", deflate_zeros(4096)) + png_chunk("IEND", "");
}

std::string bmp_declaring(int width, int height) {
    std::string out = "BM";
    // The header takes 54 bytes (14 for the file header and 40 for the info header), so the size
    // field counts those plus the 4096 data bytes appended at the end, and the pixels start at
    // offset 54.
    put_le(out, 54 + 4096, 4);
    put_le(out, 0, 4);
    put_le(out, 54, 4);
    put_le(out, 40, 4);
    // A negative width or height becomes its two's-complement value when converted to unsigned.
    put_le(out, static_cast<unsigned>(width), 4);
    put_le(out, static_cast<unsigned>(height), 4);
    put_le(out, 1, 2);
    put_le(out, 24, 2);
    put_le(out, 0, 4);
    put_le(out, 0, 4);
    put_le(out, 2835, 4);
    put_le(out, 2835, 4);
    put_le(out, 0, 4);
    put_le(out, 0, 4);
    return out + std::string(4096, '\x7F');
}

}  // namespace kalvido::server::testing
