// Reads a code's modules straight off the page, from the centres of its finder patterns.
#include "recognition/module_grid.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <vector>

namespace kalvido::server {
namespace {

constexpr int SCALE = 4;  // pixels a module in the clean drawing
constexpr int QUIET = 4;  // modules of quiet zone around it
constexpr int MAX_VERSION = 10;
// Steps of the search for the finder centres' and the alignment pattern's true places,
// in modules either way.
constexpr int FIT_STEPS = 3;
constexpr double FIT_STEP = 0.2;
constexpr int BEND_STEPS = 6;
// Sizes of code tried per candidate, best-fitting first.
constexpr std::size_t MAX_SIZES = 3;
// A finder is scanned at this many samples a module, this many modules either side of its
// centre, and its core looked for this far (in modules) from where the search put it.
constexpr int SCAN_STEPS = 8;
constexpr double SCAN_REACH = 5;
constexpr double CORE_REACH = 2;
// Least tone difference across a finder for its scan to place the core.
constexpr double SCAN_CONTRAST = 24;

double grey_at(const GreyPage& page, double x, double y) {
    // Pixel i's centre is at i + 0.5.
    x -= 0.5;
    y -= 0.5;
    if (x < 0 || y < 0 || x > page.width - 1 || y > page.height - 1) return 255;
    const int x0 = std::min(static_cast<int>(x), page.width - 2);
    const int y0 = std::min(static_cast<int>(y), page.height - 2);
    const double fx = x - x0, fy = y - y0;
    const std::uint8_t* r0 = page.pixels + static_cast<std::ptrdiff_t>(y0) * page.stride + x0;
    const std::uint8_t* r1 = r0 + page.stride;
    return (r0[0] * (1 - fx) + r0[1] * fx) * (1 - fy) + (r1[0] * (1 - fx) + r1[1] * fx) * fy;
}

Point plus(const Point& a, double x, double y) {
    return {a.x + x, a.y + y};
}

// Where module coordinates (u across, v down; module i spans [i, i + 1)) fall on the page:
// an affine map through the finder centres, bent so its far corner meets the alignment
// pattern.
struct Grid {
    int n = 21;
    Point o, r, l;
    Point bend;

    Point at(double u, double v) const {
        const double s = (u - 3.5) / (n - 7), t = (v - 3.5) / (n - 7);
        return {o.x + s * (r.x - o.x) + t * (l.x - o.x) + s * t * bend.x,
                o.y + s * (r.y - o.y) + t * (l.y - o.y) + s * t * bend.y};
    }

    double pitch() const {
        return (std::hypot(r.x - o.x, r.y - o.y) + std::hypot(l.x - o.x, l.y - o.y)) / 2 / (n - 7);
    }
};

// Tone of a module: the mean of its middle, away from the blur its neighbours spill in,
// over enough points to even out a halftone screen's dots.
double module_tone(const GreyPage& page, const Grid& g, int i, int j) {
    double sum = 0;
    for (const double dy : {0.3, 0.5, 0.7})
        for (const double dx : {0.3, 0.5, 0.7}) {
            const Point p = g.at(i + dx, j + dy);
            sum += grey_at(page, p.x, p.y);
        }
    return sum / 9;
}

// How well the grid meets the timing patterns (row and column 6, alternately dark and
// light between the finders): light modules' tone minus dark ones'.
double timing_fit(const GreyPage& page, const Grid& g) {
    double sum = 0;
    int count = 0;
    for (int k = 8; k <= g.n - 9; ++k) {
        const double sign = k % 2 ? 1 : -1;
        sum += sign * (module_tone(page, g, k, 6) + module_tone(page, g, 6, k));
        count += 2;
    }
    return count ? sum / count : 0;
}

// How well the grid's far corner meets the alignment pattern (versions 2 and up): dark
// centre and outer ring, light inner ring.
double alignment_fit(const GreyPage& page, const Grid& g) {
    const int c = g.n - 7;
    double light = 0, dark = 0;
    for (int dj = -2; dj <= 2; ++dj)
        for (int di = -2; di <= 2; ++di) {
            const double tone = module_tone(page, g, c + di, c + dj);
            (std::max(std::abs(di), std::abs(dj)) == 1 ? light : dark) += tone;
        }
    return light / 8 - dark / 17;
}

// Moves each finder centre, then the far corner, to where the grid fits best.
double fit(const GreyPage& page, Grid& g) {
    double best = timing_fit(page, g);
    for (int round = 0; round < 2; ++round)
        for (Point* corner : {&g.r, &g.l, &g.o}) {
            const Point start = *corner;
            Point chosen = start;
            const double step = FIT_STEP * g.pitch();
            for (int dy = -FIT_STEPS; dy <= FIT_STEPS; ++dy)
                for (int dx = -FIT_STEPS; dx <= FIT_STEPS; ++dx) {
                    *corner = plus(start, dx * step, dy * step);
                    const double score = timing_fit(page, g);
                    if (score > best) best = score, chosen = *corner;
                }
            *corner = chosen;
        }
    if (g.n >= 25) {
        // The alignment pattern's centre is module n - 7, at (n - 10) / (n - 7) of the way
        // along both finder axes: a bend b moves it by b times that share squared.
        const double share = (g.n - 10.0) / (g.n - 7.0);
        const double step = FIT_STEP * g.pitch() / (share * share);
        double aligned = alignment_fit(page, g);
        Point chosen = g.bend;
        for (int dy = -BEND_STEPS; dy <= BEND_STEPS; ++dy)
            for (int dx = -BEND_STEPS; dx <= BEND_STEPS; ++dx) {
                g.bend = {dx * step, dy * step};
                const double score = alignment_fit(page, g);
                if (score > aligned) aligned = score, chosen = g.bend;
            }
        g.bend = chosen;
    }
    return best;
}

// Whether module (i, j) belongs to a finder, its separator or a timing pattern, whose
// tones every code shares; `dark` is then set to that tone.
bool is_function_module(int n, int i, int j, bool& dark) {
    // Finder patterns with their separators, in three corners.
    for (const auto& [ci, cj] : {std::pair{3, 3}, {n - 4, 3}, {3, n - 4}}) {
        const int d = std::max(std::abs(i - ci), std::abs(j - cj));
        if (d <= 4) {
            dark = d != 2 && d != 4;
            return true;
        }
    }
    if (i == 6 || j == 6) {
        dark = (i + j) % 2 == 0;
        return true;
    }
    return false;
}

CleanCode draw(const Grid& g, const std::vector<bool>& dark) {
    const int n = g.n;
    CleanCode code;
    code.side = (n + 2 * QUIET) * SCALE;
    code.pixels.assign(static_cast<std::size_t>(code.side) * code.side, 255);
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i) {
            bool black = dark[static_cast<std::size_t>(j) * n + i];
            is_function_module(n, i, j, black);
            if (!black) continue;
            for (int y = 0; y < SCALE; ++y)
                std::fill_n(
                    &code.pixels[static_cast<std::size_t>((QUIET + j) * SCALE + y) * code.side +
                                 (QUIET + i) * SCALE],
                    SCALE, std::uint8_t{0});
        }
    code.corners = {{g.at(0, 0), g.at(n, 0), g.at(n, n), g.at(0, n)}};
    return code;
}

using Tones = std::vector<double>;
using Modules = std::vector<bool>;

Tones tones_of(const GreyPage& page, const Grid& g) {
    Tones t(static_cast<std::size_t>(g.n) * g.n);
    for (int j = 0; j < g.n; ++j)
        for (int i = 0; i < g.n; ++i)
            t[static_cast<std::size_t>(j) * g.n + i] = module_tone(page, g, i, j);
    return t;
}

// Each module's tone pushed away from its four neighbours' by `amount`: a blurred lone
// dark module among light ones (or the reverse) sits nearer the middle than its kind.
Tones sharpened(const Tones& t, int n, double amount) {
    Tones out = t;
    for (int j = 1; j + 1 < n; ++j)
        for (int i = 1; i + 1 < n; ++i) {
            const std::size_t at = static_cast<std::size_t>(j) * n + i;
            const double around = (t[at - 1] + t[at + 1] + t[at - n] + t[at + n]) / 4;
            out[at] = t[at] + amount * (t[at] - around);
        }
    return out;
}

// Dark below the middle tone: a code's mask keeps about half its modules dark, whatever
// the print's contrast or the blur's pull towards grey.
Modules below_median(const Tones& t) {
    Tones sorted = t;
    const auto middle = sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2);
    std::nth_element(sorted.begin(), middle, sorted.end());
    Modules dark(t.size());
    for (std::size_t k = 0; k < t.size(); ++k) dark[k] = t[k] < *middle;
    return dark;
}

// Solves the normal equations a·x = b (small, dense) by elimination; false when singular.
template <std::size_t N>
bool solve(std::array<std::array<double, N>, N> a, std::array<double, N> b,
           std::array<double, N>& x) {
    for (std::size_t c = 0; c < N; ++c) {
        std::size_t pivot = c;
        for (std::size_t r = c + 1; r < N; ++r)
            if (std::abs(a[r][c]) > std::abs(a[pivot][c])) pivot = r;
        if (std::abs(a[pivot][c]) < 1e-9) return false;
        std::swap(a[c], a[pivot]);
        std::swap(b[c], b[pivot]);
        for (std::size_t r = c + 1; r < N; ++r) {
            const double f = a[r][c] / a[c][c];
            for (std::size_t k = c; k < N; ++k) a[r][k] -= f * a[c][k];
            b[r] -= f * b[c];
        }
    }
    for (std::size_t c = N; c-- > 0;) {
        double sum = b[c];
        for (std::size_t k = c + 1; k < N; ++k) sum -= a[c][k] * x[k];
        x[c] = sum / a[c][c];
    }
    return true;
}

// Decides each module again from what its neighbours spill into it. A module's tone is
// modelled as the paper's (varying evenly across the code) darkened by its own ink and,
// through the blur, its four side and four corner neighbours' ink; the model is fitted
// to the current reading and each module set to whichever of dark or light it explains
// better, a few times over.
Modules equalised(const Tones& t, int n, Modules dark) {
    constexpr std::size_t TERMS = 6;  // paper, own ink, side ink, corner ink, x, y
    for (int round = 0; round < 4; ++round) {
        std::vector<std::array<double, TERMS>> rows(t.size());
        std::array<std::array<double, TERMS>, TERMS> ata{};
        std::array<double, TERMS> atb{};
        auto ink = [&](int i, int j) {
            return i >= 0 && j >= 0 && i < n && j < n && dark[static_cast<std::size_t>(j) * n + i]
                       ? 1.0
                       : 0.0;
        };
        for (int j = 0; j < n; ++j)
            for (int i = 0; i < n; ++i) {
                const std::size_t at = static_cast<std::size_t>(j) * n + i;
                rows[at] = {
                    1.0,
                    ink(i, j),
                    ink(i - 1, j) + ink(i + 1, j) + ink(i, j - 1) + ink(i, j + 1),
                    ink(i - 1, j - 1) + ink(i + 1, j - 1) + ink(i - 1, j + 1) + ink(i + 1, j + 1),
                    static_cast<double>(i) / n,
                    static_cast<double>(j) / n};
                for (std::size_t r = 0; r < TERMS; ++r) {
                    atb[r] += rows[at][r] * t[at];
                    for (std::size_t c = 0; c < TERMS; ++c) ata[r][c] += rows[at][r] * rows[at][c];
                }
            }
        std::array<double, TERMS> w{};
        if (!solve(ata, atb, w) || w[1] >= 0) break;
        Modules next(t.size());
        for (std::size_t at = 0; at < t.size(); ++at) {
            const double light = w[0] + w[2] * rows[at][2] + w[3] * rows[at][3] +
                                 w[4] * rows[at][4] + w[5] * rows[at][5];
            next[at] = t[at] < light + w[1] / 2;
        }
        if (next == dark) break;
        dark = std::move(next);
    }
    return dark;
}

// How well a reading fits the grid: light modules' tone minus dark ones', averaged.
double agreement(const GreyPage& page, const Grid& g, const Modules& dark) {
    double sum = 0;
    for (int j = 0; j < g.n; ++j)
        for (int i = 0; i < g.n; ++i)
            sum +=
                (dark[static_cast<std::size_t>(j) * g.n + i] ? -1 : 1) * module_tone(page, g, i, j);
    return sum / (g.n * g.n);
}

// Moves the finder centres and the far corner to where a first, imperfect reading fits
// best: every module helps place the grid, not just the timing patterns.
void refit(const GreyPage& page, Grid& g, const Modules& dark) {
    double best = agreement(page, g, dark);
    const double step = FIT_STEP / 2 * g.pitch();
    for (Point* corner : {&g.r, &g.l, &g.o, &g.bend}) {
        const Point start = *corner;
        Point chosen = start;
        for (int dy = -2; dy <= 2; ++dy)
            for (int dx = -2; dx <= 2; ++dx) {
                *corner = plus(start, dx * step, dy * step);
                const double score = agreement(page, g, dark);
                if (score > best) best = score, chosen = *corner;
            }
        *corner = chosen;
    }
}

// Reads the grid's modules a few ways, then once more with the grid placed by the best
// reading.
bool read_grid(const GreyPage& page, Grid g, const std::function<bool(const CleanCode&)>& decode) {
    const int n = g.n;
    for (int pass = 0; pass < 2; ++pass) {
        const Tones t = tones_of(page, g);
        const Modules sharp = below_median(sharpened(t, n, 2));
        if (decode(draw(g, sharp))) return true;
        const Modules guess = equalised(t, n, sharp);
        if (decode(draw(g, guess))) return true;
        if (pass == 0) {
            if (decode(draw(g, below_median(sharpened(t, n, 1))))) return true;
            if (decode(draw(g, below_median(t)))) return true;
            refit(page, g, guess);
        }
    }
    return false;
}

// Where, along `axis` (a unit vector) from `c`, the middle of a finder's dark core lies, in
// pixels: a dark run three modules wide or so, light on both sides within a ring's width.
// Nothing when the scan shows no such run near `c`.
std::optional<double> core_middle(const GreyPage& page, Point c, Point axis, double module) {
    const int half = static_cast<int>(SCAN_REACH * SCAN_STEPS);
    const int n = 2 * half + 1;
    const double step = module / SCAN_STEPS;
    std::vector<double> g(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
        g[static_cast<std::size_t>(i)] =
            grey_at(page, c.x + axis.x * (i - half) * step, c.y + axis.y * (i - half) * step);
    const auto [lo, hi] = std::minmax_element(g.begin(), g.end());
    if (*hi - *lo < SCAN_CONTRAST) return std::nullopt;
    const double mid = (*lo + *hi) / 2;
    const auto at = [&](int i) { return g[static_cast<std::size_t>(i)]; };
    // Dark runs with their edges placed between samples where the tone crosses `mid`.
    std::vector<std::pair<double, double>> runs;
    for (int i = 0; i < n;) {
        if (at(i) >= mid) {
            ++i;
            continue;
        }
        int j = i;
        while (j < n && at(j) < mid) ++j;
        if (i > 0 && j < n)
            runs.emplace_back(i - 1 + (at(i - 1) - mid) / (at(i - 1) - at(i)),
                              j - 1 + (mid - at(j - 1)) / (at(j) - at(j - 1)));
        i = j;
    }
    std::optional<double> best;
    for (std::size_t r = 1; r + 1 < runs.size(); ++r) {
        const double width = (runs[r].second - runs[r].first) / SCAN_STEPS;
        const double before = (runs[r].first - runs[r - 1].second) / SCAN_STEPS;
        const double after = (runs[r + 1].first - runs[r].second) / SCAN_STEPS;
        if (width < 2 || width > 4.5 || before > 2.5 || after > 2.5) continue;
        const double middle = ((runs[r].first + runs[r].second) / 2 - half) * step;
        if (std::abs(middle) > CORE_REACH * module) continue;
        if (!best || std::abs(middle) < std::abs(*best)) best = middle;
    }
    return best;
}

}  // namespace

bool read_module_grid(const GreyPage& page, const FinderTrio& trio,
                      const std::function<bool(const CleanCode&)>& decode, bool unfitted_too) {
    // The finder centres lie n - 7 modules apart; the finders' own module size picks the
    // likely sizes, and the timing patterns' fit ranks them.
    const double spacing =
        (std::hypot(trio.top_right.x - trio.top_left.x, trio.top_right.y - trio.top_left.y) +
         std::hypot(trio.bottom_left.x - trio.top_left.x, trio.bottom_left.y - trio.top_left.y)) /
        2;
    std::vector<std::pair<double, Grid>> fitted;
    // When no size's timing patterns show (a blur as wide as a module evens out their
    // alternation, though the finders and the data's larger patches survive it), the size
    // whose pitch is nearest the finders' own module may be read all the same.
    std::optional<Grid> nearest;
    double nearest_gap = 0;
    for (int version = 1; version <= MAX_VERSION; ++version) {
        Grid g;
        g.n = 17 + 4 * version;
        g.o = trio.top_left;
        g.r = trio.top_right;
        g.l = trio.bottom_left;
        const double pitch = spacing / (g.n - 7);
        if (pitch < trio.module / 1.6 || pitch > trio.module * 1.6 || pitch < 1) continue;
        const double gap = std::abs(std::log(pitch / trio.module));
        const double score = fit(page, g);
        if (score > 0)
            fitted.emplace_back(score, g);
        else if (!nearest || gap < nearest_gap)
            nearest = g, nearest_gap = gap;
    }
    std::sort(fitted.begin(), fitted.end(),
              [](const auto& a, const auto& b) { return a.first > b.first; });
    if (fitted.size() > MAX_SIZES) fitted.resize(MAX_SIZES);
    if (fitted.empty() && nearest && unfitted_too) fitted.emplace_back(0, *nearest);
    for (const auto& [score, g] : fitted)
        if (read_grid(page, g, decode)) return true;
    return false;
}

FinderTrio refined_trio(const GreyPage& page, const FinderTrio& trio) {
    const auto unit = [](Point from, Point to) {
        const double length = std::hypot(to.x - from.x, to.y - from.y);
        return length > 0 ? Point{(to.x - from.x) / length, (to.y - from.y) / length} : Point{1, 0};
    };
    const Point across = unit(trio.top_left, trio.top_right);
    const Point down = unit(trio.top_left, trio.bottom_left);
    const auto refined = [&](Point c) {
        Point p = c;
        // Twice: a scan across a core's edge row misplaces it, the second one crosses its middle.
        for (int pass = 0; pass < 2; ++pass)
            for (const Point& axis : {across, down}) {
                const auto middle = core_middle(page, p, axis, trio.module);
                if (!middle) return c;
                p = plus(p, axis.x * *middle, axis.y * *middle);
            }
        return std::hypot(p.x - c.x, p.y - c.y) <= CORE_REACH * trio.module ? p : c;
    };
    FinderTrio out = trio;
    out.top_left = refined(trio.top_left);
    out.top_right = refined(trio.top_right);
    out.bottom_left = refined(trio.bottom_left);
    return out;
}

}  // namespace kalvido::server
