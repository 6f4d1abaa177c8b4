// Finds the receipt QR codes on a scan (image or PDF) and reads them into rows.
#include "recognition/recognizer.h"

#include "common/memory.h"
#include "recognition/jpeg_grey.h"
#include "recognition/parallel.h"
#include "recognition/recognizer_detail.h"
#include "recognition/scan_integrity.h"

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-image.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>
#include <QBuffer>
#include <QByteArray>
#include <QColorSpace>
#include <QImage>
#include <QImageReader>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

namespace kalvido::server {
namespace detail {
namespace {

// Below this a page's receipt codes are too coarse to read: a page that fits the pixel
// limits only at a lower resolution is not read at all.
constexpr double MIN_PDF_DPI = 150;

// Why a page was not read, in the order the reasons are told.
enum class Unread { damaged, too_large, undecodable, page_limit, time_budget };

// What of a whole file could not be read, told after the pages.
enum class FileFault { damaged, image_damaged, locked };

// What a scan left unread, page by page, told in Russian at the end.
class Gaps {
public:
    void add(int page, Unread why) { pages_[why].push_back(page); }
    void add_range(int first, int last, Unread why) {
        for (int p = first; p <= last; ++p) add(p, why);
    }
    void add_file(FileFault fault) { faults_.insert(fault); }
    bool empty() const { return pages_.empty() && faults_.empty(); }

    std::string text(const RecognitionLimits& limits) const {
        std::string out;
        for (const auto& [why, pages] : pages_) {
            if (!out.empty()) out += "; ";
            out += pages_phrase(pages) + reason(why, pages.size() > 1, limits);
        }
        for (const FileFault fault : faults_) {
            if (!out.empty()) out += "; ";
            out += fault_text(fault);
        }
        return "Скан прочитан не полностью: " + out + ".";
    }

private:
    // "страница 3", "страницы 2, 5", "страницы 51-60".
    static std::string pages_phrase(const std::vector<int>& pages) {
        std::string list;
        for (std::size_t i = 0; i < pages.size();) {
            std::size_t j = i;
            while (j + 1 < pages.size() && pages[j + 1] == pages[j] + 1) ++j;
            if (!list.empty()) list += ", ";
            list += std::to_string(pages[i]);
            if (j > i) list += "-" + std::to_string(pages[j]);
            i = j + 1;
        }
        return (pages.size() > 1 ? "страницы " : "страница ") + list;
    }

    static std::string fault_text(FileFault fault) {
        switch (fault) {
            case FileFault::damaged:
                return "файл обрывается или повреждён (записан не до конца?)";
            case FileFault::image_damaged:
                return "изображение внутри файла обрывается или повреждено";
            case FileFault::locked:
                return "файл защищён паролем";
        }
        return {};
    }

    static std::string reason(Unread why, bool many, const RecognitionLimits& limits) {
        switch (why) {
            case Unread::damaged:
                return std::string(many ? " не прочитаны" : " не прочитана") +
                       ": изображение обрывается или повреждено (файл записан не до конца?)";
            case Unread::too_large:
                return std::string(many ? " не прочитаны" : " не прочитана") +
                       ": изображение больше предела (" +
                       std::to_string(limits.max_pixels / 1'000'000) + " мегапикселей, " +
                       std::to_string(limits.max_side) + " точек по стороне)";
            case Unread::undecodable:
                return std::string(many ? " не прочитаны" : " не прочитана") +
                       ": изображение повреждено или в неизвестном формате";
            case Unread::page_limit:
                return std::string(many ? " не прочитаны" : " не прочитана") +
                       ": в одном файле читаются только первые " +
                       std::to_string(limits.max_pages) + " страниц";
            case Unread::time_budget:
                return std::string(many ? " не дочитаны" : " не дочитана") +
                       ": истекло время на распознавание файла (" +
                       std::to_string(limits.budget.count() / 1000) + " с)";
        }
        return {};
    }

    std::map<Unread, std::vector<int>> pages_;
    std::set<FileFault> faults_;
};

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

bool within(double width, double height, const RecognitionLimits& limits) {
    return width >= 1 && height >= 1 && width <= limits.max_side && height <= limits.max_side &&
           width * height <= static_cast<double>(limits.max_pixels);
}

struct Scan {
    const RecognitionLimits& limits;
    const RecognitionSteps& steps;
    Clock::time_point deadline;
    RecognitionResult& result;
    Gaps& gaps;

    bool late() const { return Clock::now() > deadline; }

    // Pages from `first` to `count` (1-based) left unread by a page or time limit.
    bool stop_before(int page, int count) {
        if (page > limits.max_pages) {
            gaps.add_range(page, count, Unread::page_limit);
            return true;
        }
        if (late()) {
            gaps.add_range(page, count, Unread::time_budget);
            return true;
        }
        return false;
    }

    // Set to only look at the pages rather than read them.
    std::function<void(const GreyPage&, int)> visit;

    void read(const GreyPage& grey, int page, int count) {
        if (visit)
            visit(grey, page);
        else if (!read_page(grey, steps, deadline, limits.threads, result))
            gaps.add_range(page, count, Unread::time_budget);
    }
};

// The number of leading pages an image file holds whole by its own structure; INT_MAX
// when it is whole.
int whole_image_pages(std::string_view bytes, const QByteArray& format) {
    if (format == "jpeg") return jpeg_whole(bytes) ? INT_MAX : 0;
    if (format == "png") return png_whole(bytes) ? INT_MAX : 0;
    if (format == "bmp") return bmp_whole(bytes) ? INT_MAX : 0;
    if (format == "tiff") {
        const TiffExtent extent = tiff_extent(bytes);
        return extent.cut ? extent.whole_pages : INT_MAX;
    }
    return INT_MAX;
}

// One page decoded, or nothing when it cannot be: the reason is then in the gaps. A page
// the decoder reports damaged is not read at all, whatever part of it came out.
std::optional<QImage> decode_page(QImageReader& reader, int page, Scan& scan) {
    const QSize size = reader.size();
    if (size.isValid() && !within(size.width(), size.height(), scan.limits)) {
        scan.gaps.add(page, Unread::too_large);
        return std::nullopt;
    }
    const JpegDamageWatch watch;
    QImage image = reader.read();
    if (watch.damaged()) {
        scan.gaps.add(page, Unread::damaged);
        return std::nullopt;
    }
    if (image.isNull() || !within(image.width(), image.height(), scan.limits)) {
        scan.gaps.add(page, image.isNull() ? Unread::undecodable : Unread::too_large);
        return std::nullopt;
    }
    return image;
}

// The image in 8-bit grey, converted band by band on up to `threads` threads.
QImage grey(const QImage& image, int threads) {
    if (image.format() == QImage::Format_Grayscale8) return image;
    if (threads <= 1 || image.height() < 64)
        return image.convertToFormat(QImage::Format_Grayscale8);
    QImage out(image.size(), QImage::Format_Grayscale8);
    if (out.isNull()) return image.convertToFormat(QImage::Format_Grayscale8);
    uchar* const bits = out.bits();
    const qsizetype line = out.bytesPerLine();
    const int bands = threads * 4;
    share_out(bands, threads, [&](int band) {
        const int y0 = image.height() * band / bands, y1 = image.height() * (band + 1) / bands;
        // A band viewed in place, with the image's colour table and space.
        QImage part(image.constBits() + static_cast<qsizetype>(y0) * image.bytesPerLine(),
                    image.width(), y1 - y0, image.bytesPerLine(), image.format());
        part.setColorTable(image.colorTable());
        part.setColorSpace(image.colorSpace());
        const QImage converted = part.convertToFormat(QImage::Format_Grayscale8);
        for (int y = y0; y < y1; ++y)
            std::memcpy(bits + y * line, converted.constScanLine(y - y0),
                        static_cast<std::size_t>(image.width()));
    });
    return out;
}

// A JPEG read in grey alone, its colour never decoded; false when another decoder must
// try (CMYK, or a file this decoder gives up on).
bool read_jpeg(std::string_view bytes, int page, int count, Scan& scan) {
    const auto fits = [&](int width, int height) { return within(width, height, scan.limits); };
    const JpegGrey jpeg = decode_jpeg_grey(bytes, fits, scan.limits.threads);
    switch (jpeg.outcome) {
        case JpegGreyOutcome::read:
            scan.read(jpeg.image.view(), page, count);
            return true;
        case JpegGreyOutcome::damaged:
            scan.gaps.add(page, Unread::damaged);
            return true;
        case JpegGreyOutcome::too_large:
            scan.gaps.add(page, Unread::too_large);
            return true;
        case JpegGreyOutcome::not_decoded:
            break;
    }
    return false;
}

// Images are decoded one page at a time and handed over as grey pixels. A file whose
// content names an image format but that cannot be decoded whole is told as damaged.
void scan_images(std::string_view bytes, const QByteArray& format, Scan& scan) {
    const int whole_pages = whole_image_pages(bytes, format);
    QByteArray data = QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size()));
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    // Qt's own cap (128 MB per image) would refuse a colour A4 at 600 dpi; the pixel
    // limit bounds memory instead: four bytes a pixel at most.
    QImageReader::setAllocationLimit(
        static_cast<int>(std::min<std::uint64_t>(scan.limits.max_pixels / 250'000 + 1, 1 << 20)));
    // The format comes from the content, never from the file name.
    QImageReader reader(&buffer, format);
    reader.setDecideFormatFromContent(false);
    reader.setAutoTransform(true);
    if (!reader.canRead()) {
        scan.gaps.add_file(FileFault::damaged);
        return;
    }
    // Multi-page TIFF: every directory is a page. Other formats report one image or none.
    // A page whose data the file lacks counts, so that it is told.
    const int count =
        std::max({1, reader.imageCount(),
                  whole_pages == INT_MAX ? 0 : std::min(whole_pages + 1, INT_MAX - 1)});
    for (int page = 1; page <= count; ++page) {
        if (scan.stop_before(page, count)) return;
        ++scan.result.pages;
        if (page > whole_pages) {
            scan.gaps.add(page, Unread::damaged);
            return;
        }
        if (page > 1 && !reader.jumpToImage(page - 1)) {
            --scan.result.pages;
            scan.gaps.add_range(page, count, Unread::undecodable);
            return;
        }
        if (format == "jpeg" && read_jpeg(bytes, page, count, scan)) continue;
        std::optional<QImage> image = decode_page(reader, page, scan);
        if (!image) continue;
        *image = grey(*image, scan.limits.threads);
        scan.read(GreyPage{image->constBits(), image->width(), image->height(),
                           static_cast<int>(image->bytesPerLine())},
                  page, count);
    }
}

// The resolution a page is rendered at: the usual one, or lower for a large page, or
// nothing when even the lowest useful one breaks a pixel limit. Sizes are whole pixels
// as the renderer rounds them, so a page thin in one side cannot slip through.
double render_dpi(const poppler::rectf& rect, const RecognitionLimits& limits) {
    const double w = rect.width() / 72.0, h = rect.height() / 72.0;  // inches
    if (!(w > 0) || !(h > 0) || !std::isfinite(w) || !std::isfinite(h)) return 0;
    const double fit = std::min({limits.max_side / w, limits.max_side / h,
                                 std::sqrt(static_cast<double>(limits.max_pixels) / (w * h))});
    const double lowest = std::min(MIN_PDF_DPI, limits.pdf_dpi);
    for (double dpi = std::min(limits.pdf_dpi, std::floor(fit)); dpi >= lowest; dpi -= 1)
        if (within(std::ceil(w * dpi), std::ceil(h * dpi), limits)) return dpi;
    return 0;
}

// The PDF's pages rendered one at a time. A file cut short, a JPEG it embeds that is cut
// short, or a page whose images poppler reports undecodable while rendering it, is told as
// damaged rather than read in part.
void scan_pdf(std::string_view bytes, Scan& scan) {
    PdfErrorWatch errors;
    if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        scan.result.readable = false;
        return;
    }
    std::unique_ptr<poppler::document> doc(
        poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
    if (!doc || doc->is_locked()) {
        scan.gaps.add_file(doc ? FileFault::locked : FileFault::damaged);
        return;
    }
    if (!pdf_ends_whole(bytes) || !pdf_jpeg_images_whole(bytes)) {
        scan.gaps.add_file(pdf_ends_whole(bytes) ? FileFault::image_damaged : FileFault::damaged);
        return;
    }
    poppler::page_renderer renderer;
    renderer.set_image_format(poppler::image::format_gray8);
    renderer.set_render_hint(poppler::page_renderer::antialiasing, true);
    const int count = doc->pages();
    for (int page = 1; page <= count; ++page) {
        if (scan.stop_before(page, count)) return;
        ++scan.result.pages;
        std::unique_ptr<poppler::page> p(doc->create_page(page - 1));
        if (!p) {
            scan.gaps.add(page, Unread::undecodable);
            continue;
        }
        const double dpi = render_dpi(p->page_rect(), scan.limits);
        if (dpi <= 0) {
            scan.gaps.add(page, Unread::too_large);
            continue;
        }
        errors.clear();
        poppler::image image = renderer.render_page(p.get(), dpi, dpi);
        if (errors.stream_damaged()) {
            scan.gaps.add(page, Unread::damaged);
            continue;
        }
        if (!image.is_valid() || image.format() != poppler::image::format_gray8) {
            scan.gaps.add(page, Unread::undecodable);
            continue;
        }
        // Rendering cannot be interrupted; a slow page is caught right after it.
        if (scan.stop_before(page, count)) return;
        scan.read(GreyPage{reinterpret_cast<const std::uint8_t*>(image.const_data()), image.width(),
                           image.height(), image.bytes_per_row(), dpi},
                  page, count);
    }
}

// The file's pages, each handed to the scan, by the format its content shows.
void scan_file(std::string_view bytes, Scan& scan) {
    const QByteArray format = sniff(bytes);
    if (format.isEmpty())
        scan.result.readable = false;
    else if (format == "pdf")
        scan_pdf(bytes, scan);
    else
        scan_images(bytes, format, scan);
}

// One scan at a time: a page of up to 100 megapixels is memory enough for one, and the
// decoders (ZXing, poppler) are not promised to be safe side by side.
std::mutex one_at_a_time;

}  // namespace

RecognitionResult recognise(std::string_view bytes, const RecognitionLimits& limits,
                            const RecognitionSteps& steps) {
    std::lock_guard lock(one_at_a_time);
    // Page-sized buffers (a decoded photo, a warped sheet, a search's integral images) are
    // kept when freed: a process reads one scan, so what is kept is its own peak.
    common::keep_freed_memory(std::size_t{512} << 20);
    RecognitionResult result;
    Gaps gaps;
    Scan scan{limits, steps, Clock::now() + limits.budget, result, gaps, {}};
    try {
        scan_file(bytes, scan);
    } catch (const std::exception&) {
        // A decoder giving up half-way (e.g. out of memory) leaves the rest unread.
        gaps.add(std::max(1, result.pages), Unread::undecodable);
    }
    // A file that is no scan at all (its content names no image format nor PDF) has
    // nothing to read and is answered with no rows; what a scan left unread, damaged parts
    // included, is told.
    if (result.readable && !gaps.empty()) result.incomplete = gaps.text(limits);
    result.cut_short = !result.incomplete.empty();
    return result;
}

bool visit_pages(std::string_view bytes, const RecognitionLimits& limits,
                 const std::function<void(const GreyPage&, int)>& visit) {
    std::lock_guard lock(one_at_a_time);
    RecognitionResult result;
    Gaps gaps;
    const RecognitionSteps steps;
    Scan scan{limits, steps, Clock::now() + limits.budget, result, gaps, visit};
    scan_file(bytes, scan);
    return result.readable;
}

}  // namespace detail

RecognitionResult recognise(std::string_view bytes, const RecognitionLimits& limits) {
    return detail::recognise(bytes, limits, detail::RecognitionSteps{});
}

}  // namespace kalvido::server
