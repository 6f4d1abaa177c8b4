// Finds the receipt QR codes on a scan (image or PDF) and reads them into rows.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "recognition/receipt_payload.h"

namespace kalvido::server {

struct RecognitionLimits {
    int max_pages = 50;                         // pages of a PDF or TIFF looked at
    std::uint64_t max_pixels = 100'000'000;     // per page as decoded or rendered, in whole pixels
    std::chrono::milliseconds budget{120'000};  // checked between pages and within a page's work
    double pdf_dpi = 300;
    int max_side = 30'000;  // pixels per side of a page as decoded or rendered
    int threads = 1;        // threads one page's reading may use
};

struct RecognitionResult {
    std::vector<ReceiptRow> rows;  // page by page, each in reading order
    int unparsed_blocks = 0;       // receipt codes found that could not be read
    int pages = 0;                 // pages looked at
    bool readable = true;          // false: by its content no image or PDF at all
    bool cut_short = false;        // a page, pixel or time limit left something unread
    std::string incomplete;        // what was not read, in Russian; empty when all was read
};

// Never throws for bad input: a file that is no image or PDF gives an empty result with
// `readable` false; a page of a scan that cannot be read, or a file cut short or damaged,
// is named in `incomplete`.
// Calls from several threads take turns; the time budget starts when a call's turn comes.
RecognitionResult recognise(std::string_view bytes, const RecognitionLimits& limits = {});

// One page of 8-bit grey pixels.
struct GreyPage {
    const std::uint8_t* pixels = nullptr;
    int width = 0;
    int height = 0;
    int stride = 0;
    double dpi = 0;  // 0 when unknown: the page is then taken for an A4 sheet
};

}  // namespace kalvido::server
