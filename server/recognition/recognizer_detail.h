// Recognition internals the tests and the benchmark reach: the steps of reading a page.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "recognition/module_grid.h"
#include "recognition/recognizer.h"

namespace kalvido::server::detail {

using Clock = std::chrono::steady_clock;

// Each step of reading a page, to be switched off one by one when measuring what it buys.
struct RecognitionSteps {
    bool finder_search = true;  // own finder-pattern search (on a sharpened copy), each
                                // candidate read from its crop
    bool stretch = true;        // a faint candidate read again with its contrast stretched
    bool sharpen = true;        // a blurred candidate read again sharpened
    bool enlarge = true;        // a small candidate read again at twice the size
    bool smooth = true;         // a candidate read again smoothed (halftone screens, noise)
    bool grid = true;           // an unread candidate's modules sampled off the page from
                                // its finders' centres
    bool binarise = true;       // an unread candidate thresholded locally and globally
    bool whole_page = true;     // the decoder's own search over the whole page
    bool paper_order = true;    // rows grouped by where each receipt's paper starts
    bool photo = true;          // a photographed sheet found, warped upright and evened out
    bool one_finder = true;     // on a photo, codes built around a finder no trio took
};

// Reads one page into `result` on up to `threads` threads; false when the deadline came
// first (the page partly read).
bool read_page(const GreyPage& page, const RecognitionSteps& steps, Clock::time_point deadline,
               int threads, RecognitionResult& result);

RecognitionResult recognise(std::string_view bytes, const RecognitionLimits& limits,
                            const RecognitionSteps& steps);

// Hands each page of a scan, as recognition sees it before reading, to `visit` (pages
// numbered from 1); false for a file that is no image or PDF.
bool visit_pages(std::string_view bytes, const RecognitionLimits& limits,
                 const std::function<void(const GreyPage&, int)>& visit);

// The text of the code whose finders are centred where `finders` says, read off its module
// grid alone; empty when it cannot be read. For telling which codes of a generated scan are
// legible at all, given where they lie.
std::string read_code_at(const GreyPage& page, const FinderTrio& finders);

}  // namespace kalvido::server::detail
