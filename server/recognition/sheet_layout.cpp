// Where each receipt glued on a sheet begins, seen from the QR code printed at its bottom.
#include "recognition/sheet_layout.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace kalvido::server {
namespace {

constexpr double STEP_MM = 0.35;
constexpr double BLANK_RUN_MM = 5.0;   // no print this long: above the receipt's first line
constexpr double MAX_WALK_MM = 320.0;  // longer than an A4 sheet
constexpr double EDGE_LINE_MM = 0.8;   // a paper edge's shadow is no thicker
constexpr double EDGE_CLEAR_MM = 1.5;  // ... and has bare paper on both sides
constexpr int SAMPLES = 16;            // across the code's width
constexpr int INK_DROP = 15;           // grey levels below the line's paper that are print
constexpr int TONE_STEP = 8;           // a sudden change of tone this large: paper ends
// Two modules of a receipt code, as a share of its side: where the walk starts.
constexpr double QUIET_START = 2.0 / 33;

// Mean of a small square, so that noise and halftone dots do not look like print.
int tone_at(const GreyPage& page, double x, double y, int half) {
    const int cx = static_cast<int>(x), cy = static_cast<int>(y);
    if (cx - half < 0 || cy - half < 0 || cx + half >= page.width || cy + half >= page.height)
        return -1;
    int sum = 0;
    for (int dy = -half; dy <= half; ++dy) {
        const std::uint8_t* row = page.pixels + static_cast<std::ptrdiff_t>(cy + dy) * page.stride;
        for (int dx = -half; dx <= half; ++dx) sum += row[cx + dx];
    }
    const int side = 2 * half + 1;
    return sum / (side * side);
}

struct Line {
    int darkest = 255;
    int median = 255;
    bool off_page = false;
};

// One line across the band at `distance` pixels above the code's top edge.
Line line_at(const GreyPage& page, const Point& left, const Point& right, const Point& up,
             double distance, int half) {
    std::array<int, SAMPLES> tones{};
    for (int i = 0; i < SAMPLES; ++i) {
        const double t = (i + 0.5) / SAMPLES;
        const double x = left.x + (right.x - left.x) * t + up.x * distance;
        const double y = left.y + (right.y - left.y) * t + up.y * distance;
        tones[i] = tone_at(page, x, y, half);
        if (tones[i] < 0) return {0, 0, true};
    }
    std::sort(tones.begin(), tones.end());
    return {tones.front(), tones[SAMPLES / 2], false};
}

}  // namespace

namespace {

// The lines across the band, every STEP_MM from the code's top edge up to the page's edge.
struct Walk {
    std::vector<Line> lines;
    std::vector<bool> print;
    double step = 1;

    int steps(double mm_count, double mm) const {
        return std::max(1, static_cast<int>(mm_count * mm / step + 0.5));
    }
    double mean_tone(int from, int to) const {
        double sum = 0;
        for (int i = from; i < to; ++i) sum += lines[static_cast<std::size_t>(i)].median;
        return sum / std::max(1, to - from);
    }
    bool bare(int from, int to) const {
        if (from < 0 || to > static_cast<int>(print.size())) return false;
        return std::none_of(print.begin() + from, print.begin() + to, [](bool p) { return p; });
    }
};

// Where the receipt's paper starts, as a line index of the walk.
int paper_start(const Walk& w, double mm) {
    const int n = static_cast<int>(w.lines.size());
    const int blank = w.steps(BLANK_RUN_MM, mm), thin = w.steps(EDGE_LINE_MM, mm);
    const int clear = w.steps(EDGE_CLEAR_MM, mm), span = w.steps(0.7, mm);
    int last_print = 0;
    for (int i = 1; i < n; ++i) {
        if (w.print[static_cast<std::size_t>(i)]) {
            int end = i;
            while (end + 1 < n && w.print[static_cast<std::size_t>(end + 1)]) ++end;
            // A thin line with bare paper on both sides: the shadow of a paper edge.
            if (i - last_print > clear && end - i < thin && w.bare(end + 1, end + 1 + clear))
                return i;
            last_print = end;
            i = end;
            continue;
        }
        // A sudden step in tone between bare stretches: the sheet or another paper shows.
        if (i - span > last_print && w.bare(i, i + span) &&
            std::abs(w.mean_tone(i, i + span) - w.mean_tone(i - span, i)) > TONE_STEP)
            return i;
        // No print in the band at all (a code beside a short text) says nothing yet: the
        // paper's edge is still ahead.
        if (last_print > 0 && i - last_print >= blank)
            return std::min(n - 1, last_print + w.steps(0.5, mm));
    }
    return n - 1;
}

}  // namespace

double paper_above(const GreyPage& page, const Quad& code) {
    const double mm = page.dpi > 0 ? page.dpi / 25.4 : std::min(page.width, page.height) / 210.0;
    const Point& tl = code.corner[0];
    const Point& tr = code.corner[1];
    const Point& bl = code.corner[3];
    const double height = std::hypot(tl.x - bl.x, tl.y - bl.y);
    if (height < 1 || mm <= 0) return 0;
    const Point up{(tl.x - bl.x) / height, (tl.y - bl.y) / height};
    // The band is the code's middle, away from the quiet zone's edges.
    const Point left{tl.x + (tr.x - tl.x) * 0.15, tl.y + (tr.y - tl.y) * 0.15};
    const Point right{tl.x + (tr.x - tl.x) * 0.85, tl.y + (tr.y - tl.y) * 0.85};
    const int half = std::max(1, static_cast<int>(0.2 * mm));

    Walk w;
    w.step = STEP_MM * mm;
    // The walk starts in the quiet zone, two modules above the code: the decoder's corners
    // may lie on the code's own dark top row, or a blurred scan spread it upwards, and a
    // line mostly that dark would be taken for the step from paper to sheet.
    const double start = height * QUIET_START;
    for (double d = start; d < MAX_WALK_MM * mm; d += w.step) {
        const Line l = line_at(page, left, right, up, d, half);
        if (l.off_page) break;
        w.lines.push_back(l);
        // Print is darker than the paper beside it in the same line, so that lighting that
        // darkens the whole line (a band, a shadow) is not taken for print.
        w.print.push_back(l.darkest < l.median - INK_DROP);
    }
    if (w.lines.empty()) return 0;
    return start + paper_start(w, mm) * w.step;
}

}  // namespace kalvido::server
