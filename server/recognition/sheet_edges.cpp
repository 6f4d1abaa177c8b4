// The outline of a photographed sheet found from its straight edges.
#include "recognition/sheet_edges.h"

#include "recognition/parallel.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace kalvido::server::detail {
namespace {

constexpr double PI = 3.14159265358979323846;
// Directions of a side's normal (towards its brighter side) are told apart to this many bins
// of the full turn.
constexpr int ANGLE_BINS = 180;
// A pixel is on an edge when its tone changes by this much a pixel (Sobel's scale, four
// times the change).
constexpr float EDGE_MIN = 16;
// A side's point is on the sheet's outline when the tone inside is this much lighter than
// outside, a few pixels either way.
constexpr float SIDE_STEP = 8;
constexpr double SIDE_REACH = 3;
// The strongest straight edges that may be sides.
constexpr std::size_t MAX_LINES = 40;
// Opposite sides are this far from parallel at most, neighbouring ones this far from square,
// in degrees (a sheet seen at an angle).
constexpr double MAX_SKEW_OPPOSITE = 30;
constexpr double MAX_SKEW_NEIGHBOUR = 35;
// Share of a side's length inside the picture that must run along the outline.
constexpr double MIN_SIDE_SUPPORT = 0.5;
// A side against another paper of nearly the paper's tone: its tone steps by this much at
// least, on average along it, and the steps of the sheet's other three sides are looked for
// this far off the way they point, in degrees.
constexpr float FAINT_STEP = 3;
constexpr int FAINT_TURN = 12;
// Share of such a side's length along which the step shows point by point, through noise.
constexpr double FAINT_SUPPORT = 0.35;
// Three-sided shapes completed at most, the best-supported first.
constexpr std::size_t MAX_COMPLETED = 6;
// Lines tried as such a fourth side for each, the steepest first.
constexpr std::size_t MAX_FAINT_SIDES = 8;
// Longer sides against shorter ones of a sheet seen at up to a steep angle (A4's 1.41 less
// or more): a shape much longer is the sheet with another paper beyond it.
constexpr double MIN_COMPLETED_RATIO = 1.2;
constexpr double MAX_COMPLETED_RATIO = 1.7;
// Corners may lie this share of the picture's size outside it.
constexpr double MAX_CORNER_OUTSIDE = 0.2;

struct Image {
    int width = 0;
    int height = 0;
    std::vector<float> v;

    float at(int x, int y) const { return v[static_cast<std::size_t>(y) * width + x]; }
    float sample(double x, double y) const {
        const int ix = std::clamp(static_cast<int>(std::lround(x)), 0, width - 1);
        const int iy = std::clamp(static_cast<int>(std::lround(y)), 0, height - 1);
        return at(ix, iy);
    }
};

// A straight edge: the points p with p·n = rho, n = (cos angle, sin angle) pointing to the
// lighter side.
struct Line {
    double angle = 0;
    double rho = 0;
    int votes = 0;

    Point normal() const { return {std::cos(angle), std::sin(angle)}; }
    double signed_distance(const Point& p) const {
        const Point n = normal();
        return p.x * n.x + p.y * n.y - rho;
    }
};

struct Edges {
    Image smooth;
    std::vector<float> gx, gy;
};

// The picture smoothed twice by 3 × 3 (texture and noise fade, a sheet's edge stays), and its
// Sobel gradient. Rows are worked on in bands on up to `threads` threads.
Image smoothed(const std::uint8_t* grey, int width, int height, int threads) {
    Image a{width, height,
            std::vector<float>(grey, grey + static_cast<std::size_t>(width) * height)};
    for (int pass = 0; pass < 2; ++pass) {
        Image b{width, height, std::vector<float>(a.v.size())};
        share_rows(height, threads, [&](int y) {
            for (int x = 0; x < width; ++x) {
                float sum = 0;
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx)
                        sum += a.at(std::clamp(x + dx, 0, width - 1),
                                    std::clamp(y + dy, 0, height - 1));
                b.v[static_cast<std::size_t>(y) * width + x] = sum / 9;
            }
        });
        a = std::move(b);
    }
    return a;
}

Edges edges_of(const std::uint8_t* grey, int width, int height, int threads) {
    Edges e;
    const Image a = smoothed(grey, width, height, threads);
    e.gx.assign(a.v.size(), 0);
    e.gy.assign(a.v.size(), 0);
    share_rows(height, threads, [&](int y) {
        if (y < 1 || y + 1 >= height) return;
        for (int x = 1; x + 1 < width; ++x) {
            const std::size_t i = static_cast<std::size_t>(y) * width + x;
            e.gx[i] = a.at(x + 1, y - 1) + 2 * a.at(x + 1, y) + a.at(x + 1, y + 1) -
                      a.at(x - 1, y - 1) - 2 * a.at(x - 1, y) - a.at(x - 1, y + 1);
            e.gy[i] = a.at(x - 1, y + 1) + 2 * a.at(x, y + 1) + a.at(x + 1, y + 1) -
                      a.at(x - 1, y - 1) - 2 * a.at(x, y - 1) - a.at(x + 1, y - 1);
        }
    });
    e.smooth = a;
    return e;
}

int angle_bin(double angle) {
    const int bin = static_cast<int>(std::lround(angle / (2 * PI) * ANGLE_BINS));
    return ((bin % ANGLE_BINS) + ANGLE_BINS) % ANGLE_BINS;
}

// The strongest straight edges: a Hough transform in which each edge pixel votes only for
// lines along it, with its lighter side the same way.
std::vector<Line> strongest_lines(const Edges& e) {
    const int width = e.smooth.width, height = e.smooth.height;
    const int reach = static_cast<int>(std::ceil(std::hypot(width, height)));
    const int rhos = 2 * reach + 1;
    std::vector<int> votes(static_cast<std::size_t>(ANGLE_BINS) * rhos, 0);
    std::vector<double> cosine(ANGLE_BINS), sine(ANGLE_BINS);
    for (int a = 0; a < ANGLE_BINS; ++a) {
        cosine[a] = std::cos(2 * PI * a / ANGLE_BINS);
        sine[a] = std::sin(2 * PI * a / ANGLE_BINS);
    }
    for (int y = 1; y + 1 < height; ++y)
        for (int x = 1; x + 1 < width; ++x) {
            const std::size_t i = static_cast<std::size_t>(y) * width + x;
            if (std::hypot(e.gx[i], e.gy[i]) < EDGE_MIN) continue;
            const int centre = angle_bin(std::atan2(e.gy[i], e.gx[i]));
            for (int d = -1; d <= 1; ++d) {
                const int a = (centre + d + ANGLE_BINS) % ANGLE_BINS;
                const int rho = static_cast<int>(std::lround(x * cosine[a] + y * sine[a]));
                ++votes[static_cast<std::size_t>(a) * rhos + rho + reach];
            }
        }
    // Peaks: the most votes among lines a few degrees and pixels apart.
    const int min_votes = std::min(width, height) / 16;
    std::vector<Line> lines;
    for (int a = 0; a < ANGLE_BINS; ++a)
        for (int r = 0; r < rhos; ++r) {
            const int v = votes[static_cast<std::size_t>(a) * rhos + r];
            if (v < min_votes) continue;
            bool peak = true;
            for (int da = -2; da <= 2 && peak; ++da)
                for (int dr = -4; dr <= 4 && peak; ++dr) {
                    const int na = (a + da + ANGLE_BINS) % ANGLE_BINS, nr = r + dr;
                    if ((da == 0 && dr == 0) || nr < 0 || nr >= rhos) continue;
                    const int w = votes[static_cast<std::size_t>(na) * rhos + nr];
                    peak = w < v || (w == v && (da > 0 || (da == 0 && dr > 0)));
                }
            if (peak) lines.push_back({2 * PI * a / ANGLE_BINS, double(r - reach), v});
        }
    std::sort(lines.begin(), lines.end(),
              [](const Line& l, const Line& m) { return l.votes > m.votes; });
    if (lines.size() > MAX_LINES) lines.resize(MAX_LINES);
    return lines;
}

// Degrees between two directions, 0 to 180.
double degrees_apart(double a, double b) {
    const double d = std::fmod(std::abs(a - b), 2 * PI);
    return std::min(d, 2 * PI - d) * 180 / PI;
}

std::optional<Point> crossing(const Line& l, const Line& m) {
    const Point a = l.normal(), b = m.normal();
    const double det = a.x * b.y - a.y * b.x;
    if (std::abs(det) < 1e-6) return std::nullopt;
    return Point{(l.rho * b.y - m.rho * a.y) / det, (a.x * m.rho - b.x * l.rho) / det};
}

// How well the side from `a` to `b` (lighter towards `inward`) runs along the sheet's
// outline: points on it less points off it, counting only those inside the picture; nothing
// when most of its length inside the picture is off the outline.
std::optional<double> side_support(const Image& smooth, const Point& a, const Point& b,
                                   const Point& inward, float step = SIDE_STEP,
                                   double share = MIN_SIDE_SUPPORT) {
    const double length = std::hypot(b.x - a.x, b.y - a.y);
    const int steps = std::max(1, static_cast<int>(length));
    std::vector<bool> on_outline;
    for (int s = 0; s <= steps; ++s) {
        const double t = double(s) / steps;
        const double x = a.x + (b.x - a.x) * t, y = a.y + (b.y - a.y) * t;
        if (x < SIDE_REACH || y < SIDE_REACH || x > smooth.width - 1 - SIDE_REACH ||
            y > smooth.height - 1 - SIDE_REACH)
            continue;
        const float inside = smooth.sample(x + inward.x * SIDE_REACH, y + inward.y * SIDE_REACH);
        const float outside = smooth.sample(x - inward.x * SIDE_REACH, y - inward.y * SIDE_REACH);
        on_outline.push_back(inside - outside >= step);
    }
    const int in = static_cast<int>(on_outline.size());
    const int on = static_cast<int>(std::count(on_outline.begin(), on_outline.end(), true));
    if (in < 0.25 * steps || on < share * in) return std::nullopt;
    return double(2 * on - in);
}

double twice_area(const std::array<Point, 4>& q) {
    double twice = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        const Point& p = q[i];
        const Point& n = q[(i + 1) % 4];
        twice += p.x * n.y - n.x * p.y;
    }
    return twice;
}

struct Candidate {
    std::array<Line, 4> sides;
    std::array<Point, 4> corners;
    double score = -1;
};

// The quadrilateral closed by four lines, taken in the order their normals turn, if it is
// convex, of a sheet's size and its corners not far outside the picture.
std::optional<std::array<Point, 4>> closed_by(const std::array<Line, 4>& sides, int width,
                                              int height) {
    std::array<Point, 4> q;
    for (std::size_t k = 0; k < 4; ++k) {
        const auto c = crossing(sides[k], sides[(k + 1) % 4]);
        if (!c) return std::nullopt;
        const double mx = MAX_CORNER_OUTSIDE * width, my = MAX_CORNER_OUTSIDE * height;
        if (c->x < -mx || c->y < -my || c->x > width + mx || c->y > height + my)
            return std::nullopt;
        q[k] = *c;
    }
    // Each corner on the lighter side of the two lines it does not lie on: convex and inward.
    for (std::size_t k = 0; k < 4; ++k)
        for (std::size_t s : {(k + 2) % 4, (k + 3) % 4})
            if (sides[s].signed_distance(q[k]) < 1) return std::nullopt;
    const double share = std::abs(twice_area(q)) / 2 / (double(width) * height);
    if (share < MIN_SHEET_SHARE || share > MAX_SHEET_SHARE) return std::nullopt;
    return q;
}

// Whether `q` has about A4's proportions.
bool sheet_like(const std::array<Point, 4>& q) {
    const auto length = [&](std::size_t i) {
        const Point &a = q[i], &b = q[(i + 1) % 4];
        return std::hypot(b.x - a.x, b.y - a.y);
    };
    const double one = length(0) + length(2), other = length(1) + length(3);
    const double ratio = std::max(one, other) / std::max(1e-9, std::min(one, other));
    return ratio >= MIN_COMPLETED_RATIO && ratio <= MAX_COMPLETED_RATIO;
}

double quad_score(const Image& smooth, const std::array<Line, 4>& sides,
                  const std::array<Point, 4>& q) {
    double score = 0;
    for (std::size_t k = 0; k < 4; ++k) {
        // Side k+1 runs from corner k to corner k+1.
        const auto support =
            side_support(smooth, q[k], q[(k + 1) % 4], sides[(k + 1) % 4].normal());
        if (!support) return -1;
        score += *support;
    }
    return score;
}

// The line through the edge pixels close to `line` between `a` and `b` and facing its way,
// fitted by least squares; `line` itself when too few are found.
Line refined(const Edges& e, const Line& line, const Point& a, const Point& b) {
    const int width = e.smooth.width, height = e.smooth.height;
    const double length = std::hypot(b.x - a.x, b.y - a.y);
    const Point along{(b.x - a.x) / length, (b.y - a.y) / length};
    double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0, syy = 0;
    const int steps = static_cast<int>(length);
    for (int s = 0; s <= steps; ++s) {
        for (int d = -3; d <= 3; ++d) {
            const Point normal = line.normal();
            const int x = static_cast<int>(std::lround(a.x + along.x * s + normal.x * d));
            const int y = static_cast<int>(std::lround(a.y + along.y * s + normal.y * d));
            if (x < 1 || y < 1 || x + 1 >= width || y + 1 >= height) continue;
            const std::size_t i = static_cast<std::size_t>(y) * width + x;
            const double magnitude = std::hypot(e.gx[i], e.gy[i]);
            if (magnitude < EDGE_MIN) continue;
            if (degrees_apart(std::atan2(e.gy[i], e.gx[i]), line.angle) > 12) continue;
            const double w = magnitude;
            n += w, sx += w * x, sy += w * y;
            sxx += w * x * x, sxy += w * x * y, syy += w * y * y;
        }
    }
    if (n < 20 * EDGE_MIN) return line;
    const double mx = sx / n, my = sy / n;
    const double cxx = sxx / n - mx * mx, cxy = sxy / n - mx * my, cyy = syy / n - my * my;
    // The normal is the direction of least spread.
    const double theta = 0.5 * std::atan2(2 * cxy, cxx - cyy) + PI / 2;
    Point normal{std::cos(theta), std::sin(theta)};
    const Point old = line.normal();
    if (normal.x * old.x + normal.y * old.y < 0) normal = {-normal.x, -normal.y};
    if (degrees_apart(std::atan2(normal.y, normal.x), line.angle) > 5) return line;
    const double angle = std::atan2(normal.y, normal.x);
    return {angle < 0 ? angle + 2 * PI : angle, mx * normal.x + my * normal.y, line.votes};
}

// Where the fourth side of a sheet of which `a1`, `a2` (opposite) and `b` were found may
// lie: the lines, facing `b` and across the strip between `a1` and `a2`, along which the
// tone steps up inwards by FAINT_STEP or more on average, the steepest first. Such a side
// borders another paper nearly as light as the sheet, and its step is too faint for an edge
// pixel, but summed along its whole length it stands out.
std::vector<Line> faint_sides(const Edges& e, const Line& a1, const Line& a2, const Line& b) {
    const int width = e.smooth.width, height = e.smooth.height;
    const auto c1 = crossing(a1, b), c2 = crossing(a2, b);
    if (!c1 || !c2) return {};
    const double across = std::hypot(c1->x - c2->x, c1->y - c2->y);
    constexpr int TURNS = 2 * FAINT_TURN + 1;
    const int reach = static_cast<int>(std::ceil(std::hypot(width, height)));
    const int rhos = 2 * reach + 1;
    std::vector<float> sum(static_cast<std::size_t>(TURNS) * rhos, 0);
    std::vector<int> count(sum.size(), 0);
    std::array<Point, TURNS> normal;
    for (int t = 0; t < TURNS; ++t) {
        const double angle = b.angle + PI + (t - FAINT_TURN) * PI / 180;
        normal[static_cast<std::size_t>(t)] = {std::cos(angle), std::sin(angle)};
    }
    // The strip between a1 and a2, on b's light side, less than half the sheet's short side
    // from b: only there can the fourth side lie.
    for (int y = 1; y + 1 < height; ++y)
        for (int x = 1; x + 1 < width; ++x) {
            const Point p{double(x), double(y)};
            if (a1.signed_distance(p) < 0 || a2.signed_distance(p) < 0 ||
                b.signed_distance(p) < 0.5 * across)
                continue;
            const std::size_t i = static_cast<std::size_t>(y) * width + x;
            for (int t = 0; t < TURNS; ++t) {
                const Point& n = normal[static_cast<std::size_t>(t)];
                const int rho = static_cast<int>(std::lround(x * n.x + y * n.y));
                const std::size_t at = static_cast<std::size_t>(t) * rhos + rho + reach;
                sum[at] += static_cast<float>(e.gx[i] * n.x + e.gy[i] * n.y);
                ++count[at];
            }
        }
    // Sobel's scale is eight times a pixel's change; a step spreads over a few pixels of rho.
    std::vector<double> step(sum.size(), 0);
    for (int t = 0; t < TURNS; ++t)
        for (int r = 2; r + 2 < rhos; ++r) {
            const std::size_t at = static_cast<std::size_t>(t) * rhos + r;
            if (count[at] < 0.5 * across) continue;
            for (int d = -2; d <= 2; ++d) step[at] += sum[at + d] / std::max(1, count[at + d]);
            step[at] /= 8;
        }
    std::vector<Line> found;
    std::vector<double> steps;
    for (int t = 0; t < TURNS; ++t)
        for (int r = 2; r + 2 < rhos; ++r) {
            const std::size_t at = static_cast<std::size_t>(t) * rhos + r;
            if (step[at] < FAINT_STEP) continue;
            bool peak = true;
            for (int dt = -2; dt <= 2 && peak; ++dt)
                for (int dr = -4; dr <= 4 && peak; ++dr) {
                    const int nt = t + dt, nr = r + dr;
                    if ((dt == 0 && dr == 0) || nt < 0 || nt >= TURNS || nr < 0 || nr >= rhos)
                        continue;
                    const double other = step[static_cast<std::size_t>(nt) * rhos + nr];
                    peak =
                        other < step[at] || (other == step[at] && (dt > 0 || (dt == 0 && dr > 0)));
                }
            if (!peak) continue;
            const Point& n = normal[static_cast<std::size_t>(t)];
            const double angle = std::atan2(n.y, n.x);
            found.push_back({angle < 0 ? angle + 2 * PI : angle, double(r - reach), count[at]});
            steps.push_back(step[at]);
        }
    // The steepest few, nearest to `b` first: another paper beyond the sheet may show a
    // steeper edge farther on, where the sheet's sides carried on would close a shape too.
    std::vector<std::size_t> order(found.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(),
              [&](std::size_t x, std::size_t y) { return steps[x] > steps[y]; });
    if (order.size() > MAX_FAINT_SIDES) order.resize(MAX_FAINT_SIDES);
    const Point middle{(c1->x + c2->x) / 2, (c1->y + c2->y) / 2};
    std::vector<Line> sides;
    for (const std::size_t i : order) sides.push_back(found[i]);
    std::sort(sides.begin(), sides.end(), [&](const Line& l, const Line& m) {
        return std::abs(l.signed_distance(middle)) < std::abs(m.signed_distance(middle));
    });
    return sides;
}

// Sheets of which one side borders another paper of nearly its tone: three sides found as
// edges, the fourth as a faint step between them.
Candidate three_sided(const Edges& e, const std::vector<Line>& lines,
                      const std::vector<std::pair<std::size_t, std::size_t>>& pairs) {
    const int width = e.smooth.width, height = e.smooth.height;
    struct Start {
        double score;
        std::size_t a1, a2, b;
    };
    std::vector<Start> starts;
    for (const auto& [i, j] : pairs)
        for (std::size_t k = 0; k < lines.size(); ++k) {
            const Line &a1 = lines[i], &a2 = lines[j], &b = lines[k];
            if (std::abs(90 - degrees_apart(a1.angle, b.angle)) > MAX_SKEW_NEIGHBOUR) continue;
            const auto c1 = crossing(a1, b), c2 = crossing(a2, b);
            if (!c1 || !c2) continue;
            const auto on_b = side_support(e.smooth, *c1, *c2, b.normal());
            if (!on_b) continue;
            starts.push_back({*on_b + a1.votes + a2.votes, i, j, k});
        }
    std::sort(starts.begin(), starts.end(),
              [](const Start& x, const Start& y) { return x.score > y.score; });
    if (starts.size() > MAX_COMPLETED) starts.resize(MAX_COMPLETED);
    Candidate best;
    for (const Start& s : starts)
        for (const Line& fourth : faint_sides(e, lines[s.a1], lines[s.a2], lines[s.b])) {
            std::array<Line, 4> sides{lines[s.a1], lines[s.a2], lines[s.b], fourth};
            std::sort(sides.begin(), sides.end(),
                      [](const Line& l, const Line& m) { return l.angle < m.angle; });
            const auto q = closed_by(sides, width, height);
            if (!q) continue;
            double score = 0;
            bool whole = true;
            for (std::size_t k = 0; k < 4 && whole; ++k) {
                const Line& side = sides[(k + 1) % 4];
                const bool faint = side.angle == fourth.angle && side.rho == fourth.rho;
                const auto support = side_support(e.smooth, (*q)[k], (*q)[(k + 1) % 4],
                                                  side.normal(), faint ? FAINT_STEP : SIDE_STEP,
                                                  faint ? FAINT_SUPPORT : MIN_SIDE_SUPPORT);
                whole = support.has_value();
                score += support.value_or(0);
            }
            // The nearest line that closes a shape of a sheet's proportions is its side;
            // farther ones may be another paper's edges.
            if (whole && sheet_like(*q)) {
                if (score > best.score) best = {sides, *q, score};
                break;
            }
        }
    return best;
}

}  // namespace

std::optional<std::array<Point, 4>> sheet_from_edges(const std::uint8_t* grey, int width,
                                                     int height, int threads) {
    if (width < 32 || height < 32) return std::nullopt;
    const Edges e = edges_of(grey, width, height, threads);
    const std::vector<Line> lines = strongest_lines(e);
    const double min_apart = 0.3 * std::min(width, height);
    const Point centre{width / 2.0, height / 2.0};
    // Pairs of opposite sides: nearly parallel, lighter sides facing each other, far apart.
    std::vector<std::pair<std::size_t, std::size_t>> pairs;
    for (std::size_t i = 0; i < lines.size(); ++i)
        for (std::size_t j = i + 1; j < lines.size(); ++j) {
            if (180 - degrees_apart(lines[i].angle, lines[j].angle) > MAX_SKEW_OPPOSITE) continue;
            const Point n = lines[i].normal();
            const double off = lines[i].signed_distance(centre);
            const Point on_i{centre.x - n.x * off, centre.y - n.y * off};
            if (lines[j].signed_distance(on_i) < min_apart) continue;
            pairs.emplace_back(i, j);
        }
    Candidate best;
    for (std::size_t p = 0; p < pairs.size(); ++p)
        for (std::size_t r = p + 1; r < pairs.size(); ++r) {
            const Line& a = lines[pairs[p].first];
            const Line& b = lines[pairs[r].first];
            if (std::abs(90 - std::min(degrees_apart(a.angle, b.angle),
                                       180 - degrees_apart(a.angle, b.angle))) > MAX_SKEW_NEIGHBOUR)
                continue;
            std::array<Line, 4> sides{a, lines[pairs[p].second], b, lines[pairs[r].second]};
            std::sort(sides.begin(), sides.end(),
                      [](const Line& l, const Line& m) { return l.angle < m.angle; });
            const auto q = closed_by(sides, width, height);
            if (!q || !sheet_like(*q)) continue;
            const double score = quad_score(e.smooth, sides, *q);
            if (score > best.score) best = {sides, *q, score};
        }
    if (best.score <= 0) best = three_sided(e, lines, pairs);
    if (best.score <= 0) return std::nullopt;
    // Each side fitted to its own edge pixels, the corners where the fitted sides cross.
    std::array<Line, 4> fitted = best.sides;
    for (std::size_t k = 0; k < 4; ++k)
        fitted[(k + 1) % 4] =
            refined(e, best.sides[(k + 1) % 4], best.corners[k], best.corners[(k + 1) % 4]);
    if (const auto q = closed_by(fitted, width, height)) return q;
    return best.corners;
}

bool outlines_sheet(const std::uint8_t* grey, int width, int height, const std::array<Point, 4>& q,
                    int threads) {
    const Image smooth = smoothed(grey, width, height, threads);
    const double turn = twice_area(q) > 0 ? 1 : -1;
    for (std::size_t k = 0; k < 4; ++k) {
        const Point& a = q[k];
        const Point& b = q[(k + 1) % 4];
        const double length = std::hypot(b.x - a.x, b.y - a.y);
        if (length < 1) return false;
        // Inward is to the right of the way round when it turns clockwise on the page.
        const Point inward{-turn * (b.y - a.y) / length, turn * (b.x - a.x) / length};
        if (!side_support(smooth, a, b, inward)) return false;
    }
    return true;
}

}  // namespace kalvido::server::detail
