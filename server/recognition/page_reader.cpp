// Reads the QR codes of one grey page: candidates found by their finder patterns and read
// from their crops (again enhanced when faint, small or screened), then the decoder's own
// search over the whole page for anything the candidates missed.
#include "recognition/finder_patterns.h"
#include "recognition/parallel.h"
#include "recognition/photo_sheet.h"
#include "recognition/recognizer_detail.h"
#include "recognition/sheet_layout.h"

// text() gives UTF-8 rather than std::wstring.
#define ZX_USE_UTF8 1
#include <ZXing/DecodeHints.h>
#include <ZXing/ReadBarcode.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>

namespace kalvido::server::detail {
namespace {

// A page scanned finer than about 300 dpi is averaged down to that: receipt codes keep
// enough pixels per module and a 600-dpi page costs no more than a 300-dpi one.
constexpr double WORKING_DPI = 300;
// A page coarser than this is enlarged to about 300 dpi first (no more than an A4 at
// 300 dpi in pixels): the finder search and the decoder's sampling grid need three or
// more pixels per module.
constexpr double COARSE_DPI = 250;
constexpr double MAX_ENLARGED_PIXELS = 2480.0 * 3508;
// An image without a known resolution is taken for a scan of an A4 sheet.
constexpr double A4_SHORT_INCHES = 210 / 25.4;
// Widest receipt code looked for, as a share of the page's shorter side (4 cm of A4).
constexpr double MAX_CODE_SHARE = 0.19;
// Other starts of the module grid's fit, in modules off the corner finder's centre.
constexpr std::pair<double, double> GRID_RESTARTS[] = {
    {0.1, 0.1}, {-0.1, -0.1}, {0.1, -0.1}, {-0.1, 0.1}};
// Candidates with modules narrower than this, in pixels, are at the limit of a search at
// half resolution: when one is left unread, a photographed sheet is searched again at full
// resolution.
constexpr double FINE_MODULE = 4;
// Narrower than this, what the full-resolution search finds is paper grain and noise: no
// code that narrow can be read.
constexpr double LEAST_FINE_MODULE = 2.4;
// Receipts whose paper starts within this of a row's first one belong to that row.
constexpr double ROW_SLACK_MM = 6;
// Modules across the widest receipt code with its quiet zone.
constexpr double WIDEST_CODE_MODULES = 49;
// Codes smaller than this many pixels across are read again at twice the size.
constexpr double LARGE_CODE = 320;
// Processor time after which a page's unread candidates get only the cheap readings: a
// sheet of codes no step can read (blurred past legibility, say) would otherwise take each
// through the whole ladder, for half a minute and more.
constexpr std::clock_t HARD_STEPS_CPU = 5 * CLOCKS_PER_SEC;

struct Symbol {
    Quad quad;  // page pixels
    Box box;
    std::string text;
};

// Pixels owned by one copy: a reduced page or an enhanced crop.
struct Pixels {
    std::vector<std::uint8_t> data;
    int width = 0;
    int height = 0;

    GreyPage view() const { return {data.data(), width, height, width}; }
};

Box box_of(const Quad& q) {
    Box b{q.corner[0].x, q.corner[0].y, q.corner[0].x, q.corner[0].y};
    for (const Point& p : q.corner) {
        b.left = std::min(b.left, p.x);
        b.right = std::max(b.right, p.x);
        b.top = std::min(b.top, p.y);
        b.bottom = std::max(b.bottom, p.y);
    }
    return b;
}

bool contains(const Box& outer, double x, double y) {
    return x >= outer.left && x <= outer.right && y >= outer.top && y <= outer.bottom;
}

bool overlaps(const Box& a, const Box& b) {
    return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

Pixels reduced(const GreyPage& page, int factor) {
    Pixels out{{}, page.width / factor, page.height / factor};
    out.data.resize(static_cast<std::size_t>(out.width) * out.height);
    for (int y = 0; y < out.height; ++y)
        for (int x = 0; x < out.width; ++x) {
            unsigned sum = 0;
            for (int dy = 0; dy < factor; ++dy) {
                const std::uint8_t* row =
                    page.pixels + static_cast<std::ptrdiff_t>(y * factor + dy) * page.stride;
                for (int dx = 0; dx < factor; ++dx) sum += row[x * factor + dx];
            }
            out.data[static_cast<std::size_t>(y) * out.width + x] =
                static_cast<std::uint8_t>(sum / (factor * factor));
        }
    return out;
}

// The crop's darkest and lightest few per cent spread over the whole grey range: the
// decoder's binariser takes a faint code (forty grey levels) for a blank area.
Pixels stretched(const GreyPage& crop) {
    std::array<int, 256> histogram{};
    for (int y = 0; y < crop.height; ++y)
        for (int x = 0; x < crop.width; ++x)
            ++histogram[crop.pixels[static_cast<std::ptrdiff_t>(y) * crop.stride + x]];
    const int total = crop.width * crop.height;
    int low = 0, high = 255;
    for (int seen = 0; low < 255 && (seen += histogram[low]) < total / 50;) ++low;
    for (int seen = 0; high > 0 && (seen += histogram[high]) < total / 50;) --high;
    std::array<std::uint8_t, 256> map{};
    const int span = std::max(1, high - low);
    for (int v = 0; v < 256; ++v)
        map[v] = static_cast<std::uint8_t>(std::clamp((v - low) * 255 / span, 0, 255));
    Pixels out{std::vector<std::uint8_t>(static_cast<std::size_t>(total)), crop.width, crop.height};
    for (int y = 0; y < crop.height; ++y)
        for (int x = 0; x < crop.width; ++x)
            out.data[static_cast<std::size_t>(y) * crop.width + x] =
                map[crop.pixels[static_cast<std::ptrdiff_t>(y) * crop.stride + x]];
    return out;
}

// Mean over a square of 2·radius+1: halftone dots and sensor noise melt into the grey
// they stand for. Separable, edges clamped.
Pixels smoothed(const Pixels& in, int radius) {
    Pixels across = in, out = in;
    const int side = 2 * radius + 1;
    for (int y = 0; y < in.height; ++y) {
        const std::uint8_t* row = &in.data[static_cast<std::size_t>(y) * in.width];
        for (int x = 0; x < in.width; ++x) {
            int sum = 0;
            for (int d = -radius; d <= radius; ++d) sum += row[std::clamp(x + d, 0, in.width - 1)];
            across.data[static_cast<std::size_t>(y) * in.width + x] =
                static_cast<std::uint8_t>(sum / side);
        }
    }
    for (int y = 0; y < in.height; ++y)
        for (int x = 0; x < in.width; ++x) {
            int sum = 0;
            for (int d = -radius; d <= radius; ++d)
                sum += across.data[static_cast<std::size_t>(std::clamp(y + d, 0, in.height - 1)) *
                                       in.width +
                                   x];
            out.data[static_cast<std::size_t>(y) * in.width + x] =
                static_cast<std::uint8_t>(sum / side);
        }
    return out;
}

// Unsharp mask against the mean of a (2·radius+1)² square, the difference taken `amount`
// times: a blurred code's modules get their edges back.
Pixels sharpened(const Pixels& in, int radius = 2, int amount = 1) {
    const Pixels soft = smoothed(in, radius);
    Pixels out = in;
    for (std::size_t i = 0; i < in.data.size(); ++i)
        out.data[i] = static_cast<std::uint8_t>(
            std::clamp(in.data[i] + amount * (in.data[i] - soft.data[i]), 0, 255));
    return out;
}

// Resized bilinearly by `scale`: modules of two pixels become four at twice the size,
// which the decoder's sampling grid can follow.
Pixels resized(const GreyPage& in, double scale) {
    Pixels out{{}, static_cast<int>(in.width * scale), static_cast<int>(in.height * scale)};
    out.data.resize(static_cast<std::size_t>(out.width) * out.height);
    std::vector<int> x0(static_cast<std::size_t>(out.width));
    std::vector<int> fx(x0.size());  // weight of the right-hand pixel, in 1/256
    for (int x = 0; x < out.width; ++x) {
        const double sx = std::clamp((x + 0.5) / scale - 0.5, 0.0, in.width - 1.0);
        x0[static_cast<std::size_t>(x)] = std::min(static_cast<int>(sx), in.width - 2);
        fx[static_cast<std::size_t>(x)] =
            static_cast<int>((sx - x0[static_cast<std::size_t>(x)]) * 256);
    }
    for (int y = 0; y < out.height; ++y) {
        const double sy = std::clamp((y + 0.5) / scale - 0.5, 0.0, in.height - 1.0);
        const int y0 = std::min(static_cast<int>(sy), in.height - 2);
        const int fy = static_cast<int>((sy - y0) * 256);
        const std::uint8_t* r0 = in.pixels + static_cast<std::ptrdiff_t>(y0) * in.stride;
        const std::uint8_t* r1 = r0 + in.stride;
        std::uint8_t* o = &out.data[static_cast<std::size_t>(y) * out.width];
        for (int x = 0; x < out.width; ++x) {
            const int a = x0[static_cast<std::size_t>(x)], f = fx[static_cast<std::size_t>(x)];
            const int top = r0[a] * (256 - f) + r0[a + 1] * f;
            const int bottom = r1[a] * (256 - f) + r1[a + 1] * f;
            o[x] = static_cast<std::uint8_t>((top * (256 - fy) + bottom * fy + (1 << 15)) >> 16);
        }
    }
    return out;
}

// Each pixel black or white against the mean of its (2·radius+1)² square, a little below it
// so that flat paper stays white: a faint or uneven code whose contrast the decoder's own
// binariser takes for bare paper.
Pixels thresholded(const Pixels& in, int radius) {
    const int w1 = in.width + 1;
    std::vector<std::uint32_t> sums(static_cast<std::size_t>(w1) * (in.height + 1), 0);
    for (int y = 0; y < in.height; ++y) {
        std::uint32_t row = 0;
        for (int x = 0; x < in.width; ++x) {
            row += in.data[static_cast<std::size_t>(y) * in.width + x];
            sums[static_cast<std::size_t>(y + 1) * w1 + x + 1] =
                sums[static_cast<std::size_t>(y) * w1 + x + 1] + row;
        }
    }
    Pixels out = in;
    for (int y = 0; y < in.height; ++y) {
        const int top = std::max(0, y - radius), bottom = std::min(in.height, y + radius + 1);
        for (int x = 0; x < in.width; ++x) {
            const int left = std::max(0, x - radius), right = std::min(in.width, x + radius + 1);
            const std::uint32_t sum = sums[static_cast<std::size_t>(bottom) * w1 + right] -
                                      sums[static_cast<std::size_t>(top) * w1 + right] -
                                      sums[static_cast<std::size_t>(bottom) * w1 + left] +
                                      sums[static_cast<std::size_t>(top) * w1 + left];
            const int area = (bottom - top) * (right - left);
            std::uint8_t& v = out.data[static_cast<std::size_t>(y) * in.width + x];
            v = static_cast<std::uint32_t>((v + 4) * area) < sum ? 0 : 255;
        }
    }
    return out;
}

Pixels enlarged(const Pixels& in) {
    return resized(in.view(), 2);
}

ZXing::ImageView view_of(const GreyPage& p) {
    return {p.pixels, p.width, p.height, ZXing::ImageFormat::Lum, p.stride};
}

// Whether a finder of `a` lies a fifth of a module or more from the same one of `b`.
bool moved_apart(const FinderTrio& a, const FinderTrio& b) {
    const double least = b.module / 5;
    const auto far = [&](Point p, Point q) { return std::hypot(p.x - q.x, p.y - q.y) >= least; };
    return far(a.top_left, b.top_left) || far(a.top_right, b.top_right) ||
           far(a.bottom_left, b.bottom_left);
}

class PageReading {
public:
    // `photo`: the page is a photographed sheet, whose texture (paper grain, print, shadows)
    // the costly readings are spared, and whose candidates are also read from a wider
    // square (a trio half found in a defocused photo).
    PageReading(const GreyPage& page, const RecognitionSteps& steps, Clock::time_point deadline,
                int threads = 1, bool photo = false)
        : page_(page), steps_(steps), deadline_(deadline), threads_(threads), photo_(photo) {
        hints_.setFormats(ZXing::BarcodeFormat::QRCode)
            .setTryHarder(true)
            .setTryRotate(false)  // QR finder patterns work at any angle
            .setTryDownscale(false)
            .setMaxNumberOfSymbols(4);
    }

    // False when the deadline came first.
    bool run() {
        // The finder searches, sharpened for blurred scans and smoothed for halftone
        // screens (whose dots sharpening would only deepen), side by side with the
        // decoder's own search over the whole page, whose codes the candidates then skip.
        // A search's whole-page passes run in bands besides, on threads another task leaves
        // idle.
        std::vector<QrLikeSymbol> found[2];
        std::vector<std::function<void()>> tasks;
        if (steps_.finder_search) {
            tasks.emplace_back([&] { found[0] = find_qr_like_symbols(page_, false, threads_); });
            if (steps_.smooth)
                tasks.emplace_back([&] { found[1] = find_qr_like_symbols(page_, true, threads_); });
        }
        if (steps_.whole_page) tasks.emplace_back([&] { read_whole_page(); });
        share_out(static_cast<int>(tasks.size()), threads_,
                  [&](int i) { tasks[static_cast<std::size_t>(i)](); });
        for (auto& candidates : found)
            if (!read_candidates(std::move(candidates))) return false;
        return !late();
    }

    void read_whole_page() {
        ZXing::DecodeHints whole = hints_;
        whole.setTryDownscale(true).setMaxNumberOfSymbols(255).setReturnErrors(true);
        for (const auto& r : ZXing::ReadBarcodes(view_of(page_), whole)) {
            if (r.isValid()) {
                add(r, 0, 0, 1);
            } else if (r.format() != ZXing::BarcodeFormat::None) {
                const std::lock_guard lock(mutex_);
                unread_.push_back(box_of(quad_of(r, 0, 0, 1)));
            }
        }
    }

    const std::vector<Symbol>& symbols() const { return symbols_; }

    // False when the deadline came first. The candidates are read side by side on the
    // reading's threads.
    bool read_candidates(std::vector<QrLikeSymbol> candidates) {
        // Receipt codes are at most about 2 cm across: a larger trio is something else.
        const double largest = std::min(page_.width, page_.height) * MAX_CODE_SHARE;
        candidates.erase(std::remove_if(candidates.begin(), candidates.end(),
                                        [&](const QrLikeSymbol& s) {
                                            return std::max(s.box.right - s.box.left,
                                                            s.box.bottom - s.box.top) > largest;
                                        }),
                         candidates.end());
        for (const QrLikeSymbol& c : candidates)
            if (!c.guess) modules_.push_back(c.finders.module);
        share_out(static_cast<int>(candidates.size()), threads_, [&](int i) {
            const QrLikeSymbol& symbol = candidates[static_cast<std::size_t>(i)];
            if (late() || read_candidate(symbol)) return;
            {
                const std::lock_guard lock(mutex_);
                missed_.push_back(symbol);
            }
            if (symbol.guess) return;
            // Only what has a code's build beyond its three finders counts as a code not
            // read: texture and print may pass for finders, never for timing patterns too.
            const auto finders = code_finders(symbol.finders);
            if (!finders) return;
            const std::lock_guard lock(mutex_);
            unread_.push_back(symbol.box);
            unread_symbols_.push_back(symbol);
            unread_symbols_.back().finders = *finders;
        });
        return !late();
    }

    // The median module of the candidates found, in pixels; 0 when none was.
    double typical_module() {
        if (modules_.empty()) return 0;
        std::nth_element(modules_.begin(), modules_.begin() + modules_.size() / 2, modules_.end());
        return modules_[modules_.size() / 2];
    }

    // Some candidate with modules of a few pixels was read by no step: the page may have
    // more such codes than the half-resolution search found.
    bool small_unread() const {
        return std::any_of(missed_.begin(), missed_.end(),
                           [](const QrLikeSymbol& s) { return s.finders.module < FINE_MODULE; });
    }

    // Candidates with a code's build that no step read, once each.
    std::vector<QrLikeSymbol> unread_symbols() const {
        std::vector<QrLikeSymbol> out;
        for (const QrLikeSymbol& u : unread_symbols_) {
            const bool read = std::any_of(symbols_.begin(), symbols_.end(),
                                          [&](const Symbol& s) { return overlaps(s.box, u.box); });
            const bool twice = std::any_of(out.begin(), out.end(), [&](const QrLikeSymbol& o) {
                return overlaps(o.box, u.box);
            });
            if (!read && !twice) out.push_back(u);
        }
        return out;
    }

    // The finders of the candidates no step read (guesses too), and of `more` candidates
    // read elsewhere, outside the codes read: trios found for them first, then the guesses,
    // each in the order of their place on the page.
    std::vector<FinderAnchor> unread_finders(std::vector<QrLikeSymbol> more) const {
        more.insert(more.end(), missed_.begin(), missed_.end());
        const auto place = [](const QrLikeSymbol& s) {
            return std::tuple{s.guess, s.box.top, s.box.left};
        };
        std::sort(more.begin(), more.end(), [&](const QrLikeSymbol& a, const QrLikeSymbol& b) {
            return place(a) < place(b);
        });
        std::vector<FinderAnchor> anchors;
        for (const QrLikeSymbol& c : more)
            for (const Point& p :
                 {c.finders.top_left, c.finders.top_right, c.finders.bottom_left}) {
                const bool read =
                    std::any_of(symbols_.begin(), symbols_.end(),
                                [&](const Symbol& s) { return contains(s.box, p.x, p.y); });
                if (!read && p.x >= 0 && p.y >= 0 && p.x < page_.width && p.y < page_.height)
                    anchors.push_back({p, c.finders.module});
            }
        return anchors;
    }

    // A code read elsewhere (from a finer copy of the page) at `quad` in page pixels.
    void add_read(const std::string& text, const Quad& quad) { add(text, quad); }

    // Codes found but read by no step.
    std::vector<Box> unread() const {
        std::vector<Box> out;
        for (const Box& b : unread_) {
            const bool read = std::any_of(symbols_.begin(), symbols_.end(),
                                          [&](const Symbol& s) { return overlaps(s.box, b); });
            const bool twice =
                std::any_of(out.begin(), out.end(), [&](const Box& o) { return overlaps(o, b); });
            if (!read && !twice) out.push_back(b);
        }
        return out;
    }

private:
    bool late() const { return Clock::now() > deadline_; }
    // The page has had its share of processor time for the costly readings.
    bool spent() const { return std::clock() - started_ > HARD_STEPS_CPU; }

    static Quad quad_of(const ZXing::Result& r, int x, int y, double scale) {
        Quad q;
        for (int i = 0; i < 4; ++i)
            q.corner[i] = {x + r.position()[i].x / scale, y + r.position()[i].y / scale};
        return q;
    }

    // Keeps a decoded symbol once, however many steps read it; true when it lies in `box`.
    bool add(const ZXing::Result& r, int x, int y, double scale, const Box* box = nullptr) {
        const Box b = add(r.text(), quad_of(r, x, y, scale));
        return box && contains(*box, (b.left + b.right) / 2, (b.top + b.bottom) / 2);
    }

    Box add(const std::string& text, const Quad& q) {
        const Box b = box_of(q);
        const std::lock_guard lock(mutex_);
        if (texts_.insert(text).second) symbols_.push_back({q, b, text});
        return b;
    }

    bool decode(const GreyPage& crop, int x, int y, double scale, const Box& box,
                const ZXing::DecodeHints& hints) {
        bool hit = false;
        for (const auto& r : ZXing::ReadBarcodes(view_of(crop), hints))
            if (r.isValid()) hit = add(r, x, y, scale, &box) || hit;
        return hit;
    }

public:
    // The candidate's crop with a quiet zone's margin, read plainly and then enhanced.
    bool read_candidate(const QrLikeSymbol& symbol) {
        const Box& candidate = symbol.box;
        if (known(candidate)) return true;
        const double side =
            std::max(candidate.right - candidate.left, candidate.bottom - candidate.top);
        const double margin = side * 0.15;
        const int x0 = std::max(0, static_cast<int>(candidate.left - margin));
        const int y0 = std::max(0, static_cast<int>(candidate.top - margin));
        const int x1 = std::min(page_.width, static_cast<int>(candidate.right + margin));
        const int y1 = std::min(page_.height, static_cast<int>(candidate.bottom + margin));
        if (x1 - x0 < 21 || y1 - y0 < 21) return false;
        const GreyPage crop{page_.pixels + static_cast<std::ptrdiff_t>(y0) * page_.stride + x0,
                            x1 - x0, y1 - y0, page_.stride};
        if (decode(crop, x0, y0, 1, candidate, hints_)) return true;
        if (!steps_.stretch && !steps_.sharpen && !steps_.enlarge && !steps_.smooth) return false;
        const Pixels plain = stretched(crop);
        if (steps_.stretch && decode(plain.view(), x0, y0, 1, candidate, hints_)) return true;
        if (steps_.sharpen && !late()) {
            const Pixels sharp = stretched(sharpened(plain).view());
            if (decode(sharp.view(), x0, y0, 1, candidate, hints_)) return true;
            if (steps_.enlarge && side < LARGE_CODE &&
                decode(enlarged(sharp).view(), x0, y0, 2, candidate, hints_))
                return true;
        }
        if (steps_.enlarge && side < LARGE_CODE && !late() &&
            decode(enlarged(plain).view(), x0, y0, 2, candidate, hints_))
            return true;
        if (steps_.smooth) {
            for (int radius = 1; radius <= 2 && !late(); ++radius) {
                const Pixels soft = stretched(smoothed(plain, radius).view());
                if (decode(soft.view(), x0, y0, 1, candidate, hints_)) return true;
                if (steps_.enlarge && side < LARGE_CODE &&
                    decode(enlarged(soft).view(), x0, y0, 2, candidate, hints_))
                    return true;
            }
        }
        if (photo_ && !late() && read_around(symbol)) return true;
        // On a photo, the costly readings only for what is built like a code: texture and
        // print that merely show three finder-like blobs are let go here. (A scan's halftone
        // screen may hide a real code's timing patterns.)
        if (spent()) return false;
        std::optional<FinderTrio> finders = symbol.finders;
        if (photo_ && !(finders = code_finders(symbol.finders))) return false;
        if (steps_.grid && !late() && read_grid(*finders)) return true;
        return steps_.binarise && !spent() && read_binarised(plain, side, x0, y0, candidate);
    }

    // A candidate read off its module grid alone, and only when it is built like a code:
    // for the many small candidates of a search at full resolution, most of them print.
    bool read_built(const QrLikeSymbol& symbol) {
        if (known(symbol.box)) return true;
        if (!steps_.grid) return false;
        const std::optional<FinderTrio> finders = code_finders(symbol.finders);
        return finders && read_grid(*finders, false);
    }

private:
    // A trio with a finder taken from a blob inside its code (or inferred from two) may
    // crop the code short: the code is read again from a square as wide as the largest
    // receipt code of the trio's module, centred on the trio.
    bool read_around(const QrLikeSymbol& symbol) {
        const double half = WIDEST_CODE_MODULES / 2 * symbol.finders.module;
        const double cx = (symbol.box.left + symbol.box.right) / 2;
        const double cy = (symbol.box.top + symbol.box.bottom) / 2;
        const Box wide{cx - half, cy - half, cx + half, cy + half};
        const int x0 = std::max(0, static_cast<int>(wide.left));
        const int y0 = std::max(0, static_cast<int>(wide.top));
        const int x1 = std::min(page_.width, static_cast<int>(wide.right));
        const int y1 = std::min(page_.height, static_cast<int>(wide.bottom));
        if (x1 - x0 < 21 || y1 - y0 < 21) return false;
        const GreyPage crop{page_.pixels + static_cast<std::ptrdiff_t>(y0) * page_.stride + x0,
                            x1 - x0, y1 - y0, page_.stride};
        const Pixels plain = stretched(crop);
        // Sharpened as the crops are, then harder and wider for a photo's defocus.
        const int radius = std::max(2, static_cast<int>(std::lround(symbol.finders.module / 2)));
        return decode(plain.view(), x0, y0, 1, wide, hints_) ||
               decode(stretched(sharpened(plain).view()).view(), x0, y0, 1, wide, hints_) ||
               decode(stretched(sharpened(plain, radius, 2).view()).view(), x0, y0, 1, wide,
                      hints_);
    }

    // The trio's finders when they show a code's build, else the same finders with their
    // centres found again on the grey pixels when those do (the search may place a
    // blurred finder's centre a module or so off, and the timing patterns are missed);
    // nothing when neither does.
    std::optional<FinderTrio> code_finders(const FinderTrio& finders) const {
        if (has_code_structure(page_, finders)) return finders;
        const FinderTrio refined = refined_trio(page_, finders);
        if (moved_apart(refined, finders) && has_code_structure(page_, refined)) return refined;
        return std::nullopt;
    }

    // A code read already lies in `box`.
    bool known(const Box& box) {
        const std::lock_guard lock(mutex_);
        return std::any_of(symbols_.begin(), symbols_.end(), [&](const Symbol& s) {
            return contains(box, (s.box.left + s.box.right) / 2, (s.box.top + s.box.bottom) / 2);
        });
    }

    // The code's modules sampled off the page from its finders' centres; `restarts`: from
    // the corner finder moved a little too.
    bool read_grid(const FinderTrio& finders, bool restarts = true) {
        ZXing::DecodeHints pure = hints_;
        pure.setIsPure(true).setTryHarder(false).setMaxNumberOfSymbols(1);
        const auto decode = [&](const CleanCode& code) {
            for (const auto& r : ZXing::ReadBarcodes(view_of(code.view()), pure))
                if (r.isValid()) {
                    add(r.text(), code.corners);
                    return true;
                }
            return false;
        };
        // A blur that evened out the timing patterns is read from the finders alone, once.
        if (read_module_grid(page_, finders, decode, true)) return true;
        // The search may place a finder's centre a module or so off (a blurred ring joins
        // the core on one side): the centres found again on the grey pixels.
        const FinderTrio refined = refined_trio(page_, finders);
        if (moved_apart(refined, finders) && !late() && read_module_grid(page_, refined, decode))
            return true;
        if (!restarts) return false;
        // The grid's fit moves in steps from where it starts, and may settle a step off a
        // faint code's true place: it starts again from the corner finder moved a little.
        for (const auto& [dx, dy] : GRID_RESTARTS) {
            if (late()) return false;
            FinderTrio moved = finders;
            moved.top_left.x += dx * finders.module;
            moved.top_left.y += dy * finders.module;
            if (read_module_grid(page_, moved, decode)) return true;
        }
        return false;
    }

    // Last resort for a candidate no enhancement made legible: the crop, as it is, with a
    // halftone screen smoothed away or sharpened, enlarged when small, each thresholded by
    // its whole histogram and against its neighbourhood (one to five modules either side),
    // and read as black and white.
    bool read_binarised(const Pixels& plain, double side, int x0, int y0, const Box& candidate) {
        const double scale = side < LARGE_CODE ? 2 : 1;
        const double module = side * scale / 37;  // a receipt code has about 37 modules
        ZXing::DecodeHints global = hints_;
        global.setBinarizer(ZXing::Binarizer::GlobalHistogram);
        // Smoothed by 1 and 2 pixels for screens and noise, sharpened once and twice for blur.
        for (int variant = -2; variant <= 2; ++variant) {
            if (late()) return false;
            Pixels base = plain;
            if (variant > 0) base = stretched(smoothed(plain, variant).view());
            for (int i = 0; i < -variant; ++i) base = stretched(sharpened(base).view());
            const Pixels big = scale > 1 ? enlarged(base) : base;
            if (decode(big.view(), x0, y0, scale, candidate, global)) return true;
            for (const double modules : {1.0, 1.5, 2.5, 5.0}) {
                const int window = std::max(2, static_cast<int>(module * modules));
                if (decode(thresholded(big, window).view(), x0, y0, scale, candidate, hints_))
                    return true;
            }
        }
        return false;
    }

    const GreyPage& page_;
    const RecognitionSteps& steps_;
    Clock::time_point deadline_;
    int threads_;
    bool photo_;
    std::clock_t started_ = std::clock();
    ZXing::DecodeHints hints_;
    std::mutex mutex_;  // over what the candidates' threads find
    std::vector<Symbol> symbols_;
    std::set<std::string> texts_;
    std::vector<Box> unread_;
    std::vector<QrLikeSymbol> unread_symbols_;
    std::vector<QrLikeSymbol> missed_;  // candidates no step read, guesses too
    std::vector<double> modules_;       // of the candidates found
};

// The sheet's own axes on the page: the way its receipts' codes point, on average. A sheet
// put on the scanner sideways, upside down or askew has every code turned alike (give or
// take how each receipt was glued), and reading order is that of the sheet.
struct SheetFrame {
    Point up{0, -1};

    explicit SheetFrame(const std::vector<Symbol>& symbols) {
        Point sum{0, 0};
        for (const Symbol& s : symbols) {
            const Point& tl = s.quad.corner[0];
            const Point& bl = s.quad.corner[3];
            const double length = std::hypot(tl.x - bl.x, tl.y - bl.y);
            if (length <= 0) continue;
            sum.x += (tl.x - bl.x) / length;
            sum.y += (tl.y - bl.y) / length;
        }
        const double length = std::hypot(sum.x, sum.y);
        if (length > 0.5) up = {sum.x / length, sum.y / length};
    }

    // A point in sheet coordinates: x to the sheet's right, y down the sheet.
    Point of(const Point& p) const {
        return {-up.y * p.x + up.x * p.y, -(up.x * p.x + up.y * p.y)};
    }

    Box box(const Quad& q) const {
        const Point first = of(q.corner[0]);
        Box b{first.x, first.y, first.x, first.y};
        for (const Point& corner : q.corner) {
            const Point p = of(corner);
            b.left = std::min(b.left, p.x);
            b.right = std::max(b.right, p.x);
            b.top = std::min(b.top, p.y);
            b.bottom = std::max(b.bottom, p.y);
        }
        return b;
    }
};

// Receipt rows of the page in reading order; codes that are no receipt's are left out.
void collect_rows(const GreyPage& page, const std::vector<Symbol>& symbols,
                  const RecognitionSteps& steps, RecognitionResult& result) {
    const SheetFrame sheet(symbols);
    std::vector<Box> codes, spans;
    std::vector<ReceiptRow> rows;
    std::vector<double> above;
    for (const Symbol& s : symbols) {
        auto row = parse_receipt_payload(s.text);
        if (!row) {
            if (looks_like_receipt(s.text)) ++result.unparsed_blocks;
            continue;
        }
        codes.push_back(sheet.box(s.quad));
        above.push_back(steps.paper_order ? paper_above(page, s.quad) : 0);
        rows.push_back(std::move(*row));
    }
    // A receipt starts below any other receipt's code right above it.
    for (std::size_t i = 0; i < codes.size(); ++i) {
        Box span = codes[i];
        span.top -= above[i];
        for (const Box& other : codes)
            if (other.bottom <= codes[i].top && other.left < codes[i].right &&
                codes[i].left < other.right)
                span.top = std::max(span.top, other.bottom);
        spans.push_back(span);
    }
    // Receipts glued in one row start within a few millimetres of each other.
    const double mm = page.dpi / 25.4;
    for (std::size_t i : reading_order(spans, ROW_SLACK_MM * mm))
        result.rows.push_back(std::move(rows[i]));
}

// The page at the working resolution: a fine scan averaged down, a coarse one enlarged so
// that its modules are wide enough to sample; `copy` holds the pixels when they changed.
GreyPage working_page(const GreyPage& original, Pixels& copy) {
    const int shorter = std::min(original.width, original.height);
    const double dpi = original.dpi > 0 ? original.dpi : shorter / A4_SHORT_INCHES;
    GreyPage page = original;
    if (const int factor = static_cast<int>(dpi / WORKING_DPI); factor >= 2) {
        copy = reduced(original, factor);
        page = copy.view();
        page.dpi = dpi / factor;
    } else if (dpi < COARSE_DPI && shorter >= 2) {
        const double scale =
            std::min(WORKING_DPI / dpi,
                     std::sqrt(MAX_ENLARGED_PIXELS / (double(original.width) * original.height)));
        if (scale > 1.2) {
            copy = resized(original, scale);
            page = copy.view();
            page.dpi = dpi * scale;
        }
    }
    if (page.dpi <= 0) page.dpi = dpi;
    return page;
}

// Pixels a module a small code is sampled at again from the photo.
constexpr double DETAIL_MODULE = 6;
// A code with modules narrower than this on the sheet is read again from the photo.
constexpr double SMALL_MODULE = 4.5;

// Small codes of a photographed sheet that no step read, sampled afresh from the photo's
// own pixels at a finer density and read again there. False when the deadline came first.
bool read_small_again(const GreyPage& photo, const Quad& corners, const GreyPage& sheet,
                      const RecognitionSteps& steps, Clock::time_point deadline, int threads,
                      PageReading& reading) {
    std::vector<QrLikeSymbol> small = reading.unread_symbols();
    small.erase(std::remove_if(small.begin(), small.end(),
                               [](const QrLikeSymbol& s) {
                                   return s.finders.module <= 0 || s.finders.module >= SMALL_MODULE;
                               }),
                small.end());
    share_out(static_cast<int>(small.size()), threads, [&](int i) {
        if (Clock::now() > deadline) return;
        const QrLikeSymbol& symbol = small[static_cast<std::size_t>(i)];
        const double scale = std::clamp(DETAIL_MODULE / symbol.finders.module, 1.5, 3.0);
        const double side =
            std::max(symbol.box.right - symbol.box.left, symbol.box.bottom - symbol.box.top);
        const double margin = side * 0.15;
        const Box area{std::max(0.0, symbol.box.left - margin),
                       std::max(0.0, symbol.box.top - margin),
                       std::min<double>(sheet.width, symbol.box.right + margin),
                       std::min<double>(sheet.height, symbol.box.bottom + margin)};
        const OwnedPage detail =
            sheet_detail(photo, corners, sheet.width, sheet.height, area, scale);
        const auto to_detail = [&](Point p) {
            return Point{(p.x - area.left) * scale, (p.y - area.top) * scale};
        };
        QrLikeSymbol there;
        there.finders = {to_detail(symbol.finders.top_left), to_detail(symbol.finders.top_right),
                         to_detail(symbol.finders.bottom_left), symbol.finders.module * scale};
        there.box = {0, 0, double(detail.width), double(detail.height)};
        const GreyPage view = detail.view();
        PageReading again(view, steps, deadline, 1, true);
        again.read_candidate(there);
        for (const Symbol& s : again.symbols()) {
            Quad q = s.quad;
            for (Point& p : q.corner) p = {area.left + p.x / scale, area.top + p.y / scale};
            reading.add_read(s.text, q);
        }
    });
    return Clock::now() <= deadline;
}

// Codes of a photographed sheet whose finders no search put together: trios built around
// each finder of the candidates no step read, on the sheet's own candidates and the
// sharpened search's (`sharp_found`), and read as candidates are. False when the deadline
// came first.
bool read_trios_around(const GreyPage& sheet, const std::vector<QrLikeSymbol>& sharp_found,
                       const RecognitionSteps& steps, int threads, PageReading& reading) {
    if (!steps.one_finder) return true;
    return reading.read_candidates(
        trios_around(sheet, reading.unread_finders(sharp_found), threads));
}

// A photographed sheet is read again sharpened hard: a phone's defocus fills the light ring
// of a finder a few pixels a module wide, and neither search finds it.
constexpr double SHARPEN_RADIUS_MM = 0.25;
constexpr double SHARPEN_AMOUNT = 2;

// The evened-out sheet sharpened hard, and its finder search's candidates: neither needs
// what the first reading finds, so they are made side by side with it.
struct SharpSearch {
    OwnedPage page;
    std::vector<QrLikeSymbol> found;
};

SharpSearch search_sharpened(const OwnedPage& sheet, const RecognitionSteps& steps, int threads) {
    SharpSearch sharp;
    sharp.page = sharpened(sheet, SHARPEN_RADIUS_MM, SHARPEN_AMOUNT, threads);
    if (steps.finder_search) sharp.found = find_qr_like_symbols(sharp.page.view(), false, threads);
    return sharp;
}

// The sharpened sheet's candidates read; what that reads joins `reading`. False when the
// deadline came first.
bool read_sharpened(SharpSearch& sharp, const RecognitionSteps& steps, Clock::time_point deadline,
                    int threads, PageReading& reading, bool& small_unread) {
    const GreyPage view = sharp.page.view();
    // The finder search's candidates only, read from their crops (as they are, stretched and
    // enlarged: the page is sharpened already) and module grids: the decoder's own search
    // over the whole page, the smoothed search for halftone screens and the local thresholds
    // did what they could on the first reading.
    RecognitionSteps own = steps;
    own.whole_page = own.smooth = own.binarise = own.sharpen = false;
    PageReading again(view, own, deadline, threads, true);
    // Codes read already are not read again.
    for (const Symbol& s : reading.symbols()) again.add_read(s.text, s.quad);
    const bool whole = again.read_candidates(sharp.found);
    for (const Symbol& s : again.symbols()) reading.add_read(s.text, s.quad);
    small_unread = again.small_unread();
    return whole;
}

// Whether `a` is the trio `b` found again: every finder within a module of its match.
bool same_trio(const FinderTrio& a, const FinderTrio& b) {
    const auto near = [&](Point p, Point q) { return std::hypot(p.x - q.x, p.y - q.y) < b.module; };
    return near(a.top_left, b.top_left) && near(a.top_right, b.top_right) &&
           near(a.bottom_left, b.bottom_left);
}

// The sharpened sheet searched again at full resolution, for small codes whose finders the
// half-resolution search blurred together; its new candidates are read off their module
// grids when built like a code. False when the deadline came first.
bool read_fine(const SharpSearch& sharp, Clock::time_point deadline, int threads,
               const RecognitionSteps& steps, PageReading& reading) {
    const GreyPage view = sharp.page.view();
    std::vector<QrLikeSymbol> fine =
        find_small_qr_like_symbols(view, {LEAST_FINE_MODULE, FINE_MODULE}, threads);
    fine.erase(std::remove_if(fine.begin(), fine.end(),
                              [&](const QrLikeSymbol& s) {
                                  return std::any_of(sharp.found.begin(), sharp.found.end(),
                                                     [&](const QrLikeSymbol& o) {
                                                         return same_trio(s.finders, o.finders);
                                                     });
                              }),
               fine.end());
    PageReading again(view, steps, deadline, threads, true);
    for (const Symbol& s : reading.symbols()) again.add_read(s.text, s.quad);
    share_out(static_cast<int>(fine.size()), threads, [&](int i) {
        if (Clock::now() <= deadline) again.read_built(fine[static_cast<std::size_t>(i)]);
    });
    for (const Symbol& s : again.symbols()) reading.add_read(s.text, s.quad);
    return Clock::now() <= deadline;
}

}  // namespace

std::string read_code_at(const GreyPage& original, const FinderTrio& finders) {
    Pixels copy;
    const GreyPage page = working_page(original, copy);
    const double sx = double(page.width) / original.width;
    const double sy = double(page.height) / original.height;
    const auto moved = [&](Point p) { return Point{p.x * sx, p.y * sy}; };
    QrLikeSymbol symbol;
    symbol.finders = {moved(finders.top_left), moved(finders.top_right), moved(finders.bottom_left),
                      finders.module * std::sqrt(sx * sy)};
    symbol.box = trio_box(symbol.finders, 4 * symbol.finders.module);
    const RecognitionSteps every_step;
    PageReading reading(page, every_step, Clock::time_point::max());
    reading.read_candidate(symbol);
    for (const Symbol& s : reading.symbols())
        if (contains(symbol.box, (s.box.left + s.box.right) / 2, (s.box.top + s.box.bottom) / 2))
            return s.text;
    return {};
}

bool read_page(const GreyPage& original, const RecognitionSteps& steps, Clock::time_point deadline,
               int threads, RecognitionResult& result) {
    // A photographed sheet is read from its own frame, evened out, as a scan would show it;
    // where each receipt's paper starts is seen before the evening out, which makes
    // receipts and sheet alike.
    OwnedPage sheet, as_lit;
    GreyPage source = original;
    std::optional<Quad> corners;
    if (steps.photo) corners = find_photographed_sheet(original, threads);
    if (corners) {
        as_lit = rectified_sheet(original, *corners, WORKING_DPI, threads);
        sheet = as_lit;
        even_light(sheet, threads);
        source = sheet.view();
    }
    Pixels copy;
    const GreyPage page = working_page(source, copy);
    PageReading reading(page, steps, deadline, threads, corners.has_value());
    // A photographed sheet is searched again sharpened hard while it is read the first time.
    const bool sharpen_too = corners && copy.data.empty() && steps.enlarge;
    SharpSearch sharp;
    bool whole = true;
    share_out(sharpen_too ? 2 : 1, threads, [&](int task) {
        if (task == 0)
            whole = reading.run();
        else if (Clock::now() <= deadline)
            sharp = search_sharpened(sheet, steps, threads);
    });
    bool sharp_small_unread = false;
    if (sharpen_too && whole)
        whole = read_sharpened(sharp, steps, deadline, threads, reading, sharp_small_unread) &&
                read_trios_around(page, sharp.found, steps, threads, reading) &&
                read_small_again(original, *corners, page, steps, deadline, threads, reading);
    if (sharpen_too && whole && steps.finder_search &&
        (reading.small_unread() || sharp_small_unread))
        whole = read_fine(sharp, deadline, threads, steps, reading);
    collect_rows(copy.data.empty() && !as_lit.pixels.empty() ? as_lit.view() : page,
                 reading.symbols(), steps, result);
    result.unparsed_blocks += static_cast<int>(reading.unread().size());
    return whole;
}

}  // namespace kalvido::server::detail
