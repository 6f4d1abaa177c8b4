// Finds QR-code-like symbols by their three finder patterns, whether or not they can be read.
#pragma once

#include <vector>

#include "recognition/module_grid.h"
#include "recognition/receipt_payload.h"
#include "recognition/recognizer.h"

namespace kalvido::server {

struct QrLikeSymbol {
    Box box;  // bounds of the trio with a margin, in page pixels
    FinderTrio finders;
    bool guess = false;  // one finder only inferred from the other two: maybe no code at all
};

// Every trio of finder patterns laid out as in a QR code (two equal sides at a right
// angle), and codes of which two finders were found and the third is likely where the
// pair puts it. Lets the service count the codes it could not read.
// The page is sharpened first (blurred scans), or smoothed when `screened` (a copy made
// in a printer's "photo" mode). The whole-page passes run in bands on up to `threads`
// threads, with the same outcome. A page of A4 at 300 dpi is searched at half its
// resolution.
std::vector<QrLikeSymbol> find_qr_like_symbols(const GreyPage& page, bool screened = false,
                                               int threads = 1);

// Finders of codes with modules from `least` to below `most` pixels wide, only.
struct ModuleRange {
    double least = 0;
    double most = 0;
};

// The same search at full resolution, for small codes whose finders a search at half
// resolution blurs together: only finders of `modules` are kept, so that paper grain and
// print of other sizes cost nothing.
std::vector<QrLikeSymbol> find_small_qr_like_symbols(const GreyPage& page, ModuleRange modules,
                                                     int threads = 1);

// Whether the trio has a QR code's build beyond its three finders: for a size of code its
// finders' spacing and module allow (versions 1 to 10), timing patterns of alternating
// modules between the finders, and a light quiet zone outside them. Texture and print that
// happen to show three finder-like blobs fail it.
bool has_code_structure(const GreyPage& page, const FinderTrio& trio);

// A place that may be one finder of a code the trio search did not put together: a finder
// of a candidate no step read, its module as the search measured it (page pixels).
struct FinderAnchor {
    Point centre;
    double module = 0;
};

// Codes built around single finders: an anchor that looks like a finder once moved within a
// module, turned to its own axes and scaled to its own module is searched from for the
// code's other two finders, along those axes at the spacings codes of versions 1 to 10
// allow. Two places that look like finders and complete a trio with a code's build
// (has_code_structure) make a symbol. Anchors apart run on up to `threads` threads, with the
// same outcome.
std::vector<QrLikeSymbol> trios_around(const GreyPage& page,
                                       const std::vector<FinderAnchor>& anchors, int threads = 1);

// Bounds of the parallelogram the trio's centres span, widened by `margin` on every side:
// a symbol's box as the search draws it.
Box trio_box(const FinderTrio& trio, double margin);

}  // namespace kalvido::server
