// A sheet photographed with a phone: found against its background, warped to the sheet's
// own frame and evened out in light.
#include "recognition/photo_sheet.h"

#include "recognition/parallel.h"
#include "recognition/sheet_edges.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <utility>

namespace kalvido::server {
namespace {

// The page is looked at this many pixels along its longer side when finding the sheet.
constexpr int OVERVIEW_SIDE = 480;
// A sheet touching more of the page's border than this is a scan, not a photo of a sheet.
constexpr double MAX_BORDER_SHARE = 0.25;
// A page whose border is this bright all round is taken for a scan at a glance.
constexpr double SCAN_BORDER_SHARE = 0.6;
using detail::MAX_SHEET_SHARE;
using detail::MIN_SHEET_SHARE;
// How much of the bright shape four corners must hold to be a sheet's outline.
constexpr double MIN_QUAD_FIT = 0.92;
constexpr double A4_SHORT_MM = 210;
constexpr double A4_RATIO = 297.0 / 210;
// Side of the squares the paper's tone is estimated in, in millimetres of the sheet: wider
// than the largest receipt code, so that each holds some bare paper.
constexpr double PAPER_CELL_MM = 12;
constexpr double PAPER_TONE = 240;

struct Overview {
    int width = 0;
    int height = 0;
    int factor = 1;
    std::vector<std::uint8_t> grey;
};

Overview overview(const GreyPage& page, int threads) {
    Overview o;
    o.factor = std::max(1, (std::max(page.width, page.height) + OVERVIEW_SIDE - 1) / OVERVIEW_SIDE);
    o.width = page.width / o.factor;
    o.height = page.height / o.factor;
    o.grey.resize(static_cast<std::size_t>(o.width) * o.height);
    // Four pixels of each cell, spread over it, stand for it: the outline of a sheet needs no
    // more, and a scan is told from a photo for a few milliseconds.
    const int f = o.factor, a = f / 4, b = f - 1 - f / 4;
    share_rows(o.height, threads, [&](int y) {
        const std::uint8_t* r0 = page.pixels + static_cast<std::ptrdiff_t>(y * f + a) * page.stride;
        const std::uint8_t* r1 = page.pixels + static_cast<std::ptrdiff_t>(y * f + b) * page.stride;
        for (int x = 0; x < o.width; ++x)
            o.grey[static_cast<std::size_t>(y) * o.width + x] = static_cast<std::uint8_t>(
                (r0[x * f + a] + r0[x * f + b] + r1[x * f + a] + r1[x * f + b] + 2) / 4);
    });
    return o;
}

// Otsu's threshold: the tone that best parts the page into two classes.
int otsu(const std::vector<std::uint8_t>& grey) {
    std::array<double, 256> histogram{};
    for (const std::uint8_t v : grey) ++histogram[v];
    const double total = static_cast<double>(grey.size());
    double sum = 0;
    for (int v = 0; v < 256; ++v) sum += v * histogram[v];
    double below = 0, below_sum = 0, best = -1;
    int threshold = 128;
    for (int v = 0; v < 256; ++v) {
        below += histogram[v];
        below_sum += v * histogram[v];
        if (below == 0 || below == total) continue;
        const double m0 = below_sum / below, m1 = (sum - below_sum) / (total - below);
        const double between = below * (total - below) * (m0 - m1) * (m0 - m1);
        if (between > best) {
            best = between;
            threshold = v;
        }
    }
    return threshold;
}

// The largest 4-connected set of marked pixels, with the holes inside it filled.
std::vector<std::uint8_t> largest_region(const std::vector<std::uint8_t>& marked, int width,
                                         int height) {
    std::vector<int> label(marked.size(), -1);
    std::vector<std::size_t> sizes;
    std::deque<std::size_t> queue;
    for (std::size_t start = 0; start < marked.size(); ++start) {
        if (!marked[start] || label[start] >= 0) continue;
        const int id = static_cast<int>(sizes.size());
        std::size_t size = 0;
        label[start] = id;
        queue.push_back(start);
        while (!queue.empty()) {
            const std::size_t i = queue.front();
            queue.pop_front();
            ++size;
            const int x = static_cast<int>(i % width), y = static_cast<int>(i / width);
            const std::size_t next[4] = {i - 1, i + 1, i - width, i + width};
            const bool inside[4] = {x > 0, x + 1 < width, y > 0, y + 1 < height};
            for (int k = 0; k < 4; ++k)
                if (inside[k] && marked[next[k]] && label[next[k]] < 0) {
                    label[next[k]] = id;
                    queue.push_back(next[k]);
                }
        }
        sizes.push_back(size);
    }
    std::vector<std::uint8_t> region(marked.size(), 0);
    if (sizes.empty()) return region;
    const int id = static_cast<int>(std::max_element(sizes.begin(), sizes.end()) - sizes.begin());
    // Outside is what the page's border reaches without crossing the region.
    std::vector<std::uint8_t> outside(marked.size(), 0);
    const auto reach = [&](std::size_t i) {
        if (label[i] != id && !outside[i]) {
            outside[i] = 1;
            queue.push_back(i);
        }
    };
    for (int x = 0; x < width; ++x) {
        reach(static_cast<std::size_t>(x));
        reach(static_cast<std::size_t>(height - 1) * width + x);
    }
    for (int y = 0; y < height; ++y) {
        reach(static_cast<std::size_t>(y) * width);
        reach(static_cast<std::size_t>(y) * width + width - 1);
    }
    while (!queue.empty()) {
        const std::size_t i = queue.front();
        queue.pop_front();
        const int x = static_cast<int>(i % width), y = static_cast<int>(i / width);
        if (x > 0) reach(i - 1);
        if (x + 1 < width) reach(i + 1);
        if (y > 0) reach(i - width);
        if (y + 1 < height) reach(i + width);
    }
    for (std::size_t i = 0; i < region.size(); ++i) region[i] = !outside[i];
    return region;
}

double cross(const Point& o, const Point& a, const Point& b) {
    return (a.x - o.x) * (b.y - o.y) - (a.y - o.y) * (b.x - o.x);
}

// Convex hull (Andrew's monotone chain), counter-clockwise in x-right, y-up terms.
std::vector<Point> hull(std::vector<Point> points) {
    std::sort(points.begin(), points.end(), [](const Point& a, const Point& b) {
        return a.x < b.x || (a.x == b.x && a.y < b.y);
    });
    std::vector<Point> h(2 * points.size());
    std::size_t k = 0;
    for (const Point& p : points) {
        while (k >= 2 && cross(h[k - 2], h[k - 1], p) <= 0) --k;
        h[k++] = p;
    }
    for (std::size_t i = points.size() - 1, t = k + 1; i-- > 0;) {
        while (k >= t && cross(h[k - 2], h[k - 1], points[i]) <= 0) --k;
        h[k++] = points[i];
    }
    h.resize(k > 1 ? k - 1 : k);
    return h;
}

double area(const Point* p, std::size_t n) {
    double twice = 0;
    for (std::size_t i = 0; i < n; ++i) twice += cross({0, 0}, p[i], p[(i + 1) % n]);
    return twice / 2;
}

// The four hull points spanning the largest quadrilateral.
std::array<Point, 4> largest_quad(const std::vector<Point>& h) {
    const std::size_t n = h.size();
    std::array<Point, 4> best{};
    double best_area = -1;
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t k = i + 2; k < n; ++k) {
            // Across the diagonal i-k, the farthest hull point on each side.
            double left = 0, right = 0;
            std::size_t j = i, l = k;
            for (std::size_t m = i + 1; m < k; ++m)
                if (const double a = std::abs(cross(h[i], h[k], h[m])); a > left) left = a, j = m;
            for (std::size_t m = k + 1; m < n + i; ++m)
                if (const double a = std::abs(cross(h[i], h[k], h[m % n])); a > right)
                    right = a, l = m % n;
            if (left + right > best_area) {
                best_area = left + right;
                best = {h[i], h[j], h[k], h[l]};
            }
        }
    return best;
}

double distance(const Point& a, const Point& b) {
    return std::hypot(a.x - b.x, a.y - b.y);
}

// Solves the 8×8 system of a homography taking `from` to `to`.
std::array<double, 9> homography(const std::array<Point, 4>& from, const std::array<Point, 4>& to) {
    double m[8][9] = {};
    for (int i = 0; i < 4; ++i) {
        const double x = from[i].x, y = from[i].y, u = to[i].x, v = to[i].y;
        const double r0[9] = {x, y, 1, 0, 0, 0, -u * x, -u * y, u};
        const double r1[9] = {0, 0, 0, x, y, 1, -v * x, -v * y, v};
        std::copy(r0, r0 + 9, m[2 * i]);
        std::copy(r1, r1 + 9, m[2 * i + 1]);
    }
    for (int c = 0; c < 8; ++c) {
        int pivot = c;
        for (int r = c + 1; r < 8; ++r)
            if (std::abs(m[r][c]) > std::abs(m[pivot][c])) pivot = r;
        std::swap(m[c], m[pivot]);
        for (int r = 0; r < 8; ++r) {
            if (r == c || m[c][c] == 0) continue;
            const double f = m[r][c] / m[c][c];
            for (int k = c; k < 9; ++k) m[r][k] -= f * m[c][k];
        }
    }
    std::array<double, 9> h{};
    for (int i = 0; i < 8; ++i) h[i] = m[i][i] != 0 ? m[i][8] / m[i][i] : 0;
    h[8] = 1;
    return h;
}

// The homography taking the upright sheet of `width` × `height` pixels to the photo.
std::array<double, 9> sheet_to_photo(const Quad& corners, int width, int height) {
    const Point* c = corners.corner;
    return homography({Point{0, 0}, Point{double(width), 0}, Point{double(width), double(height)},
                       Point{0, double(height)}},
                      {c[0], c[1], c[2], c[3]});
}

// Catmull-Rom weights of the four pixels around a point `f` (0 ≤ f < 1) past the second.
std::array<float, 4> cubic_weights(float f) {
    const float f2 = f * f, f3 = f2 * f;
    return {(-f3 + 2 * f2 - f) / 2, (3 * f3 - 5 * f2 + 2) / 2, (-3 * f3 + 4 * f2 + f) / 2,
            (f3 - f2) / 2};
}

// The photo's tone at (x, y), pixel centres at whole numbers, interpolated bicubically.
std::uint8_t bicubic(const GreyPage& page, double x, double y) {
    const int ix = static_cast<int>(std::floor(x)), iy = static_cast<int>(std::floor(y));
    const auto wx = cubic_weights(static_cast<float>(x - ix));
    const auto wy = cubic_weights(static_cast<float>(y - iy));
    float sum = 0;
    for (int j = 0; j < 4; ++j) {
        const int row = std::clamp(iy - 1 + j, 0, page.height - 1);
        const std::uint8_t* r = page.pixels + static_cast<std::ptrdiff_t>(row) * page.stride;
        float across = 0;
        for (int i = 0; i < 4; ++i)
            across +=
                wx[static_cast<std::size_t>(i)] * r[std::clamp(ix - 1 + i, 0, page.width - 1)];
        sum += wy[static_cast<std::size_t>(j)] * across;
    }
    return static_cast<std::uint8_t>(std::clamp(sum + 0.5f, 0.0f, 255.0f));
}

// The paper's tone around each point: the lightest small patch of each cell, carried over
// neighbouring cells (a code may fill one) and spread smoothly between cell centres.
// Rows of cells are shared out over up to `threads` threads.
std::vector<float> paper_tone(const OwnedPage& page, int cell, int threads) {
    const int patch = std::max(2, cell / 8);
    const int cw = (page.width + cell - 1) / cell, ch = (page.height + cell - 1) / cell;
    std::vector<float> lightest(static_cast<std::size_t>(cw) * ch, 0);
    share_out(ch, threads, [&](int cy) {
        for (int cx = 0; cx < cw; ++cx) {
            float best = 0;
            for (int py = cy * cell; py + patch <= std::min(page.height, (cy + 1) * cell);
                 py += patch)
                for (int px = cx * cell; px + patch <= std::min(page.width, (cx + 1) * cell);
                     px += patch) {
                    unsigned sum = 0;
                    for (int y = py; y < py + patch; ++y)
                        for (int x = px; x < px + patch; ++x)
                            sum += page.pixels[static_cast<std::size_t>(y) * page.width + x];
                    best = std::max(best, static_cast<float>(sum) / (patch * patch));
                }
            lightest[static_cast<std::size_t>(cy) * cw + cx] = std::max(best, 1.0f);
        }
    });
    std::vector<float> tone = lightest;
    for (int cy = 0; cy < ch; ++cy)
        for (int cx = 0; cx < cw; ++cx) {
            // The median of the 3×3 cells: a cell inside a code or a shadow's edge is evened out.
            std::vector<float> around;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    const int x = cx + dx, y = cy + dy;
                    if (x >= 0 && y >= 0 && x < cw && y < ch)
                        around.push_back(lightest[static_cast<std::size_t>(y) * cw + x]);
                }
            std::nth_element(around.begin(), around.begin() + around.size() / 2, around.end());
            tone[static_cast<std::size_t>(cy) * cw + cx] = std::max(
                lightest[static_cast<std::size_t>(cy) * cw + cx] * 0.9f, around[around.size() / 2]);
        }
    return tone;
}

// One row of the upright sheet sampled from the photo through the homography `h` (sheet
// to photo): exactly every few pixels and linearly between, bilinear from the photo.
void warp_row(const GreyPage& page, const std::array<double, 9>& h, int y, OwnedPage& out) {
    constexpr int STEP = 16;
    const double v = y + 0.5;
    const auto source = [&](double u) {
        const double w = h[6] * u + h[7] * v + h[8];
        return Point{(h[0] * u + h[1] * v + h[2]) / w - 0.5,
                     (h[3] * u + h[4] * v + h[5]) / w - 0.5};
    };
    std::uint8_t* row = &out.pixels[static_cast<std::size_t>(y) * out.width];
    const double max_x = page.width - 1.001, max_y = page.height - 1.001;
    for (int x0 = 0; x0 < out.width; x0 += STEP) {
        const int x1 = std::min(out.width, x0 + STEP);
        const Point a = source(x0 + 0.5), b = source(x1 + 0.5);
        const double dx = (b.x - a.x) / (x1 - x0), dy = (b.y - a.y) / (x1 - x0);
        for (int x = x0; x < x1; ++x) {
            const double sx = std::clamp(a.x + dx * (x - x0), 0.0, max_x);
            const double sy = std::clamp(a.y + dy * (x - x0), 0.0, max_y);
            const int ix = static_cast<int>(sx), iy = static_cast<int>(sy);
            const int fx = static_cast<int>((sx - ix) * 256),
                      fy = static_cast<int>((sy - iy) * 256);
            const std::uint8_t* r0 = page.pixels + static_cast<std::ptrdiff_t>(iy) * page.stride;
            const std::uint8_t* r1 = iy + 1 < page.height ? r0 + page.stride : r0;
            const int ix1 = std::min(ix + 1, page.width - 1);
            const int top = r0[ix] * (256 - fx) + r0[ix1] * fx;
            const int bottom = r1[ix] * (256 - fx) + r1[ix1] * fx;
            row[x] = static_cast<std::uint8_t>((top * (256 - fy) + bottom * fy + (1 << 15)) >> 16);
        }
    }
}

// One row divided by the paper's tone, spread bilinearly between the cells' centres.
void even_row(const std::vector<float>& tone, int cell, int y, OwnedPage& out) {
    const int cw = (out.width + cell - 1) / cell, ch = (out.height + cell - 1) / cell;
    const double gy = (y + 0.5) / cell - 0.5;
    const int cy = static_cast<int>(std::floor(gy));
    const float fy = static_cast<float>(gy - cy);
    const std::size_t top = static_cast<std::size_t>(std::clamp(cy, 0, ch - 1)) * cw;
    const std::size_t bottom = static_cast<std::size_t>(std::clamp(cy + 1, 0, ch - 1)) * cw;
    std::vector<float> gain(static_cast<std::size_t>(cw));
    for (std::size_t c = 0; c < gain.size(); ++c)
        gain[c] =
            static_cast<float>(PAPER_TONE) / (tone[top + c] * (1 - fy) + tone[bottom + c] * fy);
    std::uint8_t* row = &out.pixels[static_cast<std::size_t>(y) * out.width];
    for (int x = 0; x < out.width; ++x) {
        const float gx = (x + 0.5f) / cell - 0.5f;
        const int cx = static_cast<int>(std::floor(gx));
        const float fx = gx - cx;
        const float g = gain[static_cast<std::size_t>(std::clamp(cx, 0, cw - 1))] * (1 - fx) +
                        gain[static_cast<std::size_t>(std::clamp(cx + 1, 0, cw - 1))] * fx;
        row[x] = static_cast<std::uint8_t>(std::min(255.0f, row[x] * g));
    }
}

// The outline of the largest bright region as four corners, if four corners hold nearly
// all of it and it covers a sheet's share of the page without running along its border.
std::optional<std::array<Point, 4>> brightest_quad(const Overview& o,
                                                   const std::vector<std::uint8_t>& bright) {
    const std::vector<std::uint8_t> region = largest_region(bright, o.width, o.height);
    std::size_t filled = 0, border = 0;
    std::vector<Point> edge;
    for (int y = 0; y < o.height; ++y)
        for (int x = 0; x < o.width; ++x) {
            const std::size_t i = static_cast<std::size_t>(y) * o.width + x;
            if (!region[i]) continue;
            ++filled;
            const bool on_border = x == 0 || y == 0 || x + 1 == o.width || y + 1 == o.height;
            border += on_border;
            if (on_border || !region[i - 1] || !region[i + 1] || !region[i - o.width] ||
                !region[i + o.width])
                edge.push_back({x + 0.5, y + 0.5});
        }
    const double page_area = double(o.width) * o.height;
    if (border > MAX_BORDER_SHARE * 2 * (o.width + o.height) ||
        filled < MIN_SHEET_SHARE * page_area || filled > MAX_SHEET_SHARE * page_area)
        return std::nullopt;
    const std::vector<Point> outline = hull(edge);
    if (outline.size() < 4) return std::nullopt;
    const std::array<Point, 4> q = largest_quad(outline);
    if (std::abs(area(q.data(), 4)) < MIN_QUAD_FIT * filled) return std::nullopt;
    return q;
}

// `q` going round clockwise on the page from an end of a short side, if it has a sheet's
// proportions as seen at up to a steep angle: one pair of sides clearly the longer.
std::optional<std::array<Point, 4>> sheet_shaped(std::optional<std::array<Point, 4>> q) {
    if (!q) return std::nullopt;
    if (area(q->data(), 4) < 0) std::reverse(q->begin(), q->end());
    const double a = distance((*q)[0], (*q)[1]) + distance((*q)[2], (*q)[3]);
    const double b = distance((*q)[1], (*q)[2]) + distance((*q)[3], (*q)[0]);
    const double ratio = std::max(a, b) / std::min(a, b);
    if (ratio < 1.1 || ratio > 2) return std::nullopt;
    if (a > b) std::rotate(q->begin(), q->begin() + 1, q->end());
    return q;
}

}  // namespace

std::optional<Quad> find_photographed_sheet(const GreyPage& page, int threads) {
    if (page.width < 64 || page.height < 64) return std::nullopt;
    const Overview o = overview(page, threads);
    const int threshold = otsu(o.grey);
    std::vector<std::uint8_t> bright(o.grey.size());
    for (std::size_t i = 0; i < bright.size(); ++i) bright[i] = o.grey[i] > threshold;
    std::size_t bright_border = 0;
    for (int x = 0; x < o.width; ++x)
        bright_border += bright[static_cast<std::size_t>(x)] +
                         bright[static_cast<std::size_t>(o.height - 1) * o.width + x];
    for (int y = 0; y < o.height; ++y)
        bright_border += bright[static_cast<std::size_t>(y) * o.width] +
                         bright[static_cast<std::size_t>(y) * o.width + o.width - 1];
    if (bright_border > SCAN_BORDER_SHARE * 2 * (o.width + o.height)) return std::nullopt;
    // The brightest region's outline first; where other papers touch the sheet, or light and
    // shadow part it, that region is no sheet, and its straight edges tell it instead.
    // That region's outline may hold other papers too, though, so it is taken first only when
    // its sides are edges all along, and last when no four edges close a sheet.
    const std::optional<std::array<Point, 4>> region = sheet_shaped(brightest_quad(o, bright));
    std::optional<std::array<Point, 4>> q;
    if (region && detail::outlines_sheet(o.grey.data(), o.width, o.height, *region, threads))
        q = region;
    if (!q) q = sheet_shaped(detail::sheet_from_edges(o.grey.data(), o.width, o.height, threads));
    if (!q) q = region;
    if (!q) return std::nullopt;
    Quad corners;
    for (int i = 0; i < 4; ++i)
        corners.corner[i] = {(*q)[static_cast<std::size_t>(i)].x * o.factor,
                             (*q)[static_cast<std::size_t>(i)].y * o.factor};
    return corners;
}

OwnedPage rectified_sheet(const GreyPage& page, const Quad& corners, double min_dpi, int threads) {
    const Point* c = corners.corner;
    // As many pixels across as the photo gives the sheet, or `min_dpi`'s worth, whichever is
    // more, but no more than twice as many.
    const double native = (distance(c[0], c[1]) + distance(c[3], c[2])) / 2;
    const double wanted = min_dpi * A4_SHORT_MM / 25.4;
    const double across = std::min(std::max(native, wanted), 2 * native);
    OwnedPage out;
    out.width = std::max(1, static_cast<int>(across));
    out.height = std::max(1, static_cast<int>(across * A4_RATIO));
    out.dpi = out.width / (A4_SHORT_MM / 25.4);
    out.pixels.resize(static_cast<std::size_t>(out.width) * out.height);
    const std::array<double, 9> h = sheet_to_photo(corners, out.width, out.height);
    share_rows(out.height, threads, [&](int y) { warp_row(page, h, y, out); });
    return out;
}

OwnedPage sheet_detail(const GreyPage& page, const Quad& corners, int sheet_width, int sheet_height,
                       const Box& area, double scale) {
    const std::array<double, 9> h = sheet_to_photo(corners, sheet_width, sheet_height);
    OwnedPage out;
    out.width = std::max(1, static_cast<int>((area.right - area.left) * scale));
    out.height = std::max(1, static_cast<int>((area.bottom - area.top) * scale));
    out.pixels.resize(static_cast<std::size_t>(out.width) * out.height);
    for (int y = 0; y < out.height; ++y) {
        const double v = area.top + (y + 0.5) / scale;
        for (int x = 0; x < out.width; ++x) {
            const double u = area.left + (x + 0.5) / scale;
            const double w = h[6] * u + h[7] * v + h[8];
            out.pixels[static_cast<std::size_t>(y) * out.width + x] =
                bicubic(page, (h[0] * u + h[1] * v + h[2]) / w - 0.5,
                        (h[3] * u + h[4] * v + h[5]) / w - 0.5);
        }
    }
    return out;
}

OwnedPage sharpened(const OwnedPage& sheet, double radius_mm, double amount, int threads) {
    // A Gaussian blur as three box blurs of about its width, each a running sum.
    const double sigma = std::max(0.8, radius_mm * sheet.dpi / 25.4);
    const int lower = (static_cast<int>(std::sqrt(4 * sigma * sigma + 1)) - 1) / 2 * 2 + 1;
    const int lower_passes = static_cast<int>(std::lround(
        (12 * sigma * sigma - 3.0 * lower * lower - 12.0 * lower - 9) / (-4.0 * lower - 4)));
    const int w = sheet.width, h = sheet.height;
    const int bands = std::max(1, threads) * 4;
    // The first pass reads the sheet itself; the last leaves `next` free for the outcome.
    std::vector<std::uint8_t> blur(sheet.pixels.size()), next(blur.size());
    for (int pass = 0; pass < 3; ++pass) {
        const int r = (pass < lower_passes ? lower : lower + 2) / 2, n = 2 * r + 1;
        const std::vector<std::uint8_t>& source = pass == 0 ? sheet.pixels : blur;
        share_rows(h, threads, [&](int y) {
            const std::uint8_t* in = &source[static_cast<std::size_t>(y) * w];
            std::uint8_t* out = &next[static_cast<std::size_t>(y) * w];
            int sum = 0;
            for (int i = -r; i <= r; ++i) sum += in[std::clamp(i, 0, w - 1)];
            for (int x = 0; x < w; ++x) {
                out[x] = static_cast<std::uint8_t>((sum + n / 2) / n);
                sum += in[std::min(x + r + 1, w - 1)] - in[std::max(x - r, 0)];
            }
        });
        share_out(bands, threads, [&](int band) {
            const int x0 = w * band / bands, x1 = w * (band + 1) / bands;
            std::vector<int> sum(static_cast<std::size_t>(x1 - x0), 0);
            const auto row = [&](int y) {
                return &next[static_cast<std::size_t>(std::clamp(y, 0, h - 1)) * w];
            };
            for (int i = -r; i <= r; ++i)
                for (int x = x0; x < x1; ++x) sum[static_cast<std::size_t>(x - x0)] += row(i)[x];
            for (int y = 0; y < h; ++y) {
                std::uint8_t* out = &blur[static_cast<std::size_t>(y) * w];
                const std::uint8_t *in = row(y + r + 1), *gone = row(y - r);
                for (int x = x0; x < x1; ++x) {
                    int& s = sum[static_cast<std::size_t>(x - x0)];
                    out[x] = static_cast<std::uint8_t>((s + n / 2) / n);
                    s += in[x] - gone[x];
                }
            }
        });
    }
    // Each pixel pushed away from its surroundings' tone.
    OwnedPage out{std::move(next), sheet.width, sheet.height, sheet.dpi};
    const int gain = static_cast<int>(std::lround(amount * 256));
    share_rows(h, threads, [&](int y) {
        const std::size_t row = static_cast<std::size_t>(y) * w;
        for (std::size_t i = row; i < row + static_cast<std::size_t>(w); ++i) {
            const int v = sheet.pixels[i];
            out.pixels[i] =
                static_cast<std::uint8_t>(std::clamp(v + ((v - blur[i]) * gain >> 8), 0, 255));
        }
    });
    return out;
}

void even_light(OwnedPage& sheet, int threads) {
    const int cell = std::max(16, static_cast<int>(PAPER_CELL_MM * sheet.dpi / 25.4));
    const std::vector<float> tone = paper_tone(sheet, cell, threads);
    share_rows(sheet.height, threads, [&](int y) { even_row(tone, cell, y, sheet); });
}

}  // namespace kalvido::server
