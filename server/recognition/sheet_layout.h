// Where each receipt glued on a sheet begins, seen from the QR code printed at its bottom.
#pragma once

#include "recognition/recognizer.h"

namespace kalvido::server {

struct Point {
    double x = 0;
    double y = 0;
};

// Corners of a code as the decoder gives them: top-left, top-right, bottom-right and
// bottom-left in the code's own frame, in page pixels.
struct Quad {
    Point corner[4];
};

// How far above the code's top edge, in pixels, its receipt's paper starts. The walk goes
// up the receipt along the code's own axis; it stops where the sheet shows (a tone other
// than the receipt's paper for a millimetre) or, when paper and sheet look alike, at the
// topmost printed line before a long blank. Without the page's resolution it is taken
// for an A4 sheet.
double paper_above(const GreyPage& page, const Quad& code);

}  // namespace kalvido::server
