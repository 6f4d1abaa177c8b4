// Finds the receipt QR codes on a scan (image or PDF) and reads them into rows.
#include "recognizer.h"

#include "finder_patterns.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>
// text() gives UTF-8 rather than std::wstring.
#define ZX_USE_UTF8 1
#include <ZXing/DecodeHints.h>
#include <ZXing/ReadBarcode.h>
#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-image.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <set>

namespace kalvido::server {
namespace {

using Clock = std::chrono::steady_clock;

// "pdf", an image format name of QImageReader, or empty for anything else.
QByteArray sniff(std::string_view b) {
    auto starts = [&](std::string_view magic) { return b.substr(0, magic.size()) == magic; };
    if (starts("\xFF\xD8\xFF")) return QByteArrayLiteral("jpeg");
    if (starts("\x89PNG\r\n\x1A\n")) return QByteArrayLiteral("png");
    if (starts(std::string_view("II*\0", 4)) || starts(std::string_view("MM\0*", 4)))
        return QByteArrayLiteral("tiff");
    // Some producers put a few bytes of junk before the PDF header; readers allow 1 KiB.
    if (b.substr(0, 1024).find("%PDF-") != std::string_view::npos) return QByteArrayLiteral("pdf");
    if (starts("BM")) return QByteArrayLiteral("bmp");
    return {};
}

Box box_of(const ZXing::Position& p) {
    Box b{double(p[0].x), double(p[0].y), double(p[0].x), double(p[0].y)};
    for (int i = 1; i < 4; ++i) {
        b.left = std::min<double>(b.left, p[i].x);
        b.right = std::max<double>(b.right, p[i].x);
        b.top = std::min<double>(b.top, p[i].y);
        b.bottom = std::max<double>(b.bottom, p[i].y);
    }
    return b;
}

bool overlaps(const Box& a, const Box& b) {
    return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

struct Symbol {
    Box box;
    std::string text;
    bool decoded = false;
    int orientation = 0;  // degrees, clockwise; 0 for an upright code
};

// A sheet put on the scanner sideways or upside down: every receipt code on it turned by
// the same quarter turns. Reading order is that of the sheet, so the boxes are turned back.
int sheet_turn(const std::vector<Symbol>& symbols) {
    int votes[4] = {0, 0, 0, 0};
    for (const auto& s : symbols)
        if (s.decoded) ++votes[((s.orientation + 45) % 360 + 360) % 360 / 90];
    return static_cast<int>(std::max_element(votes, votes + 4) - votes) * 90;
}

Box turned_back(const Box& b, int turn) {
    switch (turn) {
        case 90:
            return {b.top, -b.right, b.bottom, -b.left};
        case 180:
            return {-b.right, -b.bottom, -b.left, -b.top};
        case 270:
            return {-b.bottom, b.left, -b.top, b.right};
        default:
            return b;
    }
}

// Images are decoded one page at a time and handed over as grey pixels.
void scan_images(std::string_view bytes, const QByteArray& format, const RecognitionLimits& limits,
                 Clock::time_point deadline, RecognitionResult& result) {
    QByteArray data = QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size()));
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    // Qt's own cap (128 MB per image) would refuse a colour A4 at 600 dpi; the pixel limit
    // above is what bounds memory here.
    static std::once_flag allocation;
    std::call_once(allocation, [] { QImageReader::setAllocationLimit(1024); });
    // The format comes from the content, never from the file name.
    QImageReader reader(&buffer, format);
    reader.setDecideFormatFromContent(false);
    reader.setAutoTransform(true);
    if (!reader.canRead()) {
        result.readable = false;
        return;
    }
    // Multi-page TIFF: every directory is a page. Other formats report one image or none.
    const int count = std::max(1, reader.imageCount());
    for (int page = 0; page < count; ++page) {
        if (page >= limits.max_pages || Clock::now() > deadline) {
            result.cut_short = true;
            break;
        }
        if (page > 0 && !reader.jumpToImage(page)) break;
        const QSize size = reader.size();
        if (size.isValid() &&
            static_cast<std::uint64_t>(size.width()) * size.height() > limits.max_pixels) {
            result.cut_short = true;
            continue;
        }
        QImage image = reader.read();
        if (image.isNull()) {
            if (page == 0) result.readable = false;
            break;
        }
        if (static_cast<std::uint64_t>(image.width()) * image.height() > limits.max_pixels) {
            result.cut_short = true;
            continue;
        }
        image = image.convertToFormat(QImage::Format_Grayscale8);
        ++result.pages;
        recognise_page(GreyPage{image.constBits(), image.width(), image.height(),
                                static_cast<int>(image.bytesPerLine())},
                       result);
    }
}

void quiet_poppler(const std::string&, void*) {}

void scan_pdf(std::string_view bytes, const RecognitionLimits& limits, Clock::time_point deadline,
              RecognitionResult& result) {
    static std::once_flag quiet;
    std::call_once(quiet, [] { poppler::set_debug_error_function(quiet_poppler, nullptr); });
    if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        result.readable = false;
        return;
    }
    std::unique_ptr<poppler::document> doc(
        poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
    if (!doc || doc->is_locked()) {
        result.readable = false;
        return;
    }
    poppler::page_renderer renderer;
    renderer.set_image_format(poppler::image::format_gray8);
    renderer.set_render_hint(poppler::page_renderer::antialiasing, true);
    const int pages = doc->pages();
    for (int i = 0; i < pages; ++i) {
        if (i >= limits.max_pages || Clock::now() > deadline) {
            result.cut_short = true;
            break;
        }
        std::unique_ptr<poppler::page> page(doc->create_page(i));
        if (!page) continue;
        ++result.pages;
        // A page declared huge is rendered at a lower resolution instead of exhausting memory.
        const poppler::rectf rect = page->page_rect();
        const double inches2 = (rect.width() / 72.0) * (rect.height() / 72.0);
        double dpi = limits.pdf_dpi;
        if (inches2 <= 0) continue;
        if (inches2 * dpi * dpi > static_cast<double>(limits.max_pixels)) {
            dpi = std::floor(std::sqrt(static_cast<double>(limits.max_pixels) / inches2));
            result.cut_short = true;
            if (dpi < 1) continue;
        }
        poppler::image image = renderer.render_page(page.get(), dpi, dpi);
        if (!image.is_valid() || image.format() != poppler::image::format_gray8) continue;
        recognise_page(GreyPage{reinterpret_cast<const std::uint8_t*>(image.const_data()),
                                image.width(), image.height(), image.bytes_per_row()},
                       result);
    }
}

}  // namespace

// A page scanned finer than about 300 dpi is averaged down to that: receipt codes keep
// enough pixels per module and a 600-dpi or oversized page costs no more than an A4.
constexpr int WORKING_SIDE = 2480;

void recognise_page(const GreyPage& original, RecognitionResult& result) {
    std::vector<std::uint8_t> reduced;
    GreyPage page = original;
    const int factor = std::min(original.width, original.height) / WORKING_SIDE;
    if (factor >= 2) {
        page.width = original.width / factor;
        page.height = original.height / factor;
        page.stride = page.width;
        reduced.resize(static_cast<std::size_t>(page.width) * page.height);
        for (int y = 0; y < page.height; ++y)
            for (int x = 0; x < page.width; ++x) {
                unsigned sum = 0;
                for (int dy = 0; dy < factor; ++dy) {
                    const std::uint8_t* row =
                        original.pixels +
                        static_cast<std::size_t>(y * factor + dy) * original.stride;
                    for (int dx = 0; dx < factor; ++dx) sum += row[x * factor + dx];
                }
                reduced[static_cast<std::size_t>(y) * page.width + x] =
                    static_cast<std::uint8_t>(sum / (factor * factor));
            }
        page.pixels = reduced.data();
    }
    ZXing::DecodeHints hints;
    hints.setFormats(ZXing::BarcodeFormat::QRCode)
        .setTryHarder(true)
        .setTryRotate(false)  // QR finder patterns work at any angle
        .setTryDownscale(true)
        .setMaxNumberOfSymbols(255)
        .setReturnErrors(true);

    // The multi-symbol search misses codes on a crowded sheet, so the page is read whole
    // and then again in overlapping tiles, each holding a few receipts. The overlap is wider
    // than a receipt's code, so every code lies whole within some tile.
    ZXing::Results found;
    auto read = [&](int x, int y, int w, int h) {
        const ZXing::ImageView view(page.pixels + static_cast<std::ptrdiff_t>(y) * page.stride + x,
                                    w, h, ZXing::ImageFormat::Lum, page.stride);
        for (auto& r : ZXing::ReadBarcodes(view, hints)) {
            const auto& p = r.position();
            r.setPosition(
                {ZXing::PointI{p[0].x + x, p[0].y + y}, ZXing::PointI{p[1].x + x, p[1].y + y},
                 ZXing::PointI{p[2].x + x, p[2].y + y}, ZXing::PointI{p[3].x + x, p[3].y + y}});
            found.push_back(std::move(r));
        }
    };
    read(0, 0, page.width, page.height);
    const int tile = std::max(512, static_cast<int>(std::min(page.width, page.height) * 0.45));
    const int step = tile * 11 / 20;
    if (page.width > tile || page.height > tile) {
        for (int y = 0;; y += step) {
            const int ty = std::max(0, std::min(y, page.height - tile));
            for (int x = 0;; x += step) {
                const int tx = std::max(0, std::min(x, page.width - tile));
                read(tx, ty, std::min(tile, page.width), std::min(tile, page.height));
                if (tx + tile >= page.width) break;
            }
            if (ty + tile >= page.height) break;
        }
    }

    // The same symbol may be reported more than once (at several scales): count it once.
    std::vector<Symbol> symbols;
    std::set<std::string> texts;
    for (const auto& r : found) {
        if (r.isValid() && texts.insert(r.text()).second)
            symbols.push_back({box_of(r.position()), r.text(), true, r.orientation()});
    }
    for (const auto& r : found) {
        if (r.isValid() || r.format() == ZXing::BarcodeFormat::None) continue;
        const Box b = box_of(r.position());
        const bool seen = std::any_of(symbols.begin(), symbols.end(),
                                      [&](const Symbol& s) { return overlaps(s.box, b); });
        if (!seen) symbols.push_back({b, {}, false});
    }

    // Codes too damaged to decode are still there to count: found by their finder patterns.
    const std::size_t decoded_or_reported = symbols.size();
    for (const Box& b : find_qr_like_symbols(page)) {
        const bool seen = std::any_of(symbols.begin(), symbols.begin() + decoded_or_reported,
                                      [&](const Symbol& s) { return overlaps(s.box, b); });
        if (!seen) symbols.push_back({b, {}, false});
    }

    const int turn = sheet_turn(symbols);
    std::vector<Box> boxes;
    for (const auto& s : symbols) boxes.push_back(turned_back(s.box, turn));
    for (std::size_t i : reading_order(boxes)) {
        const Symbol& s = symbols[i];
        std::optional<ReceiptRow> row;
        if (s.decoded) row = parse_receipt_payload(s.text);
        if (row)
            result.rows.push_back(std::move(*row));
        else
            ++result.unparsed_blocks;
    }
}

RecognitionResult recognise(std::string_view bytes, const RecognitionLimits& limits) {
    // One scan at a time: a page of up to 100 megapixels is memory enough for one, and the
    // decoders (ZXing, poppler) are not promised to be safe side by side.
    static std::mutex one_at_a_time;
    std::lock_guard lock(one_at_a_time);
    RecognitionResult result;
    const auto deadline = Clock::now() + limits.budget;
    try {
        const QByteArray format = sniff(bytes);
        if (format.isEmpty())
            result.readable = false;
        else if (format == "pdf")
            scan_pdf(bytes, limits, deadline, result);
        else
            scan_images(bytes, format, limits, deadline, result);
    } catch (const std::exception&) {
        // A decoder giving up half-way (e.g. out of memory) leaves what was found so far.
        result.cut_short = true;
    }
    return result;
}

}  // namespace kalvido::server
