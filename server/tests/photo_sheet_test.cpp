// A sheet photographed on a desk: found against the background whichever way it lies,
// warped upright with its own top-left corner first, and its light evened out.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <optional>
#include <random>
#include <vector>

#include "recognition/parallel.h"
#include "recognition/photo_sheet.h"

namespace kalvido::server::testing {
namespace {

// A page `width` × `height` of textured dark ground with a sheet of A4's proportions whose
// corners (its own top-left first, going round clockwise) lie at `corners`. The light falls
// off from the left (paper 250 there, 150 at the right edge of the page); a dark square
// marks the sheet's top-left corner. Another paper of tone `under_tone` may lie under the
// sheet at `under`.
std::vector<std::uint8_t> photo_of(const Point (&corners)[4], int width, int height,
                                   const Point (*under)[4] = nullptr, int under_tone = 215) {
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height);
    std::mt19937 random(3);
    const auto side_of = [&](const Point& a, const Point& b, double x, double y) {
        return (b.x - a.x) * (y - a.y) - (b.y - a.y) * (x - a.x);
    };
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const double px = x + 0.5, py = y + 0.5;
            bool inside = true, below = under != nullptr;
            for (int i = 0; i < 4; ++i) {
                inside = inside && side_of(corners[i], corners[(i + 1) % 4], px, py) >= 0;
                below = below && side_of((*under)[i], (*under)[(i + 1) % 4], px, py) >= 0;
            }
            const double light = 1 - 0.4 * x / width;
            // Sheet coordinates by the nearest corners: close enough for a mark near one.
            const double dx = px - corners[0].x, dy = py - corners[0].y;
            const Point along{corners[1].x - corners[0].x, corners[1].y - corners[0].y};
            const double len = std::hypot(along.x, along.y);
            const double u = (dx * along.x + dy * along.y) / len;
            const double v = (-dx * along.y + dy * along.x) / len;
            const bool mark = u > 0.08 * len && u < 0.2 * len && v > 0.08 * len && v < 0.2 * len;
            const double ground = below ? under_tone + random() % 10 : 70 + random() % 40;
            const double tone = inside ? (mark ? 40 : 250) : ground;
            pixels[static_cast<std::size_t>(y) * width + x] =
                static_cast<std::uint8_t>(tone * light);
        }
    return pixels;
}

TEST(PhotoSheet, FoundWarpedUprightAndEvenedOut) {
    struct Case {
        const char* name;
        Point corners[4];
    };
    const Case cases[] = {
        {"upright, tilted away", {{220, 140}, {780, 160}, {860, 1000}, {150, 980}}},
        {"turned clockwise", {{860, 200}, {870, 800}, {120, 820}, {140, 190}}},
        {"upside down", {{800, 1000}, {240, 1020}, {200, 180}, {760, 150}}},
    };
    const int width = 1000, height = 1150;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::uint8_t> pixels = photo_of(c.corners, width, height);
        const GreyPage page{pixels.data(), width, height, width, 0};
        const auto found = find_photographed_sheet(page);
        ASSERT_TRUE(found);
        // The corners within a few pixels, starting at one of the short side's ends.
        int first = -1;
        for (int start = 0; start < 4 && first < 0; start += 2) {
            bool all = true;
            for (int i = 0; i < 4; ++i) {
                const Point& want = c.corners[(start + i) % 4];
                const Point& got = found->corner[i];
                all = all && std::hypot(want.x - got.x, want.y - got.y) < 8;
            }
            if (all) first = start;
        }
        ASSERT_GE(first, 0);
        OwnedPage sheet = rectified_sheet(page, *found, 100, 2);
        even_light(sheet, 2);
        ASSERT_NEAR(sheet.height, sheet.width * 297.0 / 210, 1.5);
        EXPECT_NEAR(sheet.dpi, sheet.width / (210 / 25.4), 1e-9);
        // The mark at the sheet's own top-left corner, or (corners found from the far short
        // side) at the bottom-right: the reading is turned either way by the codes' own
        // orientation, as for a scan put on the glass upside down.
        const int w = sheet.width, h = sheet.height;
        const auto at = [&](double u, double v) {
            return sheet
                .pixels[static_cast<std::size_t>(v * h) * w + static_cast<std::size_t>(u * w)];
        };
        if (first == 0)
            EXPECT_LT(at(0.14, 0.14 * w / h), 120);
        else
            EXPECT_LT(at(0.86, 1 - 0.14 * w / h), 120);
        // Paper reads alike wherever the light fell, and the ground is gone.
        for (const auto& [u, v] : {std::pair{0.5, 0.5}, {0.05, 0.95}, {0.95, 0.05}, {0.9, 0.6}})
            EXPECT_NEAR(at(u, v), 240, 12) << u << " " << v;
    }
}

// An upright sheet photographed tilted away, and its corners as found there.
struct TiltedPhoto {
    static constexpr Point CORNERS[4] = {{220, 140}, {780, 160}, {860, 1000}, {150, 980}};
    static constexpr int WIDTH = 1000, HEIGHT = 1150;
    const std::vector<std::uint8_t> pixels = photo_of(CORNERS, WIDTH, HEIGHT);
    const GreyPage page{pixels.data(), WIDTH, HEIGHT, WIDTH, 0};
    const std::optional<Quad> found = find_photographed_sheet(page);
};

TEST(PhotoSheet, APartOfTheSheetSampledFinerFromThePhoto) {
    const TiltedPhoto photo;
    const GreyPage& page = photo.page;
    const auto& found = photo.found;
    ASSERT_TRUE(found);
    const OwnedPage sheet = rectified_sheet(page, *found, 100, 1);
    // Around the mark at the sheet's top-left corner (from 8 % to 20 % of its width), three
    // times as fine; where the sheet is dark or light, so is the finer copy.
    const double w = sheet.width;
    const Box area{0.02 * w, 0.02 * w, 0.3 * w, 0.3 * w};
    const double scale = 3;
    const OwnedPage detail = sheet_detail(page, *found, sheet.width, sheet.height, area, scale);
    EXPECT_EQ(detail.width, static_cast<int>((area.right - area.left) * scale));
    EXPECT_EQ(detail.height, static_cast<int>((area.bottom - area.top) * scale));
    const bool turned = sheet.pixels[static_cast<std::size_t>(0.14 * w) * sheet.width +
                                     static_cast<std::size_t>(0.14 * w)] > 120;
    ASSERT_FALSE(turned) << "the corners were found from the far short side";
    for (const double u : {0.05, 0.1, 0.14, 0.18, 0.25})
        for (const double v : {0.05, 0.1, 0.14, 0.18, 0.25}) {
            const auto in_sheet = sheet.pixels[static_cast<std::size_t>(v * w) * sheet.width +
                                               static_cast<std::size_t>(u * w)];
            const auto in_detail =
                detail.pixels[static_cast<std::size_t>((v * w - area.top) * scale) * detail.width +
                              static_cast<std::size_t>((u * w - area.left) * scale)];
            EXPECT_NEAR(in_detail, in_sheet, 12) << u << " " << v;
        }
}

TEST(PhotoSheet, FoundByItsEdgesWhereOtherPapersTouchIt) {
    // Papers under the sheet's lower corners and its right side: the bright region is no
    // four-cornered shape, but the sheet's own sides are still edges.
    // A paper nearly as light as the sheet shows no edge pixels along the side it touches:
    // that side is found from its faint step summed along it.
    struct Case {
        const char* name;
        Point under[4];
        int tone;
    };
    const Point corners[4] = {{240, 120}, {800, 170}, {740, 960}, {170, 910}};
    const Case cases[] = {
        {"a paper below", {{20, 700}, {900, 820}, {860, 1140}, {0, 1100}}, 215},
        {"a paper to the right", {{600, 300}, {990, 260}, {990, 700}, {640, 760}}, 215},
        {"a paper nearly as light below", {{20, 700}, {900, 820}, {860, 1140}, {0, 1100}}, 236},
        {"a paper nearly as light above", {{100, 0}, {990, 0}, {990, 300}, {60, 400}}, 236},
    };
    const int width = 1000, height = 1150;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::uint8_t> pixels = photo_of(corners, width, height, &c.under, c.tone);
        const auto found = find_photographed_sheet({pixels.data(), width, height, width, 0});
        ASSERT_TRUE(found);
        // The same four corners, from either end of a short side.
        double worst = 1e9;
        for (int start = 0; start < 4; start += 2) {
            double off = 0;
            for (int i = 0; i < 4; ++i) {
                const Point& want = corners[(start + i) % 4];
                off = std::max(
                    off, std::hypot(want.x - found->corner[i].x, want.y - found->corner[i].y));
            }
            worst = std::min(worst, off);
        }
        EXPECT_LT(worst, 8);
    }
}

TEST(PhotoSheet, SharpenedHardAFinderRingFilledByBlurShowsAgain) {
    // Stripes of three pixels (a finder's rings at 300 dpi and 3 px a module), blurred as a
    // defocused phone blurs them: the light stripe between two dark ones all but vanishes.
    OwnedPage sheet;
    sheet.width = 120;
    sheet.height = 60;
    sheet.dpi = 300;
    std::vector<double> tone(static_cast<std::size_t>(sheet.width), 240);
    for (int x = 54; x < 63; ++x) tone[static_cast<std::size_t>(x)] = (x - 54) / 3 == 1 ? 240 : 40;
    std::vector<double> blurred(tone.size(), 0);
    for (std::size_t x = 0; x < tone.size(); ++x) {
        double sum = 0, weight = 0;
        for (int d = -9; d <= 9; ++d) {
            const int at = std::clamp(static_cast<int>(x) + d, 0, sheet.width - 1);
            const double w = std::exp(-d * d / (2 * 3.0 * 3.0));
            sum += w * tone[static_cast<std::size_t>(at)];
            weight += w;
        }
        blurred[x] = sum / weight;
    }
    for (int y = 0; y < sheet.height; ++y)
        for (int x = 0; x < sheet.width; ++x)
            sheet.pixels.push_back(
                static_cast<std::uint8_t>(std::lround(blurred[static_cast<std::size_t>(x)])));
    const auto dip = [](const OwnedPage& p) {
        // The middle light stripe (pixels 57-59) against the dark ones beside it.
        const std::uint8_t* row = &p.pixels[static_cast<std::size_t>(30) * p.width];
        return row[58] - std::max(row[55], row[61]);
    };
    const OwnedPage alone = sharpened(sheet, 0.25, 2, 1);
    for (const int threads : {1, 3}) {
        const OwnedPage sharp = sharpened(sheet, 0.25, 2, threads);
        EXPECT_TRUE(sharp.pixels == alone.pixels) << threads << " threads";
        ASSERT_EQ(sharp.width, sheet.width);
        ASSERT_EQ(sharp.height, sheet.height);
        EXPECT_GE(dip(sharp), 2 * dip(sheet) + 10) << dip(sheet);
        // Bare paper stays as it was, at the page's edges too.
        for (const int x : {0, 10, 110, 119})
            EXPECT_NEAR(sharp.pixels[static_cast<std::size_t>(30) * sheet.width + x], 240, 1);
    }
}

TEST(PhotoSheet, AScanIsNoPhoto) {
    // Paper to the page's edges (a scan), and a page of ground with no sheet on it.
    const int width = 600, height = 840;
    std::vector<std::uint8_t> scan(static_cast<std::size_t>(width) * height, 245);
    for (int y = 100; y < 200; ++y)
        std::fill_n(&scan[static_cast<std::size_t>(y) * width + 100], 300, 30);
    EXPECT_FALSE(find_photographed_sheet({scan.data(), width, height, width, 300}));
    std::vector<std::uint8_t> ground(scan.size());
    std::mt19937 random(5);
    for (std::uint8_t& g : ground) g = static_cast<std::uint8_t>(60 + random() % 120);
    EXPECT_FALSE(find_photographed_sheet({ground.data(), width, height, width, 0}));
}

TEST(ShareOut, EveryIndexOnceOnAnyNumberOfThreads) {
    for (const int threads : {1, 2, 5}) {
        std::vector<std::atomic<int>> seen(37);
        share_out(37, threads, [&](int i) { ++seen[static_cast<std::size_t>(i)]; });
        for (const auto& s : seen) EXPECT_EQ(s.load(), 1);
    }
    share_out(0, 3, [](int) { ADD_FAILURE(); });
}

TEST(PhotoSheet, FoundWarpedAndEvenedOutTheSameOnAnyNumberOfThreads) {
    const TiltedPhoto photo;
    const GreyPage& page = photo.page;
    const auto& found = photo.found;
    ASSERT_TRUE(found);
    OwnedPage one = rectified_sheet(page, *found, 150, 1);
    even_light(one, 1);
    for (const int threads : {2, 7}) {
        const std::optional<Quad> again = find_photographed_sheet(page, threads);
        ASSERT_TRUE(again);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(again->corner[i].x, found->corner[i].x) << threads << " threads";
            EXPECT_EQ(again->corner[i].y, found->corner[i].y) << threads << " threads";
        }
        OwnedPage many = rectified_sheet(page, *found, 150, threads);
        even_light(many, threads);
        EXPECT_EQ(many.width, one.width);
        EXPECT_TRUE(many.pixels == one.pixels) << threads << " threads";
    }
}

TEST(ShareOut, EveryRowOnceInBands) {
    for (const int height : {0, 1, 3, 1001})
        for (const int threads : {1, 2, 5}) {
            std::vector<std::atomic<int>> seen(static_cast<std::size_t>(height));
            share_rows(height, threads, [&](int y) { ++seen[static_cast<std::size_t>(y)]; });
            for (const auto& s : seen) EXPECT_EQ(s.load(), 1) << height << " " << threads;
        }
}

}  // namespace
}  // namespace kalvido::server::testing
