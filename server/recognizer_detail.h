// Recognition internals the tests and the benchmark reach: the steps of reading a page.
#pragma once

#include <chrono>
#include <string_view>

#include "recognizer.h"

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
};

// Reads one page into `result`; false when the deadline came first (the page partly read).
bool read_page(const GreyPage& page, const RecognitionSteps& steps, Clock::time_point deadline,
               RecognitionResult& result);

RecognitionResult recognise(std::string_view bytes, const RecognitionLimits& limits,
                            const RecognitionSteps& steps);

}  // namespace kalvido::server::detail
