// Reads a code's modules straight off the page, from the centres of its three finder
// patterns: for codes whose modules are too faint, blurred or few pixels wide for the
// decoder's own sampling, which decides each module from a single pixel.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "recognition/recognizer.h"
#include "recognition/sheet_layout.h"

namespace kalvido::server {

// Centres of a code's finder patterns in page pixels (a pixel spans [x, x + 1)), named as
// in the code's own frame, and the module size the finders showed.
struct FinderTrio {
    Point top_left;
    Point top_right;
    Point bottom_left;
    double module = 0;
};

// A code as black and white modules, drawn clean for the decoder: `scale` pixels a module
// and a four-module quiet zone. `corners` are where the code's outer corners lie on the page.
struct CleanCode {
    std::vector<std::uint8_t> pixels;
    int side = 0;
    Quad corners;

    GreyPage view() const { return {pixels.data(), side, side, side}; }
};

// The trio with each finder's centre found again on the grey pixels: the middle of the
// finder's dark core, along the code's two axes, where a scan across the finder shows
// the core between its light ring's edges. A centre the scan cannot place stays as it was.
FinderTrio refined_trio(const GreyPage& page, const FinderTrio& trio);

// Tries the sizes of code the finders' spacing allows, each grid fitted to the code's
// timing and alignment patterns, each read with a few thresholds; hands every drawing to
// `decode` until it returns true. True when one was decoded. `unfitted_too`: when no size's
// timing patterns fit (blurred away), the size the finders' module suggests is read as well.
bool read_module_grid(const GreyPage& page, const FinderTrio& trio,
                      const std::function<bool(const CleanCode&)>& decode,
                      bool unfitted_too = false);

}  // namespace kalvido::server
