// A sheet photographed with a phone: found against its background, warped to the sheet's
// own frame and evened out in light, so that it reads as a scan does.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "recognition/recognizer.h"
#include "recognition/sheet_layout.h"

namespace kalvido::server {

// A page whose pixels it owns.
struct OwnedPage {
    std::vector<std::uint8_t> pixels;
    int width = 0;
    int height = 0;
    double dpi = 0;

    GreyPage view() const { return {pixels.data(), width, height, width, dpi}; }
};

// The corners of a sheet of paper lying on a darker background, in page pixels, going round
// the sheet clockwise on the page from a corner of one of its short sides; nothing when the
// page is no such photo (a scan, where the sheet is the whole page, or a page on which no
// four-cornered bright shape stands out). `threads` share the whole-picture passes.
std::optional<Quad> find_photographed_sheet(const GreyPage& page, int threads = 1);

// The sheet inside `corners` warped to an upright rectangle of A4's proportions, sampled
// once from the photo's own pixels at no less than `min_dpi` (up to twice the photo's
// own density). `threads` share the work.
OwnedPage rectified_sheet(const GreyPage& page, const Quad& corners, double min_dpi, int threads);

// The part `area` of the sheet that rectified_sheet() made `sheet_width` × `sheet_height`
// pixels, sampled afresh from the photo at `scale` times that density (bicubic): a small
// code's modules read from the photo's own pixels once rather than from the sheet
// resampled again.
OwnedPage sheet_detail(const GreyPage& page, const Quad& corners, int sheet_width, int sheet_height,
                       const Box& area, double scale);

// Each pixel divided by the paper's tone as estimated around it, so that light gradients,
// shadows and vignetting leave paper evenly light. Receipts and the sheet they are glued
// on then look alike too.
void even_light(OwnedPage& sheet, int threads);

// `sheet` sharpened hard (an unsharp mask against a Gaussian of `radius_mm` on the sheet): a
// phone's defocus or shake fills a small code's finder rings and light modules, which this
// brings back far enough for them to be found and read. `threads` share the work.
OwnedPage sharpened(const OwnedPage& sheet, double radius_mm, double amount, int threads);

}  // namespace kalvido::server
