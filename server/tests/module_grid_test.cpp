// Reading a code's modules off the page from its finders: faint, blurred, small codes the
// decoder's own sampling loses, and no wrong text from a code damaged past repair.
#include <gtest/gtest.h>

#define ZX_USE_UTF8 1
#include <ZXing/BitMatrix.h>
#include <ZXing/DecodeHints.h>
#include <ZXing/MultiFormatWriter.h>
#include <ZXing/ReadBarcode.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <QImage>

#include "recognition/finder_patterns.h"
#include "recognition/module_grid.h"
#include "recognition/recognizer_detail.h"

namespace kalvido::server::testing {
namespace {

constexpr char PAYLOAD[] =
    "t=20260314T1052&s=1478.00&fn=7380440700012345&i=54321&fp=2817493021&n=1";

struct Look {
    const char* name;
    double pitch;             // page pixels a module
    double angle;             // degrees
    int contrast;             // paper minus ink, grey levels
    double blur;              // Gaussian sigma, page pixels
    bool damaged;             // data area blotted out past what error correction restores
    double faded_finder = 1;  // share of the contrast left in the top-right finder
};

// A code drawn as a scanner would see it: area-sampled at any angle onto grey paper,
// blurred, with sensor noise.
std::vector<std::uint8_t> scan_of(const Look& look, int side) {
    const ZXing::BitMatrix code = ZXing::MultiFormatWriter(ZXing::BarcodeFormat::QRCode)
                                      .setEccLevel(1)
                                      .setMargin(0)
                                      .encode(std::string(PAYLOAD), 0, 0);
    const int n = code.width();
    std::mt19937 random(7);
    std::vector<bool> ink(static_cast<std::size_t>(n) * n);
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            bool dark = code.get(x, y);
            const bool data = (x > 8 && x < n - 8) || (y > 8 && y < n - 8);
            if (look.damaged && data && random() % 3 == 0) dark = !dark;
            ink[static_cast<std::size_t>(y) * n + x] = dark;
        }
    const double turn = look.angle * std::acos(-1.0) / 180;
    const double c = std::cos(turn), s = std::sin(turn);
    const double centre = side / 2.0, half = n * look.pitch / 2;
    std::vector<double> tone(static_cast<std::size_t>(side) * side);
    constexpr int SUB = 4;
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
            double dark = 0;
            for (int sy = 0; sy < SUB; ++sy)
                for (int sx = 0; sx < SUB; ++sx) {
                    const double px = x + (sx + 0.5) / SUB - centre;
                    const double py = y + (sy + 0.5) / SUB - centre;
                    const double u = (c * px + s * py + half) / look.pitch;
                    const double v = (-s * px + c * py + half) / look.pitch;
                    if (u >= 0 && v >= 0 && u < n && v < n &&
                        ink[static_cast<std::size_t>(v) * n + static_cast<std::size_t>(u)])
                        dark += u >= n - 7 && v < 7 ? look.faded_finder : 1;
                }
            tone[static_cast<std::size_t>(y) * side + x] =
                215.0 - look.contrast * dark / (SUB * SUB);
        }
    if (look.blur > 0) {
        const int r = static_cast<int>(std::ceil(3 * look.blur));
        std::vector<double> kernel;
        double total = 0;
        for (int d = -r; d <= r; ++d)
            total += kernel.emplace_back(std::exp(-d * d / (2 * look.blur * look.blur)));
        for (const bool across : {true, false}) {
            const std::vector<double> in = tone;
            for (int y = 0; y < side; ++y)
                for (int x = 0; x < side; ++x) {
                    double sum = 0;
                    for (int d = -r; d <= r; ++d) {
                        const int xx = std::clamp(across ? x + d : x, 0, side - 1);
                        const int yy = std::clamp(across ? y : y + d, 0, side - 1);
                        sum += kernel[static_cast<std::size_t>(d + r)] *
                               in[static_cast<std::size_t>(yy) * side + xx];
                    }
                    tone[static_cast<std::size_t>(y) * side + x] = sum / total;
                }
        }
    }
    std::normal_distribution<double> noise(0, 4);
    std::vector<std::uint8_t> pixels(tone.size());
    for (std::size_t i = 0; i < tone.size(); ++i)
        pixels[i] =
            static_cast<std::uint8_t>(std::clamp(std::lround(tone[i] + noise(random)), 0L, 255L));
    return pixels;
}

// The text read off the module grid of the code whose finders are `finders`; empty when
// nothing reads.
std::string grid_text(const GreyPage& page, const FinderTrio& finders, bool unfitted_too = false) {
    ZXing::DecodeHints pure;
    pure.setFormats(ZXing::BarcodeFormat::QRCode).setIsPure(true);
    std::string text;
    read_module_grid(
        page, finders,
        [&](const CleanCode& code) {
            const auto result = ZXing::ReadBarcode(
                {code.pixels.data(), code.side, code.side, ZXing::ImageFormat::Lum}, pure);
            if (result.isValid()) text = result.text();
            return result.isValid();
        },
        unfitted_too);
    return text;
}

TEST(ModuleGrid, ReadsFaintBlurredSmallCodesAndNeverAWrongText) {
    // All but the clean code are beyond the decoder's own search of the same pixels.
    const Look looks[] = {
        {"clean", 4, 0, 180, 0, false},
        {"faint and turned", 3, 6, 45, 0.6, false},
        {"small and blurred", 2.6, -4, 90, 1.0, false},
        {"faint, small and blurred", 2.8, 3, 50, 0.8, false},
        {"damaged past repair", 4, 2, 150, 0.5, true},
    };
    for (const Look& look : looks) {
        SCOPED_TRACE(look.name);
        const int side = 220;
        const std::vector<std::uint8_t> pixels = scan_of(look, side);
        const GreyPage page{pixels.data(), side, side, side, 300};
        std::vector<QrLikeSymbol> found = find_qr_like_symbols(page);
        // A guess at a code from two look-alike finders in its data area may come along.
        found.erase(std::remove_if(found.begin(), found.end(),
                                   [](const QrLikeSymbol& s) { return s.guess; }),
                    found.end());
        ASSERT_EQ(found.size(), 1u);
        std::vector<std::string> texts;
        ZXing::DecodeHints pure;
        pure.setFormats(ZXing::BarcodeFormat::QRCode).setIsPure(true);
        const bool read = read_module_grid(page, found[0].finders, [&](const CleanCode& code) {
            const auto result = ZXing::ReadBarcode(
                {code.pixels.data(), code.side, code.side, ZXing::ImageFormat::Lum}, pure);
            if (result.isValid()) texts.push_back(result.text());
            return result.isValid();
        });
        if (look.damaged) {
            EXPECT_FALSE(read);
            EXPECT_TRUE(texts.empty());
        } else {
            EXPECT_TRUE(read);
            EXPECT_EQ(texts, std::vector<std::string>{PAYLOAD});
        }
    }
}

// A finder faded or smudged past the run-length test: the other two say where it must be,
// and the code is found and read all the same. Two finders with no code between them make
// no code found.
TEST(FinderSearch, CompletesACodeFromTwoOfItsFinders) {
    const Look looks[] = {
        {"finder faded", 3.2, 5, 120, 0.6, false, 0.2},
        {"finder almost gone", 3.6, -3, 150, 0.5, false, 0.08},
    };
    for (const Look& look : looks) {
        SCOPED_TRACE(look.name);
        const int side = 220;
        const std::vector<std::uint8_t> pixels = scan_of(look, side);
        const GreyPage page{pixels.data(), side, side, side, 300};
        const std::vector<QrLikeSymbol> found = find_qr_like_symbols(page);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(grid_text(page, found[0].finders), PAYLOAD);
    }
    // The same code with its data area and third finder wiped: two finders on bare paper.
    const Look bare{"two finders", 4, 0, 160, 0, false, 0};
    std::vector<std::uint8_t> pixels = scan_of(bare, 220);
    for (int y = 0; y < 220; ++y)
        for (int x = 0; x < 220; ++x)
            if (x > 80 && y > 80) pixels[static_cast<std::size_t>(y) * 220 + x] = 215;
    const GreyPage page{pixels.data(), 220, 220, 220, 300};
    for (const QrLikeSymbol& s : find_qr_like_symbols(page)) EXPECT_TRUE(s.guess);
}

// A trio of finders counts as a code not read only when it is built like one: timing
// patterns between the finders and a light quiet zone around them. Texture with three
// finder-like blobs in a code's places has neither.
TEST(CodeStructure, OnlyWhatIsBuiltLikeACodeCounts) {
    const Look clean{"clean", 4, 3, 160, 0.4, false};
    const Look faint{"faint, small and blurred", 2.8, 3, 50, 0.8, false};
    const int side = 220;
    for (const Look& look : {clean, faint}) {
        SCOPED_TRACE(look.name);
        const std::vector<std::uint8_t> pixels = scan_of(look, side);
        const GreyPage page{pixels.data(), side, side, side, 300};
        const std::vector<QrLikeSymbol> found = find_qr_like_symbols(page);
        ASSERT_FALSE(found.empty());
        EXPECT_TRUE(has_code_structure(page, found[0].finders));
    }
    // The clean code on dark ground: no quiet zone.
    std::vector<std::uint8_t> pixels = scan_of(clean, side);
    {
        const GreyPage page{pixels.data(), side, side, side, 300};
        const FinderTrio trio = find_qr_like_symbols(page).at(0).finders;
        const Box code = trio_box(trio, 4.2 * trio.module);
        std::vector<std::uint8_t> dark = pixels;
        for (int y = 0; y < side; ++y)
            for (int x = 0; x < side; ++x)
                if (x < code.left || x > code.right || y < code.top || y > code.bottom)
                    dark[static_cast<std::size_t>(y) * side + x] = 60;
        EXPECT_FALSE(has_code_structure({dark.data(), side, side, side, 300}, trio));
    }
    // The clean code's finders kept, everything else a print-like texture of module-sized
    // blots.
    const GreyPage page{pixels.data(), side, side, side, 300};
    const std::vector<QrLikeSymbol> found = find_qr_like_symbols(page);
    ASSERT_FALSE(found.empty());
    const FinderTrio trio = found[0].finders;
    const auto near_finder = [&](int x, int y) {
        for (const Point& f : {trio.top_left, trio.top_right, trio.bottom_left})
            if (std::abs(x - f.x) < 4.2 * trio.module && std::abs(y - f.y) < 4.2 * trio.module)
                return true;
        return false;
    };
    std::mt19937 random(11);
    std::vector<std::uint8_t> blots(static_cast<std::size_t>(side / 4 + 1) * (side / 4 + 1));
    for (std::uint8_t& b : blots) b = random() % 2 ? 60 : 210;
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x)
            if (!near_finder(x, y))
                pixels[static_cast<std::size_t>(y) * side + x] =
                    blots[static_cast<std::size_t>(y / 4) * (side / 4 + 1) + x / 4];
    EXPECT_FALSE(has_code_structure(page, trio));
}

// Where a code drawn by `scan_of` has its finders' centres, in page pixels.
FinderTrio true_finders(const Look& look, int side) {
    const int n = ZXing::MultiFormatWriter(ZXing::BarcodeFormat::QRCode)
                      .setEccLevel(1)
                      .setMargin(0)
                      .encode(std::string(PAYLOAD), 0, 0)
                      .width();
    const double turn = look.angle * std::acos(-1.0) / 180;
    const double c = std::cos(turn), s = std::sin(turn);
    const double half = n * look.pitch / 2;
    const auto at = [&](double u, double v) {
        const double du = u * look.pitch - half, dv = v * look.pitch - half;
        return Point{side / 2.0 + c * du - s * dv, side / 2.0 + s * du + c * dv};
    };
    return {at(3.5, 3.5), at(n - 3.5, 3.5), at(3.5, n - 3.5), look.pitch};
}

// Finder centres placed up to a module and a half off (a blurred ring taken for part of
// the core) are found again on the pixels; where no finder is, a centre stays as given.
TEST(FinderCentres, AreFoundAgainOnTheGreyPixels) {
    const Look looks[] = {
        {"clean", 4, 3, 160, 0.4, false},
        {"faint, small and blurred", 2.8, -5, 50, 0.8, false},
        {"blurred", 3.2, 20, 120, 1.4, false},
    };
    const int side = 220;
    for (const Look& look : looks) {
        SCOPED_TRACE(look.name);
        const std::vector<std::uint8_t> pixels = scan_of(look, side);
        const GreyPage page{pixels.data(), side, side, side, 300};
        const FinderTrio truth = true_finders(look, side);
        const double m = look.pitch;
        FinderTrio off = truth;
        off.top_left = {truth.top_left.x + 1.4 * m, truth.top_left.y - 0.6 * m};
        off.top_right = {truth.top_right.x - 0.8 * m, truth.top_right.y + 1.2 * m};
        off.bottom_left = {truth.bottom_left.x + 0.5 * m, truth.bottom_left.y + 0.9 * m};
        const FinderTrio found = refined_trio(page, off);
        const auto near = [&](Point p, Point q) { return std::hypot(p.x - q.x, p.y - q.y); };
        EXPECT_LT(near(found.top_left, truth.top_left), 0.3 * m);
        EXPECT_LT(near(found.top_right, truth.top_right), 0.3 * m);
        EXPECT_LT(near(found.bottom_left, truth.bottom_left), 0.3 * m);
        // Timing patterns seen from the centres found, missed from the centres given.
        EXPECT_TRUE(has_code_structure(page, found));
        EXPECT_FALSE(has_code_structure(page, off));
    }
    // Bare paper: nothing to find, the centres stay.
    const std::vector<std::uint8_t> paper(static_cast<std::size_t>(side) * side, 214);
    const FinderTrio given{{60, 60}, {160, 62}, {58, 160}, 4};
    const FinderTrio kept = refined_trio({paper.data(), side, side, side, 300}, given);
    EXPECT_EQ(kept.top_left.x, given.top_left.x);
    EXPECT_EQ(kept.top_right.y, given.top_right.y);
    EXPECT_EQ(kept.bottom_left.x, given.bottom_left.x);
}

// A photo's code at three pixels a module with heavy sensor noise and sharpening halos:
// one pixel a module tells its timing patterns from noise badly, the module's middle does.
TEST(CodeStructure, SeenThroughHeavyNoise) {
    const Look look{"faint and noisy", 3.2, 4, 70, 0.6, false};
    const int side = 220;
    const FinderTrio finders = true_finders(look, side);
    for (unsigned draw = 1; draw <= 7; ++draw) {
        SCOPED_TRACE(draw);
        std::vector<std::uint8_t> pixels = scan_of(look, side);
        std::mt19937 random(draw);
        std::normal_distribution<double> noise(0, 40);
        for (std::uint8_t& p : pixels)
            p = static_cast<std::uint8_t>(std::clamp(std::lround(p + noise(random)), 0L, 255L));
        EXPECT_TRUE(has_code_structure({pixels.data(), side, side, side, 300}, finders));
    }
}

// A piece of a 300-dpi colour scan of a halftone print, as rendered for reading: a faint
// 8 mm code of which only one finder comes through the halving the finder search works
// at (the code below it is left cut off). Put back on a whole sheet, the code is found by
// searching the full-size page around that finder, and read.
TEST(FinderSearch, LooksAgainAroundAFinderLeftAlone) {
    const QImage piece = QImage(QString::fromUtf8(KALVIDO_SERVER_FIXTURES "/lone_finder_code.png"))
                             .convertToFormat(QImage::Format_Grayscale8);
    ASSERT_FALSE(piece.isNull());
    const int width = 2480, height = 3508, left = 1760, top = 330;
    std::vector<std::uint8_t> sheet(static_cast<std::size_t>(width) * height, 252);
    for (int y = 0; y < piece.height(); ++y)
        std::copy_n(piece.constScanLine(y), piece.width(),
                    &sheet[static_cast<std::size_t>(top + y) * width + left]);
    const GreyPage page{sheet.data(), width, height, width, 300};
    RecognitionResult result;
    ASSERT_TRUE(
        detail::read_page(page, {}, detail::Clock::now() + std::chrono::seconds(60), 1, result));
    ASSERT_EQ(result.rows.size(), 1u);
    EXPECT_EQ(result.rows[0].fd, "221212");
}

// A code of which one finder is clean and the other two are worn or smeared past the
// run-length test: the search finds no code, and the trio built around the clean finder
// (its place and module as a search would give them, a little off) is the code's own and
// reads, whether the clean finder is the corner or an outer one. The clean finder alone,
// on bare paper or among print, makes no code.
TEST(FinderSearch, BuildsTheCodeAroundItsOneCleanFinder) {
    const Look look{"small", 3.2, 8, 120, 0.6, false};
    const int side = 220;
    const FinderTrio truth = true_finders(look, side);
    const double m = look.pitch;
    // Within four modules of `f`, the finder's rings.
    const auto finder_area = [&](Point f, int x, int y) {
        return std::abs(x - f.x) < 4 * m && std::abs(y - f.y) < 4 * m;
    };
    const auto spoil = [&](std::vector<std::uint8_t>& pixels, Point f, bool worn) {
        const std::vector<std::uint8_t> in = pixels;
        for (int y = 0; y < side; ++y)
            for (int x = 0; x < side; ++x) {
                if (!finder_area(f, x, y)) continue;
                std::uint8_t& p = pixels[static_cast<std::size_t>(y) * side + x];
                if (worn) {  // a tenth of the ink left
                    p = static_cast<std::uint8_t>(215 - (215 - in[y * side + x]) / 10);
                } else {  // ink smeared two modules along the rows, darker
                    int sum = 0, count = 0;
                    for (int d = 0; d < static_cast<int>(2 * m); ++d, ++count)
                        sum += in[static_cast<std::size_t>(y) * side + std::min(x + d, side - 1)];
                    p = static_cast<std::uint8_t>(sum / count * 3 / 4);
                }
            }
    };
    struct Case {
        const char* name;
        bool corner_clean;  // else the top-right finder is
        bool worn;
    };
    const Case cases[] = {{"corner clean, others worn", true, true},
                          {"corner clean, others smeared", true, false},
                          {"outer finder clean, others worn", false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> pixels = scan_of(look, side);
        const Point clean = c.corner_clean ? truth.top_left : truth.top_right;
        for (const Point f : {truth.top_left, truth.top_right, truth.bottom_left})
            if (f.x != clean.x || f.y != clean.y) spoil(pixels, f, c.worn);
        const GreyPage page{pixels.data(), side, side, side, 300};
        for (const QrLikeSymbol& s : find_qr_like_symbols(page)) EXPECT_TRUE(s.guess);
        const FinderAnchor anchor{{clean.x + 0.6 * m, clean.y - 0.4 * m}, 0.85 * m};
        const std::vector<QrLikeSymbol> found = trios_around(page, {anchor});
        ASSERT_EQ(found.size(), 1u);
        EXPECT_FALSE(found[0].guess);
        const auto near = [&](Point p, Point q) { return std::hypot(p.x - q.x, p.y - q.y) < m; };
        EXPECT_TRUE(near(found[0].finders.top_left, truth.top_left));
        EXPECT_TRUE(near(found[0].finders.top_right, truth.top_right));
        EXPECT_TRUE(near(found[0].finders.bottom_left, truth.bottom_left));
        EXPECT_EQ(grid_text(page, found[0].finders), PAYLOAD);
    }
    // The corner finder alone: on bare paper, then among module-sized blots of print.
    std::vector<std::uint8_t> pixels = scan_of(look, side);
    std::mt19937 random(5);
    for (const bool print : {false, true}) {
        SCOPED_TRACE(print ? "among print" : "on bare paper");
        for (int y = 0; y < side; ++y)
            for (int x = 0; x < side; ++x)
                if (!finder_area(truth.top_left, x, y))
                    pixels[static_cast<std::size_t>(y) * side + x] =
                        print && random() % 2 ? 60 : 210;
        const FinderAnchor anchor{truth.top_left, m};
        EXPECT_TRUE(trios_around({pixels.data(), side, side, side, 300}, {anchor}).empty());
    }
}

// The search's whole-page passes in bands on several threads find exactly what one thread
// finds, on a page large enough to be reduced first (every band boundary crossing codes).
TEST(FinderSearch, TheSameOnAnyNumberOfThreads) {
    const int width = 2500, height = 2600, side = 220;
    std::vector<std::uint8_t> sheet(static_cast<std::size_t>(width) * height);
    std::mt19937 random(11);
    for (std::uint8_t& p : sheet) p = static_cast<std::uint8_t>(213 + random() % 5);
    const Look looks[] = {{"clean", 5.5, 7, 170, 0.5, false}, {"faint", 5, -4, 90, 0.8, false}};
    for (int i = 0; i < 30; ++i) {
        const std::vector<std::uint8_t> code = scan_of(looks[i % 2], side);
        const int left = 20 + (i % 6) * 410, top = 40 + (i / 6) * 500 + (i % 3) * 37;
        for (int y = 0; y < side; ++y)
            std::copy_n(&code[static_cast<std::size_t>(y) * side], side,
                        &sheet[static_cast<std::size_t>(top + y) * width + left]);
    }
    const GreyPage page{sheet.data(), width, height, width, 300};
    const auto same = [](const QrLikeSymbol& a, const QrLikeSymbol& b) {
        const auto equal = [](const Point& p, const Point& q) { return p.x == q.x && p.y == q.y; };
        return a.box.left == b.box.left && a.box.top == b.box.top && a.box.right == b.box.right &&
               a.box.bottom == b.box.bottom && equal(a.finders.top_left, b.finders.top_left) &&
               equal(a.finders.top_right, b.finders.top_right) &&
               equal(a.finders.bottom_left, b.finders.bottom_left) &&
               a.finders.module == b.finders.module && a.guess == b.guess;
    };
    for (const bool screened : {false, true}) {
        SCOPED_TRACE(screened ? "smoothed" : "sharpened");
        const std::vector<QrLikeSymbol> one = find_qr_like_symbols(page, screened, 1);
        EXPECT_GE(one.size(), 15u) << "of 30 codes";
        for (const int threads : {2, 5}) {
            const std::vector<QrLikeSymbol> many = find_qr_like_symbols(page, screened, threads);
            ASSERT_EQ(many.size(), one.size()) << threads << " threads";
            EXPECT_TRUE(std::equal(one.begin(), one.end(), many.begin(), same))
                << threads << " threads";
        }
    }
}

// A defocus about as wide as a module evens out the timing patterns' one-module
// alternation, while the finders and the data's larger patches come through: the code is
// read from its finders' centres at the size their module suggests. A code damaged past
// repair still gives no text.
TEST(ModuleGrid, ReadsACodeWhoseTimingPatternsBlurredAway) {
    const Look looks[] = {
        {"defocused", 3.3, 4, 110, 1.9, false},
        {"defocused and damaged", 3.3, 4, 110, 1.9, true},
    };
    const int side = 220;
    for (const Look& look : looks) {
        SCOPED_TRACE(look.name);
        const std::vector<std::uint8_t> pixels = scan_of(look, side);
        const GreyPage page{pixels.data(), side, side, side, 300};
        const FinderTrio finders = true_finders(look, side);
        EXPECT_EQ(grid_text(page, finders), "") << "timing patterns still seen";
        EXPECT_EQ(grid_text(page, finders, true), look.damaged ? "" : PAYLOAD);
    }
}

// A piece of a phone photo's sheet, evened out and sharpened as for reading: a defocused
// code of about 3.4 pixels a module (fd 268342), which the search at half resolution
// missed on its own sheet among the receipts' print. Put on a whole sheet, the search at
// full resolution finds it, on any number of threads alike (its bands' running sums start
// afresh at every band), and its module grid reads it.
TEST(FinderSearch, FindsASmallDefocusedCodeAtFullResolution) {
    const QImage piece =
        QImage(QString::fromUtf8(KALVIDO_SERVER_FIXTURES "/small_defocused_code.png"))
            .convertToFormat(QImage::Format_Grayscale8);
    ASSERT_FALSE(piece.isNull());
    const int width = 2480, height = 2500, left = 1300, top = 1700;
    std::vector<std::uint8_t> sheet(static_cast<std::size_t>(width) * height, 215);
    for (int y = 0; y < piece.height(); ++y)
        std::copy_n(piece.constScanLine(y), piece.width(),
                    &sheet[static_cast<std::size_t>(top + y) * width + left]);
    const GreyPage page{sheet.data(), width, height, width, 300};
    const auto at_code = [&](const std::vector<QrLikeSymbol>& found) {
        std::vector<QrLikeSymbol> out;
        for (const QrLikeSymbol& s : found)
            if (!s.guess && s.box.left < left + 120 && s.box.right > left + 120 &&
                s.box.top < top + 120 && s.box.bottom > top + 120)
                out.push_back(s);
        return out;
    };
    const std::vector<QrLikeSymbol> one = find_small_qr_like_symbols(page, {2.4, 4});
    const std::vector<QrLikeSymbol> code = at_code(one);
    ASSERT_EQ(code.size(), 1u);
    for (const int threads : {2, 5}) {
        const std::vector<QrLikeSymbol> many = find_small_qr_like_symbols(page, {2.4, 4}, threads);
        ASSERT_EQ(many.size(), one.size()) << threads << " threads";
        for (std::size_t i = 0; i < one.size(); ++i) {
            EXPECT_EQ(many[i].finders.top_left.x, one[i].finders.top_left.x);
            EXPECT_EQ(many[i].finders.bottom_left.y, one[i].finders.bottom_left.y);
        }
    }
    const std::string text = grid_text(page, refined_trio(page, code[0].finders), true);
    const std::optional<ReceiptRow> row = parse_receipt_payload(text);
    ASSERT_TRUE(row.has_value()) << text;
    EXPECT_EQ(row->fd, "268342");
}

}  // namespace
}  // namespace kalvido::server::testing
