// Hostile and broken scans for the robustness tests, made in memory.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kalvido::server::testing {

// A well-formed PDF whose objects 1.. are `objects` (object 1 must be the catalogue).
std::string make_pdf(const std::vector<std::string>& objects);
// `pages` empty pages of one inch square.
std::string pdf_with_pages(int pages);
// One A4 page drawing a grey image that declares side x side pixels, its data a deflate
// stream of zeros: small on disk, side² bytes once inflated.
std::string pdf_with_inflating_image(int side);
// One A4 page filled by one grey image of width x height pixels whose stream holds `data`
// under the given filter ("DCTDecode" for a JPEG's bytes, "FlateDecode" for zlib's).
std::string pdf_with_image(const std::string& data, int width, int height,
                           const std::string& filter);
// The pixels of a grey image as zlib compresses them, for pdf_with_image.
std::string zlib_compressed(const std::string& pixels);
// One page of the given size in points, nothing on it.
std::string pdf_with_page_size(double width_pt, double height_pt);
// Image headers that declare width x height pixels, followed by a little data.
std::string png_declaring(unsigned width, unsigned height);
std::string bmp_declaring(int width, int height);

}  // namespace kalvido::server::testing
