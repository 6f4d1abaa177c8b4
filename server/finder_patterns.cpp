// Finds QR-code-like symbols by their three finder patterns, whether or not they can be read.
#include "finder_patterns.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace kalvido::server {
namespace {

// Above this many finder candidates the page is not a sheet of receipts (noise, a photo)
// and the trio search would only cost time.
constexpr std::size_t MAX_FINDERS = 400;
// Standard deviation of tones below which a window is bare paper (noise, JPEG ringing).
constexpr double MIN_SPREAD = 6;
constexpr int SHARPEN = 2;

struct Finder {
    double x = 0;
    double y = 0;
    double module = 0;
    int hits = 0;
};

// Grey page reduced by a whole factor and thresholded against the local mean, so that
// uneven scanner lighting does not swallow the codes.
struct Binary {
    int width = 0;
    int height = 0;
    int factor = 1;
    std::vector<std::uint8_t> black;  // 1 for dark pixels

    bool at(int x, int y) const { return black[static_cast<std::size_t>(y) * width + x] != 0; }
};

// Unsharp mask against the 3×3 mean: a blurred scan's thin white ring around a finder's
// centre would otherwise sink below the local mean and the pattern be lost.
void sharpen(std::vector<std::uint8_t>& grey, int width, int height, bool screened) {
    const std::vector<std::uint8_t> in = grey;
    for (int y = 1; y + 1 < height; ++y)
        for (int x = 1; x + 1 < width; ++x) {
            int sum = 0;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx)
                    sum += in[static_cast<std::size_t>(y + dy) * width + x + dx];
            const int v = in[static_cast<std::size_t>(y) * width + x];
            // A halftone screen's dots are smoothed away instead.
            grey[static_cast<std::size_t>(y) * width + x] = static_cast<std::uint8_t>(
                screened ? sum / 9 : std::clamp(v + (v * 9 - sum) * SHARPEN / 9, 0, 255));
        }
}

Binary binarise(const GreyPage& page, bool screened) {
    Binary b;
    // A4 at 300 dpi is halved: codes keep three or more pixels per module, at a quarter the work.
    b.factor = std::max(1, std::min(page.width, page.height) / 1200);
    const int f = b.factor;
    b.width = page.width / f;
    b.height = page.height / f;
    std::vector<std::uint8_t> grey(static_cast<std::size_t>(b.width) * b.height);
    for (int y = 0; y < b.height; ++y)
        for (int x = 0; x < b.width; ++x) {
            unsigned sum = 0;
            for (int dy = 0; dy < f; ++dy) {
                const std::uint8_t* row =
                    page.pixels + static_cast<std::size_t>(y * f + dy) * page.stride;
                for (int dx = 0; dx < f; ++dx) sum += row[x * f + dx];
            }
            grey[static_cast<std::size_t>(y) * b.width + x] =
                static_cast<std::uint8_t>(sum / (f * f));
        }
    sharpen(grey, b.width, b.height, screened);
    // Integral images of the tones and their squares, for each window's mean and spread.
    const int w1 = b.width + 1;
    std::vector<std::uint32_t> sums(static_cast<std::size_t>(w1) * (b.height + 1), 0);
    std::vector<std::uint64_t> squares(sums.size(), 0);
    for (int y = 0; y < b.height; ++y) {
        std::uint32_t row = 0;
        std::uint64_t row2 = 0;
        for (int x = 0; x < b.width; ++x) {
            const std::uint32_t v = grey[static_cast<std::size_t>(y) * b.width + x];
            row += v;
            row2 += v * v;
            const std::size_t at = static_cast<std::size_t>(y + 1) * w1 + x + 1;
            sums[at] = sums[at - w1] + row;
            squares[at] = squares[at - w1] + row2;
        }
    }
    auto window = [w1](const auto& table, int x0, int y0, int x1, int y1) {
        return table[static_cast<std::size_t>(y1) * w1 + x1] -
               table[static_cast<std::size_t>(y0) * w1 + x1] -
               table[static_cast<std::size_t>(y1) * w1 + x0] +
               table[static_cast<std::size_t>(y0) * w1 + x0];
    };
    const int r = std::max(15, std::min(b.width, b.height) / 80);
    b.black.assign(grey.size(), 0);
    for (int y = 0; y < b.height; ++y) {
        const int y0 = std::max(0, y - r), y1 = std::min(b.height, y + r + 1);
        for (int x = 0; x < b.width; ++x) {
            const int x0 = std::max(0, x - r), x1 = std::min(b.width, x + r + 1);
            const double n = static_cast<double>((y1 - y0) * (x1 - x0));
            const double mean = window(sums, x0, y0, x1, y1) / n;
            const double spread = window(squares, x0, y0, x1, y1) / n - mean * mean;
            const int p = grey[static_cast<std::size_t>(y) * b.width + x];
            // Faded thermal print may be only forty grey levels darker than its paper, so
            // any window with a print's spread is split at its mean; bare paper's noise is not.
            b.black[static_cast<std::size_t>(y) * b.width + x] =
                spread > MIN_SPREAD * MIN_SPREAD && p < mean - 3;
        }
    }
    return b;
}

// Runs in the proportion 1:1:3:1:1, the signature of a finder pattern at any angle.
bool finder_ratio(const int runs[5], double& module) {
    const int total = runs[0] + runs[1] + runs[2] + runs[3] + runs[4];
    if (total < 7) return false;
    module = total / 7.0;
    const double slack = module * 0.7;
    return std::abs(runs[0] - module) < slack && std::abs(runs[1] - module) < slack &&
           std::abs(runs[2] - 3 * module) < 3 * slack && std::abs(runs[3] - module) < slack &&
           std::abs(runs[4] - module) < slack;
}

// Checks the column through (x, y) for the same pattern; gives its centre row.
bool cross_check_vertical(const Binary& b, int x, int y, double module, double& centre) {
    const int limit = static_cast<int>(module * 5) + 2;
    int runs[5] = {0, 0, 0, 0, 0};
    int top = y;
    while (top >= 0 && b.at(x, top)) --top, ++runs[2];
    while (top >= 0 && !b.at(x, top) && runs[1] <= limit) --top, ++runs[1];
    while (top >= 0 && b.at(x, top) && runs[0] <= limit) --top, ++runs[0];
    int bottom = y + 1;
    while (bottom < b.height && b.at(x, bottom)) ++bottom, ++runs[2];
    const int centre_end = bottom;
    while (bottom < b.height && !b.at(x, bottom) && runs[3] <= limit) ++bottom, ++runs[3];
    while (bottom < b.height && b.at(x, bottom) && runs[4] <= limit) ++bottom, ++runs[4];
    double m = 0;
    if (!finder_ratio(runs, m) || m > module * 1.6 || m < module / 1.6) return false;
    centre = centre_end - runs[2] / 2.0;
    return true;
}

std::vector<Finder> find_finders(const Binary& b) {
    std::vector<Finder> finders;
    for (int y = 0; y < b.height; ++y) {
        // Run lengths of the row, starting with white.
        std::vector<int> runs;
        std::vector<int> starts;
        bool colour = false;
        int length = 0;
        for (int x = 0; x < b.width; ++x) {
            if (b.at(x, y) != colour) {
                runs.push_back(length);
                starts.push_back(x - length);
                colour = !colour;
                length = 0;
            }
            ++length;
        }
        runs.push_back(length);
        starts.push_back(b.width - length);
        // Black runs are at odd indexes.
        for (std::size_t i = 1; i + 4 < runs.size(); i += 2) {
            double module = 0;
            if (!finder_ratio(&runs[i], module)) continue;
            const double cx = starts[i + 2] + runs[i + 2] / 2.0;
            double cy = 0;
            if (!cross_check_vertical(b, static_cast<int>(cx), y, module, cy)) continue;
            auto same = std::find_if(finders.begin(), finders.end(), [&](const Finder& f) {
                return std::abs(f.x - cx) < 2 * f.module && std::abs(f.y - cy) < 2 * f.module &&
                       module < f.module * 1.6 && module > f.module / 1.6;
            });
            if (same == finders.end()) {
                if (finders.size() > 20 * MAX_FINDERS) return {};
                finders.push_back({cx, cy, module, 1});
            } else {
                const double n = same->hits;
                same->x = (same->x * n + cx) / (n + 1);
                same->y = (same->y * n + cy) / (n + 1);
                same->module = (same->module * n + module) / (n + 1);
                ++same->hits;
            }
        }
    }
    // A real finder centre is three modules tall, so it is crossed by several rows.
    finders.erase(std::remove_if(finders.begin(), finders.end(),
                                 [](const Finder& f) { return f.hits < std::max(2.0, f.module); }),
                  finders.end());
    // A page of text may add look-alikes; the best-supported finders are kept.
    if (finders.size() > MAX_FINDERS) {
        std::nth_element(finders.begin(), finders.begin() + MAX_FINDERS, finders.end(),
                         [](const Finder& a, const Finder& b) { return a.hits > b.hits; });
        finders.resize(MAX_FINDERS);
    }
    return finders;
}

}  // namespace

std::vector<QrLikeSymbol> find_qr_like_symbols(const GreyPage& page, bool screened) {
    if (page.width < 21 || page.height < 21) return {};
    const Binary b = binarise(page, screened);
    const std::vector<Finder> f = find_finders(b);

    struct Trio {
        double score;
        std::size_t corner, a, c;
    };
    std::vector<Trio> trios;
    for (std::size_t i = 0; i < f.size(); ++i)
        for (std::size_t j = 0; j < f.size(); ++j)
            for (std::size_t k = j + 1; k < f.size(); ++k) {
                if (j == i || k == i) continue;
                const double m_max = std::max({f[i].module, f[j].module, f[k].module});
                const double m_min = std::min({f[i].module, f[j].module, f[k].module});
                if (m_max > 1.5 * m_min) continue;
                const double ax = f[j].x - f[i].x, ay = f[j].y - f[i].y;
                const double cx = f[k].x - f[i].x, cy = f[k].y - f[i].y;
                const double la = std::hypot(ax, ay), lc = std::hypot(cx, cy);
                const double side = (la + lc) / 2 / ((m_max + m_min) / 2);
                // Finder centres of versions 1 to 10 are 14 to 50 modules apart; receipt
                // codes are no larger.
                if (side < 12 || side > 60) continue;
                const double unequal = std::abs(la - lc) / std::max(la, lc);
                const double cosine = std::abs(ax * cx + ay * cy) / (la * lc);
                if (unequal > 0.2 || cosine > 0.2) continue;
                // Between its finders a code is about half dark; three finders of codes
                // side by side enclose mostly bare paper.
                int dark = 0;
                constexpr int GRID = 16;
                for (int u = 1; u < GRID; ++u)
                    for (int v = 1; v < GRID; ++v) {
                        const double px = f[i].x + (ax * u + cx * v) / GRID;
                        const double py = f[i].y + (ay * u + cy * v) / GRID;
                        if (px >= 0 && py >= 0 && px < b.width && py < b.height &&
                            b.at(static_cast<int>(px), static_cast<int>(py)))
                            ++dark;
                    }
                if (dark < (GRID - 1) * (GRID - 1) / 4) continue;
                trios.push_back({unequal + cosine, i, j, k});
            }
    std::sort(trios.begin(), trios.end(),
              [](const Trio& x, const Trio& y) { return x.score < y.score; });

    std::vector<bool> used(f.size(), false);
    std::vector<QrLikeSymbol> symbols;
    for (const Trio& t : trios) {
        if (used[t.corner] || used[t.a] || used[t.c]) continue;
        const Finder& o = f[t.corner];
        const double dx = f[t.a].x + f[t.c].x - o.x, dy = f[t.a].y + f[t.c].y - o.y;
        const double margin = 4 * o.module;
        Box box{std::min({o.x, f[t.a].x, f[t.c].x, dx}) - margin,
                std::min({o.y, f[t.a].y, f[t.c].y, dy}) - margin,
                std::max({o.x, f[t.a].x, f[t.c].x, dx}) + margin,
                std::max({o.y, f[t.a].y, f[t.c].y, dy}) + margin};
        // A finder seen twice (split by a smudge) could make a second trio for one symbol.
        const double area = (box.right - box.left) * (box.bottom - box.top);
        const bool twice = std::any_of(symbols.begin(), symbols.end(), [&](const QrLikeSymbol& s) {
            const Box& other = s.box;
            const double w = std::min(box.right, other.right * 1.0 / b.factor) -
                             std::max(box.left, other.left * 1.0 / b.factor);
            const double h = std::min(box.bottom, other.bottom * 1.0 / b.factor) -
                             std::max(box.top, other.top * 1.0 / b.factor);
            return w > 0 && h > 0 && w * h > 0.5 * area;
        });
        if (twice) continue;
        used[t.corner] = used[t.a] = used[t.c] = true;
        box.left *= b.factor;
        box.top *= b.factor;
        box.right *= b.factor;
        box.bottom *= b.factor;
        // In the code's own frame the top-right finder lies clockwise of the bottom-left
        // one, seen from the top-left (y grows downwards).
        const Finder *right = &f[t.a], *left = &f[t.c];
        if ((right->x - o.x) * (left->y - o.y) - (right->y - o.y) * (left->x - o.x) < 0)
            std::swap(right, left);
        const double scale = b.factor;
        symbols.push_back({box,
                           {{o.x * scale, o.y * scale},
                            {right->x * scale, right->y * scale},
                            {left->x * scale, left->y * scale},
                            (o.module + right->module + left->module) / 3 * scale}});
    }
    return symbols;
}

}  // namespace kalvido::server
