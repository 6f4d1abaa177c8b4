// The outline of a photographed sheet found from its straight edges: where the sheet touches
// other papers, or light and shadow part it, the brightest region is no sheet, but its
// sides are still four straight edges with the paper on their brighter side.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "recognition/sheet_layout.h"

namespace kalvido::server::detail {

// Share of the picture a photographed sheet covers, however it is found.
constexpr double MIN_SHEET_SHARE = 0.2;
constexpr double MAX_SHEET_SHARE = 0.97;

// The corners, going round, of the largest quadrilateral of `grey` (a small overview of the
// photo, `width` × `height`, one byte a pixel) whose four sides run along straight edges
// darker outside than inside for most of their length inside the picture; a corner may lie
// outside it. Nothing when no four such edges close a shape covering a fifth of the picture
// or more. The whole-picture passes run in bands on up to `threads` threads.
std::optional<std::array<Point, 4>> sheet_from_edges(const std::uint8_t* grey, int width,
                                                     int height, int threads = 1);

// Whether each side of `q` (corners going round, in `grey`'s pixels) runs along such an
// edge for most of its length inside the picture: a bright region's outline that is the
// sheet's, not the sheet and another paper together.
bool outlines_sheet(const std::uint8_t* grey, int width, int height, const std::array<Point, 4>& q,
                    int threads = 1);

}  // namespace kalvido::server::detail
