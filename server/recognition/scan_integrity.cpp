// Whether a scan's file is whole: structure walks and the decoders' own reports.
#include "recognition/scan_integrity.h"

#include <poppler-global.h>
#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <set>

#include "common/text.h"
#include "recognition/byte_order.h"

namespace kalvido::server::detail {
namespace {

// After a start-of-scan segment: the entropy-coded data runs to the first marker that is
// neither a stuffed zero nor a restart marker; where that marker's 0xFF starts, or npos.
std::size_t end_of_scan(std::string_view bytes, std::size_t at) {
    while ((at = bytes.find('\xFF', at)) != std::string_view::npos) {
        std::size_t next = at + 1;
        while (next < bytes.size() && byte_at(bytes, next) == 0xFF) ++next;  // fill bytes
        if (next >= bytes.size()) return std::string_view::npos;
        const std::uint8_t marker = byte_at(bytes, next);
        if (marker != 0x00 && (marker < 0xD0 || marker > 0xD7)) return at;
        at = next + 1;
    }
    return std::string_view::npos;
}

// The sizes of the TIFF field types that a directory entry may hold, by type number.
std::uint64_t tiff_type_size(std::uint32_t type) {
    switch (type) {
        case 1:
        case 2:
        case 6:
        case 7:
            return 1;  // byte, ASCII, signed byte, undefined
        case 3:
        case 8:
            return 2;  // short, signed short
        case 4:
        case 9:
        case 11:
        case 13:
            return 4;  // long, signed long, float, IFD
        case 5:
        case 10:
        case 12:
            return 8;  // rationals, double
        default:
            return 0;  // unknown: its data is not followed
    }
}

struct Tiff {
    std::string_view bytes;
    bool little;

    std::uint32_t number(std::size_t at, int count) const {
        return in_order(bytes, at, count, little);
    }
    bool within(std::uint64_t at, std::uint64_t count) const {
        return at <= bytes.size() && count <= bytes.size() - at;
    }

    // The values of a directory entry of type short or long, or nothing.
    std::vector<std::uint64_t> values(std::size_t entry) const {
        const std::uint32_t type = number(entry + 2, 2);
        const std::uint64_t count = number(entry + 4, 4);
        const std::uint64_t size = type == 3 ? 2 : type == 4 ? 4 : 0;
        if (size == 0) return {};
        const std::uint64_t at = count * size <= 4 ? entry + 8 : number(entry + 8, 4);
        std::vector<std::uint64_t> out;
        out.reserve(static_cast<std::size_t>(count));
        for (std::uint64_t i = 0; i < count; ++i) {
            out.push_back(number(static_cast<std::size_t>(at + i * size), static_cast<int>(size)));
        }
        return out;
    }

    // Whether the directory at `at`, everything its entries point at and the strips or
    // tiles it names lie within the file.
    bool directory_whole(std::uint32_t at) const {
        if (!within(at, 2)) return false;
        const std::uint32_t entries = number(at, 2);
        if (!within(at, 2 + 12ull * entries + 4)) return false;
        std::vector<std::uint64_t> offsets, counts;
        for (std::uint32_t i = 0; i < entries; ++i) {
            const std::size_t entry = at + 2 + 12 * static_cast<std::size_t>(i);
            const std::uint64_t size = tiff_type_size(number(entry + 2, 2)) * number(entry + 4, 4);
            if (size > 4 && !within(number(entry + 8, 4), size)) return false;
            const std::uint32_t tag = number(entry, 2);
            if (tag == 273 || tag == 324) offsets = values(entry);  // strips or tiles
            if (tag == 279 || tag == 325) counts = values(entry);   // and their lengths
        }
        for (std::size_t i = 0; i < offsets.size() && i < counts.size(); ++i) {
            if (!within(offsets[i], counts[i])) return false;
        }
        return true;
    }
};

// libjpeg's warnings that mean image data was lost or garbled (its texts are stable);
// others, such as stray bytes before a marker, leave the picture whole.
bool jpeg_damage_text(const QString& message) {
    const std::string text = common::ascii_lower(message.toStdString());
    for (const char* sign :
         {"premature end", "bad huffman code", "bad arithmetic code", "instead of rst"}) {
        if (text.find(sign) != std::string::npos) return true;
    }
    return false;
}

std::atomic<bool> jpeg_damage{false};
QtMessageHandler handler_before_watch = nullptr;

void watch_jpeg_messages(QtMsgType type, const QMessageLogContext& context,
                         const QString& message) {
    if (context.category && std::strcmp(context.category, "qt.gui.imageio.jpeg") == 0 &&
        jpeg_damage_text(message)) {
        jpeg_damage = true;
        return;  // the scan's answer tells of it
    }
    if (handler_before_watch) handler_before_watch(type, context, message);
}

std::vector<std::string>* pdf_errors = nullptr;

void collect_pdf_error(const std::string& message, void*) {
    if (pdf_errors && pdf_errors->size() < 100) pdf_errors->push_back(message);
}

void drop_pdf_error(const std::string&, void*) {}

std::vector<std::string>& pdf_error_list() {
    static std::vector<std::string> list;
    return list;
}

}  // namespace

bool jpeg_whole(std::string_view bytes) {
    if (bytes.size() < 4 || byte_at(bytes, 0) != 0xFF || byte_at(bytes, 1) != 0xD8) return false;
    std::size_t at = 2;
    while (true) {
        // Bytes that are no marker are skipped, as decoders do.
        at = bytes.find('\xFF', at);
        if (at == std::string_view::npos) return false;
        while (at < bytes.size() && byte_at(bytes, at) == 0xFF) ++at;
        if (at >= bytes.size()) return false;
        const std::uint8_t marker = byte_at(bytes, at++);
        if (marker == 0xD9) return true;  // end of image
        if (marker == 0x00 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) continue;
        if (at + 2 > bytes.size()) return false;
        const std::size_t length = big_endian(bytes, at, 2);
        if (length < 2 || length > bytes.size() - at) return false;
        at += length;
        if (marker == 0xDA) {
            at = end_of_scan(bytes, at);
            if (at == std::string_view::npos) return false;
        }
    }
}

bool png_whole(std::string_view bytes) {
    std::size_t at = 8;
    while (at + 12 <= bytes.size()) {
        const std::uint64_t length = big_endian(bytes, at, 4);
        if (length > bytes.size() - at - 12) return false;
        if (bytes.substr(at + 4, 4) == "IEND") return true;
        at += 12 + static_cast<std::size_t>(length);
    }
    return false;
}

bool bmp_whole(std::string_view bytes) {
    if (bytes.size() < 14) return false;
    // Some writers leave the file size at 0; then nothing is told.
    return little_endian(bytes, 2, 4) <= bytes.size();
}

TiffExtent tiff_extent(std::string_view bytes) {
    if (bytes.size() < 8) return {0, true};
    const Tiff tiff{bytes, bytes[0] == 'I'};
    // BigTIFF is not followed: libtiff reads it, and a scanner seldom writes it.
    if (tiff.number(2, 2) != 42) return {};
    TiffExtent extent{0, false};
    std::set<std::uint32_t> seen;
    for (std::uint32_t at = tiff.number(4, 4); at != 0;
         at = tiff.number(at + 2 + 12 * tiff.number(at, 2), 4)) {
        // A directory seen before closes a loop, which readers stop at as well.
        if (!seen.insert(at).second || extent.whole_pages >= 100000) break;
        if (!tiff.directory_whole(at)) {
            extent.cut = true;
            break;
        }
        ++extent.whole_pages;
    }
    return extent;
}

bool pdf_ends_whole(std::string_view bytes) {
    const std::size_t tail = bytes.size() > 1024 ? bytes.size() - 1024 : 0;
    return bytes.find("%%EOF", tail) != std::string_view::npos;
}

bool pdf_jpeg_images_whole(std::string_view bytes) {
    static constexpr std::string_view FILTER = "/DCTDecode";
    for (std::size_t at = bytes.find(FILTER); at != std::string_view::npos;
         at = bytes.find(FILTER, at + FILTER.size())) {
        // The dictionary that names the filter ends where its stream starts, before the
        // object does; a filter named elsewhere (a chain of filters, an inline image) is
        // not an image stream of JPEG bytes alone.
        const std::size_t keyword = bytes.find("stream", at);
        if (keyword == std::string_view::npos) return false;  // cut before its data
        const std::size_t object_end = bytes.find("endobj", at);
        if (object_end != std::string_view::npos && object_end < keyword) continue;
        const std::size_t filter_start = bytes.rfind("/Filter", at);
        if (filter_start == std::string_view::npos ||
            bytes.substr(filter_start, at - filter_start).find_first_not_of("/Filter \r\n\t[") !=
                std::string_view::npos) {
            continue;
        }
        std::size_t data = keyword + 6;
        if (data < bytes.size() && bytes[data] == '\r') ++data;
        if (data < bytes.size() && bytes[data] == '\n') ++data;
        const std::size_t end = bytes.find("endstream", data);
        const std::string_view image =
            bytes.substr(data, end == std::string_view::npos ? std::string_view::npos : end - data);
        if (image.substr(0, 1) == "\xFF" && !jpeg_whole(image)) return false;
    }
    return true;
}

JpegDamageWatch::JpegDamageWatch() {
    jpeg_damage = false;
    handler_before_watch = qInstallMessageHandler(watch_jpeg_messages);
}

JpegDamageWatch::~JpegDamageWatch() {
    qInstallMessageHandler(handler_before_watch);
    handler_before_watch = nullptr;
}

bool JpegDamageWatch::damaged() const {
    return jpeg_damage;
}

PdfErrorWatch::PdfErrorWatch() {
    pdf_errors = &pdf_error_list();
    pdf_errors->clear();
    poppler::set_debug_error_function(collect_pdf_error, nullptr);
}

PdfErrorWatch::~PdfErrorWatch() {
    poppler::set_debug_error_function(drop_pdf_error, nullptr);
    pdf_errors = nullptr;
}

void PdfErrorWatch::clear() {
    pdf_error_list().clear();
}

bool PdfErrorWatch::stream_damaged() const {
    for (const std::string& error : pdf_error_list()) {
        const std::string text = common::ascii_lower(error);
        for (const char* sign : {"stream", "image", "jpeg", "jpx", "jbig2", "ccitt", "flate", "lzw",
                                 "dct", "huffman"}) {
            if (text.find(sign) != std::string::npos) return true;
        }
    }
    return false;
}

}  // namespace kalvido::server::detail
