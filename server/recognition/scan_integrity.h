// Whether a scan's file is whole before its pages are read: the structure of JPEG, PNG,
// BMP and TIFF files walked to their end, the JPEG images a PDF embeds, and what the image
// and PDF decoders report while decoding.
#pragma once

#include <climits>
#include <string>
#include <string_view>
#include <vector>

namespace kalvido::server::detail {

// A JPEG whose markers lead, through every segment and scan, to its end marker.
bool jpeg_whole(std::string_view bytes);
// A PNG whose chunks lie within the file up to its IEND chunk.
bool png_whole(std::string_view bytes);
// A BMP at least as long as its header says.
bool bmp_whole(std::string_view bytes);

struct TiffExtent {
    int whole_pages = INT_MAX;  // leading pages whose directory and data lie in the file
    bool cut = false;           // a directory or the data of page whole_pages + 1 does not
};
// Follows the chain of image directories of a TIFF and the strips or tiles each names.
TiffExtent tiff_extent(std::string_view bytes);

// A PDF whose last kilobyte holds its end-of-file marker.
bool pdf_ends_whole(std::string_view bytes);
// Every image stream of the PDF that is a JPEG alone (filter DCTDecode) is a whole JPEG.
bool pdf_jpeg_images_whole(std::string_view bytes);

// While alive, notes whether Qt's JPEG reader reports damaged data (a premature end, bad
// codes, lost restart markers): libjpeg fills what is missing with grey and only warns.
// One at a time, on the thread that decodes; messages of other kinds go on as before.
class JpegDamageWatch {
public:
    JpegDamageWatch();
    ~JpegDamageWatch();
    JpegDamageWatch(const JpegDamageWatch&) = delete;
    JpegDamageWatch& operator=(const JpegDamageWatch&) = delete;
    bool damaged() const;
};

// While alive, collects the errors poppler reports (it reports them through one global
// function); outside, they are dropped. One at a time.
class PdfErrorWatch {
public:
    PdfErrorWatch();
    ~PdfErrorWatch();
    PdfErrorWatch(const PdfErrorWatch&) = delete;
    PdfErrorWatch& operator=(const PdfErrorWatch&) = delete;
    // Forgets what was reported so far, e.g. before the next page is rendered.
    void clear();
    // Whether a report since the last clear() is about image or stream data that could not
    // be decoded (rather than, say, an operator the page's drawing misuses).
    bool stream_damaged() const;
};

}  // namespace kalvido::server::detail
