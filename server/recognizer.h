// Finds the receipt QR codes on a scan (image or PDF) and reads them into rows.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

#include "receipt_payload.h"

namespace kalvido::server {

struct RecognitionLimits {
    int max_pages = 50;                         // pages of a PDF or TIFF looked at
    std::uint64_t max_pixels = 100'000'000;     // per page; larger images are not decoded
    std::chrono::milliseconds budget{120'000};  // no new page is started after this
    double pdf_dpi = 300;
};

struct RecognitionResult {
    std::vector<ReceiptRow> rows;  // page by page, each in reading order
    int unparsed_blocks = 0;       // symbols found that could not be read as a receipt
    int pages = 0;                 // pages looked at
    bool readable = true;          // false: not an image or PDF we can decode
    bool cut_short = false;        // a page, pixel or time limit left something unread
    std::string incomplete;  // what was not read, in Russian; empty when all was read
};

// Never throws for bad input: an unreadable file gives an empty result. Calls from several
// threads take turns; the time budget starts when a call's turn comes.
RecognitionResult recognise(std::string_view bytes, const RecognitionLimits& limits = {});

// One page of 8-bit grey pixels.
struct GreyPage {
    const std::uint8_t* pixels = nullptr;
    int width = 0;
    int height = 0;
    int stride = 0;
};

// The symbols on one page, in reading order; adds to `result`.
void recognise_page(const GreyPage& page, RecognitionResult& result);

}  // namespace kalvido::server
