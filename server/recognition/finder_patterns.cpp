// Finds QR-code-like symbols by their three finder patterns, whether or not they can be read.
#include "recognition/finder_patterns.h"

#include "recognition/parallel.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

namespace kalvido::server {
namespace {

// Above this many finder candidates the page is not a sheet of receipts (noise, a photo)
// and the trio search would only cost time.
constexpr std::size_t MAX_FINDERS = 400;
// Squared standard deviation of tones below which a window is bare paper (noise, JPEG
// ringing): six grey levels.
constexpr std::int64_t MIN_SPREAD_SQUARED = 6 * 6;
constexpr int SHARPEN = 2;
// How well a place must match a finder's rings to complete a code of which two finders
// were found; below the first it is only a guess, below the second not even that.
constexpr double MIN_LIKENESS = 0.6;
constexpr double MIN_GUESS_LIKENESS = 0.1;
// How far around a lone finder, in its modules, the page is searched again.
constexpr double LONE_REACH_MODULES = 55;
// Lone finders looked around at most on one page, the best-supported first.
constexpr std::size_t MAX_LONE_FINDERS = 24;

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
void sharpen(std::vector<std::uint8_t>& grey, int width, int height, bool screened, int threads) {
    const std::vector<std::uint8_t> in = grey;
    share_rows(height, threads, [&](int y) {
        if (y < 1 || y + 1 >= height) return;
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
    });
}

// Rows are worked on in bands on up to `threads` threads; the outcome is the same.
Binary binarise(const GreyPage& page, bool screened, bool full_resolution, int threads) {
    Binary b;
    // A4 at 300 dpi is halved: codes keep three or more pixels per module, at a quarter the work.
    b.factor = full_resolution ? 1 : std::max(1, std::min(page.width, page.height) / 1200);
    const int f = b.factor;
    b.width = page.width / f;
    b.height = page.height / f;
    std::vector<std::uint8_t> grey(static_cast<std::size_t>(b.width) * b.height);
    share_rows(b.height, threads, [&](int y) {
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
    });
    sharpen(grey, b.width, b.height, screened, threads);
    // At full resolution the window stays as many pixels wide as at half: a small code's
    // finders are split at the mean of their own code, not of the receipt's print around it.
    const int r = full_resolution ? 15 : std::max(15, std::min(b.width, b.height) / 80);
    const int w = b.width, h = b.height;
    b.black.assign(grey.size(), 0);
    // Each window's mean and spread from sums of the tones and their squares: down each
    // column over the window's rows (kept running through a band of rows), then along the
    // row. A whole page's integral images would take a hundred megabytes at full resolution.
    share_bands(h, threads, [&](int first, int end) {
        std::vector<std::uint32_t> column(static_cast<std::size_t>(w), 0);
        std::vector<std::uint32_t> column2(column.size(), 0);  // (2r + 1) · 255² fits
        std::vector<std::uint32_t> sums(column.size() + 1, 0);
        std::vector<std::uint64_t> squares(sums.size(), 0);
        const auto take = [&](int y, bool in) {
            const std::uint8_t* row = &grey[static_cast<std::size_t>(y) * w];
            for (std::size_t x = 0; x < column.size(); ++x) {
                const std::uint32_t v = row[x];
                column[x] = in ? column[x] + v : column[x] - v;
                column2[x] = in ? column2[x] + v * v : column2[x] - v * v;
            }
        };
        for (int y = std::max(0, first - r); y < std::min(h, first + r); ++y) take(y, true);
        for (int y = first; y < end; ++y) {
            // The column sums cover rows [y - r, y + r], clipped at the page's edges.
            if (y + r < h) take(y + r, true);
            if (y > first && y - r - 1 >= 0) take(y - r - 1, false);
            for (std::size_t x = 0; x < column.size(); ++x) {
                sums[x + 1] = sums[x] + column[x];
                squares[x + 1] = squares[x] + column2[x];
            }
            const std::int64_t rows = std::min(h, y + r + 1) - std::max(0, y - r);
            for (int x = 0; x < w; ++x) {
                const int x0 = std::max(0, x - r), x1 = std::min(w, x + r + 1);
                const std::int64_t n = rows * (x1 - x0);
                const std::int64_t sum =
                    sums[static_cast<std::size_t>(x1)] - sums[static_cast<std::size_t>(x0)];
                const auto sum2 = static_cast<std::int64_t>(squares[static_cast<std::size_t>(x1)] -
                                                            squares[static_cast<std::size_t>(x0)]);
                const std::int64_t p = grey[static_cast<std::size_t>(y) * w + x];
                // Faded thermal print may be only forty grey levels darker than its paper, so
                // any window with a print's spread is split at its mean; bare paper's noise
                // is not. (Spread and mean compared times n², in whole numbers.)
                b.black[static_cast<std::size_t>(y) * w + x] =
                    n * sum2 - sum * sum > MIN_SPREAD_SQUARED * n * n && (p + 3) * n < sum;
            }
        }
    });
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

// Rows are scanned in bands on up to `threads` threads; their sightings are then merged
// row by row, as one thread would.
std::vector<Finder> find_finders(const Binary& b, const ModuleRange* small, int threads) {
    std::vector<std::vector<Finder>> seen(static_cast<std::size_t>(b.height));
    share_rows(b.height, threads, [&](int y) {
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
            // A sighting is one row's measure of its finder: a little wider or narrower
            // than the finder found from all of them.
            if (small && (module < small->least / 1.3 || module > small->most * 1.3)) continue;
            const double cx = starts[i + 2] + runs[i + 2] / 2.0;
            double cy = 0;
            if (!cross_check_vertical(b, static_cast<int>(cx), y, module, cy)) continue;
            seen[static_cast<std::size_t>(y)].push_back({cx, cy, module, 1});
        }
    });
    std::vector<Finder> finders;
    for (const std::vector<Finder>& row : seen)
        for (const Finder& s : row) {
            const double cx = s.x, cy = s.y, module = s.module;
            auto same = std::find_if(finders.begin(), finders.end(), [&](const Finder& f) {
                return std::abs(f.x - cx) < 2 * f.module && std::abs(f.y - cy) < 2 * f.module &&
                       module < f.module * 1.6 && module > f.module / 1.6;
            });
            if (same == finders.end()) {
                if (finders.size() > 20 * MAX_FINDERS) return {};
                finders.push_back(s);
            } else {
                const double n = same->hits;
                same->x = (same->x * n + cx) / (n + 1);
                same->y = (same->y * n + cy) / (n + 1);
                same->module = (same->module * n + module) / (n + 1);
                ++same->hits;
            }
        }
    // A real finder centre is three modules tall, so it is crossed by several rows.
    finders.erase(
        std::remove_if(finders.begin(), finders.end(),
                       [&](const Finder& f) {
                           return f.hits < std::max(2.0, f.module) ||
                                  (small && (f.module < small->least || f.module >= small->most));
                       }),
        finders.end());
    // A page of text may add look-alikes; the best-supported finders are kept.
    if (finders.size() > MAX_FINDERS) {
        std::nth_element(finders.begin(), finders.begin() + MAX_FINDERS, finders.end(),
                         [](const Finder& a, const Finder& b) { return a.hits > b.hits; });
        finders.resize(MAX_FINDERS);
    }
    return finders;
}

// A symbol found before covers most of `box`: the same code.
bool found_before(const std::vector<QrLikeSymbol>& symbols, const Box& box) {
    const double area = (box.right - box.left) * (box.bottom - box.top);
    return std::any_of(symbols.begin(), symbols.end(), [&](const QrLikeSymbol& s) {
        const double w = std::min(box.right, s.box.right) - std::max(box.left, s.box.left);
        const double h = std::min(box.bottom, s.box.bottom) - std::max(box.top, s.box.top);
        return w > 0 && h > 0 && w * h > 0.5 * area;
    });
}

// Between its finders a code is about half dark; three finders of codes side by side
// enclose mostly bare paper. `o` is the corner, `a` and `c` the other two, in binary pixels.
bool half_dark(const Binary& b, const Finder& o, const Finder& a, const Finder& c) {
    int dark = 0;
    constexpr int GRID = 16;
    for (int u = 1; u < GRID; ++u)
        for (int v = 1; v < GRID; ++v) {
            const double px = o.x + ((a.x - o.x) * u + (c.x - o.x) * v) / GRID;
            const double py = o.y + ((a.y - o.y) * u + (c.y - o.y) * v) / GRID;
            if (px >= 0 && py >= 0 && px < b.width && py < b.height &&
                b.at(static_cast<int>(px), static_cast<int>(py)))
                ++dark;
        }
    return dark >= (GRID - 1) * (GRID - 1) / 4;
}

// How much the 9×9 modules around `centre` (page pixels), along the unit axes `u` and `v`,
// look like a finder pattern with its light border: the correlation of their tones with
// the pattern's rings, from -1 to 1. A finder too faint or blurred for the run-length test
// still correlates well; a code's data area or text does not.
double finder_likeness(const GreyPage& page, Point centre, Point u, Point v, double module) {
    double sum = 0, sum2 = 0, dot = 0, ring_sum = 0, ring2 = 0;
    constexpr int N = 81;
    for (int p = -4; p <= 4; ++p)
        for (int q = -4; q <= 4; ++q) {
            double tone = 0;
            for (const double dp : {-0.25, 0.25})
                for (const double dq : {-0.25, 0.25}) {
                    const double x = centre.x + ((p + dp) * u.x + (q + dq) * v.x) * module;
                    const double y = centre.y + ((p + dp) * u.y + (q + dq) * v.y) * module;
                    const int ix = std::clamp(static_cast<int>(x), 0, page.width - 1);
                    const int iy = std::clamp(static_cast<int>(y), 0, page.height - 1);
                    tone += page.pixels[static_cast<std::size_t>(iy) * page.stride + ix];
                }
            const int r = std::max(std::abs(p), std::abs(q));
            const double dark = (r <= 1 || r == 3) ? 1 : -1;
            sum += tone;
            sum2 += tone * tone;
            dot += tone * dark;
            ring_sum += dark;
            ring2 += dark * dark;
        }
    const double tone_var = sum2 - sum * sum / N, ring_var = ring2 - ring_sum * ring_sum / N;
    if (tone_var <= 0) return 0;
    // Dark is a low tone: the sign is turned so that a finder scores near 1.
    return -(dot - sum * ring_sum / N) / std::sqrt(tone_var * ring_var);
}

// Where the third finder may lie if `f[i]` and `f[j]` are two finders of one code: off either
// end of the side they span, or across the diagonal they span. Empty when they are too close
// or too far apart for a receipt code, or of unlike sizes.
struct ThirdGuess {
    Finder third;
    int corner;  // 0: f[i], 1: f[j], 2: the third
};

std::vector<ThirdGuess> third_guesses(const Finder& fi, const Finder& fj, Point& along,
                                      Point& across) {
    std::vector<ThirdGuess> guesses;
    const double m_max = std::max(fi.module, fj.module);
    const double m_min = std::min(fi.module, fj.module);
    if (m_max > 1.5 * m_min) return guesses;
    const double module = (fi.module + fj.module) / 2;
    const double ax = fj.x - fi.x, ay = fj.y - fi.y;
    const double length = std::hypot(ax, ay);
    const double apart = length / module;  // finder centres 14 to 50 modules apart
    if (apart < 12 || apart > 60 * std::sqrt(2.0)) return guesses;
    along = {ax / length, ay / length};
    across = {-along.y, along.x};
    if (apart <= 60)
        for (const int side : {-1, 1})
            for (const int corner : {0, 1}) {
                const Finder& o = corner == 0 ? fi : fj;
                guesses.push_back(
                    {{o.x + side * across.x * length, o.y + side * across.y * length, module, 0},
                     corner});
            }
    if (apart / std::sqrt(2.0) >= 12)
        for (const int side : {-1, 1})
            guesses.push_back({{(fi.x + fj.x) / 2 + side * across.x * length / 2,
                                (fi.y + fj.y) / 2 + side * across.y * length / 2, module, 0},
                               2});
    return guesses;
}

// The guess whose place looks most like a finder, above `score` (which it raises), with the
// finder's own axes; null when none does. Guesses that would enclose bare paper are skipped.
const ThirdGuess* likeliest_third(const GreyPage& page, const Binary& b, const Finder& fi,
                                  const Finder& fj, const std::vector<ThirdGuess>& guesses,
                                  Point along, Point across, double& score, Point& u_best,
                                  Point& v_best) {
    const double scale = b.factor;
    const ThirdGuess* best = nullptr;
    for (const ThirdGuess& g : guesses) {
        const Finder& t = g.third;
        if (t.x < 0 || t.y < 0 || t.x >= b.width || t.y >= b.height) continue;
        const Finder& o = g.corner == 0 ? fi : g.corner == 1 ? fj : t;
        const Finder& a = g.corner == 0 ? fj : fi;
        const Finder& c = g.corner == 2 ? fj : t;
        if (!half_dark(b, o, a, c)) continue;
        // The finder's own axes: those of the code, whichever way round.
        Point u = along, v = across;
        if (g.corner == 2) {
            u = {(along.x + across.x) / std::sqrt(2.0), (along.y + across.y) / std::sqrt(2.0)};
            v = {-u.y, u.x};
        }
        const double likeness =
            finder_likeness(page, {t.x * scale, t.y * scale}, u, v, t.module * scale);
        if (likeness > score) {
            score = likeness;
            best = &g;
            u_best = u;
            v_best = v;
        }
    }
    return best;
}

// The pair's own centres are a pixel or so off: the third is moved to where, within a
// module, it looks most like a finder, raising `score` with it.
Finder refined_third(const GreyPage& page, int factor, const Finder& guess, Point u, Point v,
                     double& score) {
    Finder third = guess;
    for (int p = -4; p <= 4; ++p)
        for (int q = -4; q <= 4; ++q) {
            const double dx = (p * u.x + q * v.x) * guess.module / 4;
            const double dy = (p * u.y + q * v.y) * guess.module / 4;
            const double likeness =
                finder_likeness(page, {(guess.x + dx) * factor, (guess.y + dy) * factor}, u, v,
                                guess.module * factor);
            if (likeness > score) {
                score = likeness;
                third.x = guess.x + dx;
                third.y = guess.y + dy;
            }
        }
    return third;
}

// A code of which only two finders passed the run-length test (the third faint, blurred
// or smudged): for each such pair, the third is looked for where it would lie if the pair
// were two of its corners, and the place that looks most like a finder makes the trio.
// One that looks like a finder only a little is handed on as a guess (`add`'s last
// argument): the decoder may still read the code, but an unread guess is no code found.
template <typename Add>
void complete_pairs(const GreyPage& page, const Binary& b, const std::vector<Finder>& f,
                    std::vector<bool>& used, bool guesses_too, Add add) {
    struct Completion {
        double score;
        std::size_t i, j;
        Finder third;
        int corner;  // 0: f[i], 1: f[j], 2: the third
    };
    std::vector<Completion> completions;
    for (std::size_t i = 0; i < f.size(); ++i)
        for (std::size_t j = i + 1; j < f.size(); ++j) {
            if (used[i] || used[j]) continue;
            Point along, across, u, v;
            const std::vector<ThirdGuess> guesses = third_guesses(f[i], f[j], along, across);
            double score = guesses_too ? MIN_GUESS_LIKENESS : MIN_LIKENESS;
            const ThirdGuess* best =
                likeliest_third(page, b, f[i], f[j], guesses, along, across, score, u, v);
            if (!best) continue;
            const Finder third = refined_third(page, b.factor, best->third, u, v, score);
            completions.push_back({score, i, j, third, best->corner});
        }
    // The likeliest first, each finder in one code only.
    std::sort(completions.begin(), completions.end(),
              [](const Completion& x, const Completion& y) { return x.score > y.score; });
    for (const Completion& c : completions) {
        if (used[c.i] || used[c.j]) continue;
        const bool guess = c.score < MIN_LIKENESS;
        const bool added = c.corner == 0   ? add(f[c.i], f[c.j], c.third, guess)
                           : c.corner == 1 ? add(f[c.j], f[c.i], c.third, guess)
                                           : add(c.third, f[c.i], f[c.j], guess);
        if (added) used[c.i] = used[c.j] = true;
    }
}

std::vector<QrLikeSymbol> find_symbols(const GreyPage& page, bool screened, bool whole,
                                       const ModuleRange* small = nullptr, int threads = 1);
void look_around_lone_finders(const GreyPage& page, bool screened, int factor,
                              const std::vector<Finder>& finders,
                              std::vector<QrLikeSymbol>& symbols, int threads);

}  // namespace

Box trio_box(const FinderTrio& trio, double margin) {
    const Point &o = trio.top_left, &a = trio.top_right, &c = trio.bottom_left;
    const double dx = a.x + c.x - o.x, dy = a.y + c.y - o.y;
    return {std::min({o.x, a.x, c.x, dx}) - margin, std::min({o.y, a.y, c.y, dy}) - margin,
            std::max({o.x, a.x, c.x, dx}) + margin, std::max({o.y, a.y, c.y, dy}) + margin};
}

namespace {

// A code's frame on the page for one size: module (u, v), counted from the code's top-left
// corner, lies at `at(u, v)`.
struct CodeFrame {
    Point origin, across, down;  // the top-left finder's centre and one module each way

    // Pixels either side of a module's middle its tone is taken over: none on modules
    // of less than three pixels, whose middle pixel is all the module shows clearly.
    int reach() const { return std::hypot(across.x, across.y) >= 3 ? 1 : 0; }

    Point at(double u, double v) const {
        return {origin.x + (u - 3.5) * across.x + (v - 3.5) * down.x,
                origin.y + (u - 3.5) * across.y + (v - 3.5) * down.y};
    }
};

// Tone at `p`: the mean of the pixels within `reach` of it (a module's middle, clear of
// the noise and sharpening halos one pixel shows).
double tone_at(const GreyPage& page, Point p, int reach = 0) {
    const int cx = static_cast<int>(p.x), cy = static_cast<int>(p.y);
    double sum = 0;
    int count = 0;
    for (int y = cy - reach; y <= cy + reach; ++y)
        for (int x = cx - reach; x <= cx + reach; ++x) {
            sum += page.pixels[static_cast<std::ptrdiff_t>(std::clamp(y, 0, page.height - 1)) *
                                   page.stride +
                               std::clamp(x, 0, page.width - 1)];
            ++count;
        }
    return sum / count;
}

// Share of the timing pattern's modules (row 6 and column 6, between the finders) that are
// darker, or lighter, than both their neighbours as the pattern has them.
double timing_match(const GreyPage& page, const CodeFrame& f, int size) {
    int right = 0, total = 0;
    for (const bool row : {true, false}) {
        std::vector<double> tones;
        for (int k = 8; k <= size - 9; ++k)
            tones.push_back(
                tone_at(page, row ? f.at(k + 0.5, 6.5) : f.at(6.5, k + 0.5), f.reach()));
        for (std::size_t i = 1; i + 1 < tones.size(); ++i) {
            const bool dark = (i + 8) % 2 == 0;
            const double side = (tones[i - 1] + tones[i + 1]) / 2;
            right += dark ? tones[i] < side : tones[i] > side;
            ++total;
        }
    }
    return total ? double(right) / total : 0;
}

// Share of samples one to three modules outside the finders that are as light as the
// finders' light rings.
double quiet_match(const GreyPage& page, const CodeFrame& f, int size) {
    const double dark = tone_at(page, f.at(3.5, 3.5), f.reach());
    double light = 0;
    for (const auto& [u, v] : {std::pair{1.5, 3.5}, {5.5, 3.5}, {3.5, 1.5}, {3.5, 5.5}})
        light += tone_at(page, f.at(u, v), f.reach()) / 4;
    if (light - dark < 8) return 0;
    const double middle = (light + dark) / 2;
    const double s = size;
    int quiet = 0, total = 0;
    for (double along = 0.5; along < 7; along += 1)
        for (const double out : {-1.5, -2.5}) {
            const Point samples[] = {f.at(out, along),         f.at(along, out),
                                     f.at(s - out, along),     f.at(s - 7 + along, out),
                                     f.at(out, s - 7 + along), f.at(along, s - out)};
            for (const Point& p : samples) {
                quiet += tone_at(page, p, f.reach()) > middle;
                ++total;
            }
        }
    return double(quiet) / total;
}

// Timing patterns at least this well matched, and this much of the quiet zone light.
constexpr double MIN_TIMING_MATCH = 0.75;
constexpr double MIN_QUIET_MATCH = 0.8;

}  // namespace

bool has_code_structure(const GreyPage& page, const FinderTrio& trio) {
    const double span =
        (std::hypot(trio.top_right.x - trio.top_left.x, trio.top_right.y - trio.top_left.y) +
         std::hypot(trio.bottom_left.x - trio.top_left.x, trio.bottom_left.y - trio.top_left.y)) /
        2;
    for (int version = 1; version <= 10; ++version) {
        const int size = 17 + 4 * version;
        const double pitch = span / (size - 7);
        if (pitch < trio.module / 1.5 || pitch > trio.module * 1.5) continue;
        const CodeFrame f{trio.top_left,
                          {(trio.top_right.x - trio.top_left.x) / (size - 7),
                           (trio.top_right.y - trio.top_left.y) / (size - 7)},
                          {(trio.bottom_left.x - trio.top_left.x) / (size - 7),
                           (trio.bottom_left.y - trio.top_left.y) / (size - 7)}};
        if (timing_match(page, f, size) >= MIN_TIMING_MATCH &&
            quiet_match(page, f, size) >= MIN_QUIET_MATCH)
            return true;
    }
    return false;
}

std::vector<QrLikeSymbol> find_qr_like_symbols(const GreyPage& page, bool screened, int threads) {
    return find_symbols(page, screened, true, nullptr, threads);
}

std::vector<QrLikeSymbol> find_small_qr_like_symbols(const GreyPage& page, ModuleRange modules,
                                                     int threads) {
    return find_symbols(page, false, true, &modules, threads);
}

namespace {

// The finder search proper; `whole` for a page rather than a piece of one searched again.
std::vector<QrLikeSymbol> find_symbols(const GreyPage& page, bool screened, bool whole,
                                       const ModuleRange* small, int threads) {
    if (page.width < 21 || page.height < 21) return {};
    const Binary b = binarise(page, screened, small != nullptr, threads);
    const std::vector<Finder> f = find_finders(b, small, threads);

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
                if (!half_dark(b, f[i], f[j], f[k])) continue;
                trios.push_back({unequal + cosine, i, j, k});
            }
    std::sort(trios.begin(), trios.end(),
              [](const Trio& x, const Trio& y) { return x.score < y.score; });

    std::vector<QrLikeSymbol> symbols;
    // Adds the symbol of finders `o` (the corner), `a` and `c`, in binary pixels; false when
    // it is one found already.
    const auto add = [&](const Finder& o, const Finder& a, const Finder& c, bool guess) {
        // In the code's own frame the top-right finder lies clockwise of the bottom-left
        // one, seen from the top-left (y grows downwards).
        const Finder *right = &a, *left = &c;
        if ((right->x - o.x) * (left->y - o.y) - (right->y - o.y) * (left->x - o.x) < 0)
            std::swap(right, left);
        const double scale = b.factor;
        const FinderTrio trio{{o.x * scale, o.y * scale},
                              {right->x * scale, right->y * scale},
                              {left->x * scale, left->y * scale},
                              (o.module + right->module + left->module) / 3 * scale};
        const Box box = trio_box(trio, 4 * o.module * scale);
        // A finder seen twice (split by a smudge) could make a second trio for one symbol.
        if (found_before(symbols, box)) return false;
        symbols.push_back({box, trio, guess});
        return true;
    };
    std::vector<bool> used(f.size(), false);
    for (const Trio& t : trios) {
        if (used[t.corner] || used[t.a] || used[t.c]) continue;
        if (add(f[t.corner], f[t.a], f[t.c], false)) used[t.corner] = used[t.a] = used[t.c] = true;
    }
    complete_pairs(page, b, f, used, whole, add);
    if (whole && b.factor > 1)
        look_around_lone_finders(page, screened, b.factor, f, symbols, threads);
    return symbols;
}

// A finder left over on a reduced page may be one of a code whose other finders the
// reduction blurred away: its surroundings are searched again at full resolution. Lone
// finders whose surroundings overlap are searched in turn, those apart side by side on up
// to `threads` threads; what each search found is then taken in the finders' order, as one
// thread would.
void look_around_lone_finders(const GreyPage& page, bool screened, int factor,
                              const std::vector<Finder>& finders,
                              std::vector<QrLikeSymbol>& symbols, int threads) {
    const auto inside = [](const std::vector<QrLikeSymbol>& in, double x, double y) {
        return std::any_of(in.begin(), in.end(), [&](const QrLikeSymbol& s) {
            return x >= s.box.left && x <= s.box.right && y >= s.box.top && y <= s.box.bottom;
        });
    };
    std::vector<const Finder*> lone_ones;
    for (const Finder& f : finders)
        if (!inside(symbols, f.x * factor, f.y * factor)) lone_ones.push_back(&f);
    std::sort(lone_ones.begin(), lone_ones.end(),
              [](const Finder* a, const Finder* b) { return a->hits > b->hits; });
    if (lone_ones.size() > MAX_LONE_FINDERS) lone_ones.resize(MAX_LONE_FINDERS);
    struct Around {
        Point at;
        int x0, y0, x1, y1;
    };
    std::vector<Around> areas;
    for (const Finder* f : lone_ones) {
        const double x = f->x * factor, y = f->y * factor;
        // As far as the farthest finder of the largest receipt code can be.
        const double reach = LONE_REACH_MODULES * f->module * factor;
        areas.push_back({{x, y},
                         std::max(0, static_cast<int>(x - reach)),
                         std::max(0, static_cast<int>(y - reach)),
                         std::min(page.width, static_cast<int>(x + reach)),
                         std::min(page.height, static_cast<int>(y + reach))});
    }
    // The codes around one lone finder, in page pixels; text seen this close may pass for
    // finders: what is found here counts as a code only once it is read.
    const auto search = [&](const Around& a) {
        const GreyPage around{page.pixels + static_cast<std::ptrdiff_t>(a.y0) * page.stride + a.x0,
                              a.x1 - a.x0, a.y1 - a.y0, page.stride, page.dpi};
        std::vector<QrLikeSymbol> found = find_symbols(around, screened, false);
        for (QrLikeSymbol& s : found) {
            for (Point* p : {&s.finders.top_left, &s.finders.top_right, &s.finders.bottom_left})
                *p = {p->x + a.x0, p->y + a.y0};
            s.box = {s.box.left + a.x0, s.box.top + a.y0, s.box.right + a.x0, s.box.bottom + a.y0};
            s.guess = true;
        }
        return found;
    };
    // Lone finders with overlapping surroundings share a group, searched in the finders' order.
    const std::size_t n = areas.size();
    std::vector<std::size_t> group(n);
    for (std::size_t i = 0; i < n; ++i) {
        group[i] = i;
        for (std::size_t j = 0; j < i; ++j) {
            const Around &a = areas[i], &b = areas[j];
            if (a.x0 >= b.x1 || b.x0 >= a.x1 || a.y0 >= b.y1 || b.y0 >= a.y1) continue;
            const std::size_t from = group[i], to = group[j];
            for (std::size_t k = 0; k <= i; ++k)
                if (group[k] == from) group[k] = to;
        }
    }
    std::vector<std::size_t> heads;
    for (std::size_t i = 0; i < n; ++i)
        if (group[i] == i) heads.push_back(i);
    std::vector<std::vector<QrLikeSymbol>> found(n);
    std::vector<char> searched(n, 0);
    share_out(static_cast<int>(heads.size()), threads, [&](int h) {
        std::vector<QrLikeSymbol> kept;  // what this group's searches added so far
        for (std::size_t i = 0; i < n; ++i) {
            if (group[i] != heads[static_cast<std::size_t>(h)]) continue;
            const Point at = areas[i].at;
            if (inside(symbols, at.x, at.y) || inside(kept, at.x, at.y)) continue;
            found[i] = search(areas[i]);
            searched[i] = 1;
            for (const QrLikeSymbol& s : found[i]) {
                const double cx = (s.box.left + s.box.right) / 2,
                             cy = (s.box.top + s.box.bottom) / 2;
                if (!inside(symbols, cx, cy) && !inside(kept, cx, cy)) kept.push_back(s);
            }
        }
    });
    // Taken in order: a finder inside a code an earlier one found is passed over.
    for (std::size_t i = 0; i < n; ++i) {
        if (inside(symbols, areas[i].at.x, areas[i].at.y)) continue;
        if (!searched[i]) found[i] = search(areas[i]);
        for (const QrLikeSymbol& s : found[i])
            if (!inside(symbols, (s.box.left + s.box.right) / 2, (s.box.top + s.box.bottom) / 2))
                symbols.push_back(s);
    }
}

}  // namespace

namespace {

// How well an anchor, and each finder found from it, must match a finder's rings once fitted.
constexpr double MIN_FITTED_LIKENESS = 0.7;
// Places along an axis that look this much like a finder are fitted to see if they are one.
constexpr double MIN_PLACE_LIKENESS = 0.45;
// Places fitted along each of an anchor's four axes, the likeliest first.
constexpr int PLACES_A_WAY = 3;
// Finder centres of a code lie 14 (version 1) to 50 (version 10) modules apart.
constexpr double NEAREST_FINDERS = 13;
constexpr double FARTHEST_FINDERS = 51;
// Places are looked for this far aside for each module out: a single finder's axes are
// found to within about five degrees.
constexpr double ASIDE_SLOPE = 0.09;
// Trios made around one anchor, the likeliest first.
constexpr int TRIOS_AN_ANCHOR = 2;
// Anchors looked around on one page.
constexpr std::size_t MAX_ANCHORS = 150;
constexpr double DEGREE = 3.14159265358979 / 180;

// A finder as its rings are best matched: centre, axes (an angle, modulo a right angle)
// and module, all in page pixels.
struct FinderFit {
    Point centre;
    double angle = 0;
    double module = 0;
    double likeness = -1;

    Point u() const { return {std::cos(angle), std::sin(angle)}; }
    Point v() const { return {-std::sin(angle), std::cos(angle)}; }
    Point at(double along, double across) const {
        const Point a = u(), c = v();
        return {centre.x + (along * a.x + across * c.x) * module,
                centre.y + (along * a.y + across * c.y) * module};
    }
};

double likeness_of(const GreyPage& page, const FinderFit& f) {
    return finder_likeness(page, f.centre, f.u(), f.v(), f.module);
}

// The fit moved by ever smaller steps (an eighth of a module at the finest) while that
// matches the rings better; turned and scaled too when `free`. `f.likeness` is its own.
void improve_fit(const GreyPage& page, FinderFit& f, bool free) {
    for (const double step : {0.5, 0.25, 0.125})
        for (int round = 0; round < 6; ++round) {
            FinderFit best = f;
            const auto consider = [&](FinderFit c) {
                c.likeness = likeness_of(page, c);
                if (c.likeness > best.likeness) best = c;
            };
            for (const auto& [along, across] : {std::pair{1, 0}, {-1, 0}, {0, 1}, {0, -1}}) {
                FinderFit moved = f;
                moved.centre = f.at(along * step, across * step);
                consider(moved);
            }
            if (free) {
                for (const int turn : {-1, 1}) {
                    FinderFit turned = f;
                    turned.angle += turn * step * 8 * DEGREE;
                    consider(turned);
                }
                for (const double scale : {1 + step / 2, 1 / (1 + step / 2)}) {
                    FinderFit scaled = f;
                    scaled.module *= scale;
                    consider(scaled);
                }
            }
            if (best.likeness <= f.likeness) break;
            f = best;
        }
}

// The anchor's finder: its axes found by trying them every 5 degrees around its centre and
// half a module either way, then the fit improved.
FinderFit fitted_anchor(const GreyPage& page, const FinderAnchor& anchor) {
    FinderFit best{anchor.centre, 0, anchor.module, -1};
    for (int turn = 0; turn < 90; turn += 5)
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) {
                FinderFit f{{anchor.centre.x + dx * anchor.module / 2,
                             anchor.centre.y + dy * anchor.module / 2},
                            turn * DEGREE,
                            anchor.module};
                f.likeness = likeness_of(page, f);
                if (f.likeness > best.likeness) best = f;
            }
    // Texture matches the rings poorly from the start and is let go unrefined.
    if (best.likeness >= MIN_PLACE_LIKENESS) improve_fit(page, best, true);
    return best;
}

// A place `distance` modules from the anchor along one of its axes (`way` 0 to 3, a quarter
// turn each), fitted with the anchor's axes and module.
struct Place {
    FinderFit fit;
    int way = 0;
    double distance = 0;
};

// The likeliest finders along each of the anchor's four axes: the places every half module
// out (and aside as far as the axes' own error may put them) that look like a finder, apart by
// a few modules each, fitted without turning.
std::vector<Place> places_along(const GreyPage& page, const FinderFit& anchor) {
    std::vector<Place> places;
    for (int way = 0; way < 4; ++way) {
        FinderFit axis = anchor;
        axis.angle += way * 90 * DEGREE;
        std::vector<Place> seen;
        for (double t = NEAREST_FINDERS; t <= FARTHEST_FINDERS; t += 0.5) {
            // A single finder's axes may be a few degrees off.
            const double aside = std::max(0.5, std::ceil(t * ASIDE_SLOPE * 2) / 2);
            for (double s = -aside; s <= aside; s += 0.5) {
                FinderFit f = anchor;
                f.centre = axis.at(t, s);
                if (f.centre.x < 0 || f.centre.y < 0 || f.centre.x >= page.width ||
                    f.centre.y >= page.height)
                    continue;
                f.likeness = likeness_of(page, f);
                if (f.likeness >= MIN_PLACE_LIKENESS) seen.push_back({f, way, t});
            }
        }
        std::sort(seen.begin(), seen.end(),
                  [](const Place& a, const Place& b) { return a.fit.likeness > b.fit.likeness; });
        int kept = 0;
        std::vector<double> taken;
        for (Place& p : seen) {
            if (kept == PLACES_A_WAY) break;
            if (std::any_of(taken.begin(), taken.end(),
                            [&](double t) { return std::abs(t - p.distance) < 3; }))
                continue;
            taken.push_back(p.distance);
            improve_fit(page, p.fit, false);
            if (p.fit.likeness < MIN_FITTED_LIKENESS) continue;
            p.distance =
                std::hypot(p.fit.centre.x - anchor.centre.x, p.fit.centre.y - anchor.centre.y) /
                anchor.module;
            places.push_back(p);
            ++kept;
        }
    }
    return places;
}

struct Built {
    QrLikeSymbol symbol;
    double score;
};

// The trio of corner `o` and the other two finders, named as in the code's own frame.
FinderTrio trio_of(const FinderFit& o, const FinderFit& a, const FinderFit& c) {
    const FinderFit *right = &a, *left = &c;
    if ((right->centre.x - o.centre.x) * (left->centre.y - o.centre.y) -
            (right->centre.y - o.centre.y) * (left->centre.x - o.centre.x) <
        0)
        std::swap(right, left);
    return {o.centre, right->centre, left->centre, (o.module + a.module + c.module) / 3};
}

// Trios around one fitted anchor: the anchor as the corner finder with two places on
// perpendicular axes about as far, or as an outer finder with a place as the corner and the
// third found a quarter turn from it, as far again. Only trios with a code's build.
std::vector<Built> trios_of_anchor(const GreyPage& page, const FinderFit& anchor) {
    const std::vector<Place> places = places_along(page, anchor);
    std::vector<Built> built;
    const auto consider = [&](const FinderFit& o, const FinderFit& a, const FinderFit& c) {
        FinderTrio trio = trio_of(o, a, c);
        if (!has_code_structure(page, trio)) {
            trio = refined_trio(page, trio);
            if (!has_code_structure(page, trio)) return;
        }
        built.push_back(
            {{trio_box(trio, 4 * trio.module), trio, false}, o.likeness + a.likeness + c.likeness});
    };
    for (std::size_t i = 0; i < places.size(); ++i) {
        const Place& a = places[i];
        for (std::size_t j = 0; j < places.size(); ++j) {
            const Place& c = places[j];
            if (c.way != (a.way + 1) % 4) continue;
            if (std::abs(a.distance - c.distance) > 0.15 * std::max(a.distance, c.distance))
                continue;
            consider(anchor, a.fit, c.fit);
        }
        // The anchor an outer finder, the place the corner: the third a quarter turn on.
        for (const int side : {-1, 1}) {
            FinderFit third = a.fit;
            // The way to the place as found, truer than the anchor's own axes.
            const double reach = a.distance * anchor.module;
            const Point u{(a.fit.centre.x - anchor.centre.x) / reach,
                          (a.fit.centre.y - anchor.centre.y) / reach};
            const Point guess{a.fit.centre.x - side * u.y * reach,
                              a.fit.centre.y + side * u.x * reach};
            if (guess.x < 0 || guess.y < 0 || guess.x >= page.width || guess.y >= page.height)
                continue;
            // The corner's own place is a little off: half-module steps around the guess.
            third.likeness = -1;
            for (int dy = -2; dy <= 2; ++dy)
                for (int dx = -2; dx <= 2; ++dx) {
                    FinderFit f = a.fit;
                    f.centre = {guess.x + dx * f.module / 2, guess.y + dy * f.module / 2};
                    f.likeness = likeness_of(page, f);
                    if (f.likeness > third.likeness) third = f;
                }
            if (third.likeness < MIN_PLACE_LIKENESS) continue;
            improve_fit(page, third, false);
            if (third.likeness < MIN_FITTED_LIKENESS) continue;
            consider(a.fit, anchor, third);
        }
    }
    std::sort(built.begin(), built.end(),
              [](const Built& x, const Built& y) { return x.score > y.score; });
    if (built.size() > TRIOS_AN_ANCHOR) built.resize(TRIOS_AN_ANCHOR);
    return built;
}

}  // namespace

std::vector<QrLikeSymbol> trios_around(const GreyPage& page,
                                       const std::vector<FinderAnchor>& anchors, int threads) {
    if (page.width < 21 || page.height < 21) return {};
    // One anchor for places a couple of modules apart.
    std::vector<FinderAnchor> own;
    for (const FinderAnchor& s : anchors) {
        if (s.module <= 0) continue;
        const bool twice = std::any_of(own.begin(), own.end(), [&](const FinderAnchor& o) {
            return std::hypot(o.centre.x - s.centre.x, o.centre.y - s.centre.y) < 2 * o.module;
        });
        if (!twice) own.push_back(s);
        if (own.size() == MAX_ANCHORS) break;
    }
    std::vector<std::vector<Built>> found(own.size());
    share_out(static_cast<int>(own.size()), threads, [&](int i) {
        const FinderFit anchor = fitted_anchor(page, own[static_cast<std::size_t>(i)]);
        if (anchor.likeness >= MIN_FITTED_LIKENESS)
            found[static_cast<std::size_t>(i)] = trios_of_anchor(page, anchor);
    });
    // In the anchors' order, a trio over most of one found before is the same code.
    std::vector<QrLikeSymbol> symbols;
    for (const std::vector<Built>& around : found)
        for (const Built& b : around) {
            if (!found_before(symbols, b.symbol.box)) symbols.push_back(b.symbol);
        }
    return symbols;
}

}  // namespace kalvido::server
