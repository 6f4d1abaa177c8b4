// Recognition, in-process and over loopback HTTP, on sheets made by
// tests/scripts/make_sheets.py: A4 with receipts glued in rows, in every accepted format and
// under each hard scanner condition at its limit; broken, hostile and oversized scans.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <set>

#include <httplib.h>

#include "broken_files.h"
#include "recognition/receipt_payload.h"
#include "recognition/recognizer.h"
#include "recognition/recognizer_detail.h"
#include "recognition/sheet_layout.h"
#include "server_fixture.h"
#include "service/api_client.h"

namespace kalvido::server::testing {
namespace {

namespace api = kalvido::api;
using nlohmann::json;

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

class Recognition : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        manifest_ = json::parse(read_file(sheets_ / "manifest.json"), nullptr, false);
    }

    void SetUp() override {
        ASSERT_TRUE(manifest_.is_object() && !manifest_.empty()) << sheets_;
        api::register_start(client, url, "scan@example.org");
        api::register_confirm(client, url, "scan@example.org",
                              service.mailer().last_code("scan@example.org"), "123456");
        token = api::login(client, url, "scan@example.org", "123456");
    }

    json process(const std::string& name) {
        return api::process_file(client, url, token, read_file(sheets_ / name), name);
    }

    static const std::filesystem::path sheets_;
    static json manifest_;
    RunningService service;
    api::HttpClient client;
    std::string url = service.base_url();
    std::string token;
};

// Made at build time by tests/scripts/make_sheets.py.
const std::filesystem::path Recognition::sheets_ = KALVIDO_TEST_SHEETS;
json Recognition::manifest_;

TEST_F(Recognition, EveryReceiptInReadingOrderInEveryFormat) {
    // sheet15.*: 15 receipts on one page; pages.pdf: 6 receipts, a blank page, then a page
    // with a damaged receipt code (counted), a shop's link code beside a receipt's (not
    // counted) and a refund (negative sum); pages.tif: two pages alike; receipts of very
    // different lengths (order by rows of receipts, not by codes); sheets turned on the
    // scanner; black-and-white TIFF and PDF (CCITT G4); faded print at 150 dpi, grey paper
    // with a dark band, small skewed codes with a crease, a halftone-screened colour PDF.
    for (const auto& [name, expected] : manifest_.items()) {
        SCOPED_TRACE(name);
        const json reply = process(name);
        EXPECT_EQ(reply["rows"], expected["rows"]);
        EXPECT_EQ(reply["unparsed_blocks"], expected["unparsed_blocks"]);
        EXPECT_EQ(reply["pages"], expected["pages"]);
    }
}

TEST_F(Recognition, ExtensionAndContentTypeDoNotDecideTheFormat) {
    const std::string png = read_file(sheets_ / "sheet15.png");
    const json reply = api::process_file(client, url, token, png, "sheet15.PDF");
    EXPECT_EQ(reply["rows"], manifest_["sheet15.png"]["rows"]);
}

TEST_F(Recognition, BrokenAndHostileFilesAreToldAsNotReadWhole) {
    const std::string jpg = read_file(sheets_ / "sheet15.jpg");
    const std::string png = read_file(sheets_ / "sheet15.png");
    const std::string pdf = read_file(sheets_ / "pages.pdf");
    const std::string tif = read_file(sheets_ / "pages.tif");
    struct Case {
        const char* name;
        std::string bytes;
        int pages;           // -1: any
        const char* unread;  // a piece of `incomplete` ("": none); nullptr: either way
    };
    const Case cases[] = {
        {"truncated.jpg", jpg.substr(0, jpg.size() / 3), -1, nullptr},
        {"truncated.png", png.substr(0, png.size() / 3), -1, nullptr},
        {"truncated.pdf", pdf.substr(0, pdf.size() / 2), -1, nullptr},
        {"truncated.tif", tif.substr(0, tif.size() / 4), -1, nullptr},
        {"not-an-image.jpg", "Это не картинка, а текст.", 0, ""},
        {"empty.png", "", 0, ""},
        {"garbage.png", std::string("\x89PNG\r\n\x1A\n", 8) + std::string(5000, '\xA5'), 0, ""},
        {"garbage.tif", std::string("II*\0\xFF\xFF\xFF\x7F", 8) + std::string(5000, '\x11'), 0, ""},
        {"garbage.pdf", "%PDF-1.7\n" + std::string(5000, '('), 0, ""},
        {"huge.png", png_declaring(60000, 60000), 1, "страница 1 не прочитана: изображение больше"},
        // Qt refuses this header outright: no page of it is read either way.
        {"huge.bmp", bmp_declaring(40000, 40000), -1, nullptr},
        // Few pixels in all, but one side past the limit: no buffer a mile long.
        {"thin.png", png_declaring(40000, 2), 1, "страница 1 не прочитана: изображение больше"},
        {"thin-page.pdf", pdf_with_page_size(1e8, 0.0001), 1,
         "страница 1 не прочитана: изображение больше"},
        {"huge-page.pdf", pdf_with_page_size(14400, 14400), 1,
         "страница 1 не прочитана: изображение больше"},
        {"inflating.pdf", pdf_with_inflating_image(12000), 1, ""},
        {"51 pages.pdf", pdf_with_pages(51), 50,
         "Скан прочитан не полностью: страница 51 не прочитана: в одном файле читаются только "
         "первые 50 страниц."},
        {"60 pages.pdf", pdf_with_pages(60), 50, "страницы 51-60 не прочитаны"},
    };
    std::set<json> known;
    for (const auto& [name, expected] : manifest_.items())
        for (const auto& row : expected["rows"]) known.insert(row);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecognitionResult result;
        ASSERT_NO_THROW(result = recognise(c.bytes));
        // Whatever part of a truncated sheet is read must be read right.
        for (const auto& row : result.rows)
            EXPECT_TRUE(known.count(row.to_json())) << row.to_json();
        if (c.pages >= 0) {
            EXPECT_EQ(result.pages, c.pages);
        }
        // No scan at all: nothing to read, no rows.
        if (c.pages == 0) {
            EXPECT_FALSE(result.readable);
            EXPECT_TRUE(result.rows.empty());
        }
        if (c.unread == nullptr) continue;
        if (*c.unread == '\0') {
            EXPECT_EQ(result.incomplete, "");
        } else {
            EXPECT_NE(result.incomplete.find(c.unread), std::string::npos) << result.incomplete;
            EXPECT_TRUE(result.cut_short);
        }
    }
    // The service still answers, and still right.
    EXPECT_EQ(process("sheet15.png")["rows"], manifest_["sheet15.png"]["rows"]);
}

TEST_F(Recognition, RequestsWithoutAFileOrTooLarge) {
    httplib::Client raw("127.0.0.1", service.port());
    const httplib::Headers auth = {{"Authorization", "Bearer " + token}};
    struct Case {
        const char* what;
        httplib::Result result;
        int status;
    };
    const httplib::MultipartFormDataItems wrong_part = {
        {"document", "x", "a.pdf", "application/pdf"}};
    Case cases[] = {
        {"part named otherwise", raw.Post("/v1/process", auth, wrong_part), 400},
        {"no multipart body", raw.Post("/v1/process", auth, "{}", "application/json"), 400},
        {"no token", raw.Post("/v1/process", wrong_part), 401},
        {"over 64 MiB",
         raw.Post("/v1/process", auth, std::string(64 * 1024 * 1024 + 1, 'x'),
                  "application/octet-stream"),
         413},
        {"unknown path", raw.Post("/v1/nothing", auth, "{}", "application/json"), 404},
        {"account request not JSON", raw.Post("/v1/login", "email=a", "text/plain"), 400},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(c.result) << httplib::to_string(c.result.error());
        EXPECT_EQ(c.result->status, c.status);
        const json body = json::parse(c.result->body, nullptr, false);
        ASSERT_TRUE(body.is_object()) << c.result->body;
        EXPECT_TRUE(body["detail"].is_string() && !body["detail"].get<std::string>().empty());
    }
    EXPECT_EQ(process("sheet15.jpg")["rows"], manifest_["sheet15.jpg"]["rows"]);
}

TEST_F(Recognition, PageAndTimeLimitsCutTheWorkShort) {
    const std::string pdf = read_file(sheets_ / "pages.pdf");
    RecognitionLimits one_page;
    one_page.max_pages = 1;
    const RecognitionResult first = recognise(pdf, one_page);
    EXPECT_EQ(first.pages, 1);
    EXPECT_TRUE(first.cut_short);
    EXPECT_EQ(first.incomplete,
              "Скан прочитан не полностью: страницы 2-3 не прочитаны: в одном файле читаются "
              "только первые 1 страниц.");
    EXPECT_EQ(first.rows.size(), 6u);
    EXPECT_EQ(first.rows.front().to_json(), manifest_["pages.pdf"]["rows"][0]);

    RecognitionLimits no_time;
    no_time.budget = std::chrono::milliseconds(0);
    const RecognitionResult none = recognise(read_file(sheets_ / "pages.tif"), no_time);
    EXPECT_EQ(none.pages, 0);
    EXPECT_TRUE(none.rows.empty());
    EXPECT_EQ(none.incomplete,
              "Скан прочитан не полностью: страницы 1-2 не дочитаны: истекло время на "
              "распознавание файла (0 с).");

    // A page that may not be read in full within the budget is told, not cut silently.
    RecognitionLimits tight;
    tight.budget = std::chrono::milliseconds(1);
    const RecognitionResult partly = recognise(read_file(sheets_ / "sheet15.bmp"), tight);
    EXPECT_NE(partly.incomplete.find("страница 1 не дочитана"), std::string::npos)
        << partly.incomplete;

    const RecognitionResult whole = recognise(pdf);
    EXPECT_EQ(whole.incomplete, "");
    EXPECT_FALSE(whole.cut_short);
}

// The generator's note of where each code lies is what the recall benchmark uses to tell a
// code no reader could get from one this reader missed: every code of the sample must be
// read from its module grid at that very place.
TEST_F(Recognition, TheSheetsTellWhereEachCodeLies) {
    int codes = 0;
    for (const auto& [name, expected] : manifest_.items()) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(expected.contains("codes"));
        EXPECT_EQ(expected["codes"].size(), expected["rows"].size());
        const bool scan = detail::visit_pages(
            read_file(sheets_ / name), {}, [&](const GreyPage& page, int number) {
                for (const auto& code : expected["codes"]) {
                    if (code["page"] != number) continue;
                    const auto at = [&](int i) {
                        return Point{code["finders"][i][0].get<double>() * page.width,
                                     code["finders"][i][1].get<double>() * page.height};
                    };
                    FinderTrio trio{at(0), at(1), at(2), 0};
                    trio.module = std::hypot(trio.top_right.x - trio.top_left.x,
                                             trio.top_right.y - trio.top_left.y) /
                                  (code["modules"].get<int>() - 7);
                    const std::string text = detail::read_code_at(page, trio);
                    const auto row = parse_receipt_payload(text);
                    ASSERT_TRUE(row) << "page " << number << " fd " << code["fd"] << ": " << text;
                    EXPECT_EQ(row->fd, code["fd"]);
                    EXPECT_EQ(row->fn, code["fn"]);
                    ++codes;
                }
            });
        EXPECT_TRUE(scan);
    }
    EXPECT_GT(codes, 100);
    // Told a place where no code lies, it reads nothing.
    const std::string png = read_file(sheets_ / "sheet15.png");
    detail::visit_pages(png, {}, [](const GreyPage& page, int) {
        const FinderTrio blank{{40, 40}, {140, 40}, {40, 140}, 4};
        EXPECT_EQ(detail::read_code_at(page, blank), "");
    });
}

TEST(ReceiptPayload, FieldsOfTheFiscalText) {
    struct Case {
        const char* text;
        std::optional<std::vector<std::string>> row;  // date, fd, fn, total_sum
    };
    const Case cases[] = {
        {"t=20260111T1523&s=1064.10&fn=7384440901161053&i=17410&fp=2981234567&n=1",
         {{"11.01.2026", "17410", "7384440901161053", "1064.10"}}},
        // A refund of a purchase (operation type 2) takes the money back.
        {"t=20251231T235959&s=5&fn=9960440300000001&i=1&fp=1&n=2",
         {{"31.12.2025", "1", "9960440300000001", "-5.00"}}},
        {"t=20251231T2359&s=0&fn=9960440300000001&i=1&n=2",
         {{"31.12.2025", "1", "9960440300000001", "0.00"}}},
        {"t=20251231T2359&s=7.5&fn=9960440300000001&i=1&n=3",
         {{"31.12.2025", "1", "9960440300000001", "7.50"}}},
        {"fn=9960440300000001&i=07&s=12,5&t=20260301T0800",
         {{"01.03.2026", "07", "9960440300000001", "12.50"}}},
        {" t=2026-01-11&s=abc&fn=1&i=2 ", {{"", "2", "1", ""}}},
        {"t=20260111T1523&s=1064.10&fn=7384440901161053&fp=2981234567&n=1", std::nullopt},
        {"t=20260111T1523&s=1064.10&fn=73844409O1161053&i=17410", std::nullopt},
        {"https://example.org/?fn=1&i=x", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto row = parse_receipt_payload(c.text);
        ASSERT_EQ(row.has_value(), c.row.has_value()) << c.text;
        if (!row) continue;
        EXPECT_EQ((std::vector<std::string>{row->date, row->fd, row->fn, row->total_sum}), *c.row)
            << c.text;
    }
}

TEST(ReceiptPayload, DamagedReceiptCodesAreToldFromOtherCodes) {
    struct Case {
        const char* text;
        bool receipt_like;
    };
    const Case cases[] = {
        {"t=20260111T1523&s=1064.10&fn=7384440901161053&fp=2981234567&n=1", true},
        {"t=20260111T1523&s=1064.10&fn=73844409O1161053&i=17410", true},
        {"https://shop.example.org/loyalty?card=12345678", false},
        {"https://example.org/?fn=1&i=x", false},
        {"CARD:4405123412341234", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(looks_like_receipt(c.text), c.receipt_like) << c.text;
}

TEST(ReceiptPayload, ReadingOrderRowsThenColumns) {
    // Two rows of three, the right-hand receipts glued a little higher or lower than their
    // neighbours; a symbol well below starts a third row.
    const std::vector<Box> boxes = {
        {900, 140, 1200, 440},   // row 1, right, higher
        {100, 120, 400, 420},    // row 1, left
        {500, 90, 800, 390},     // row 1, middle
        {520, 800, 820, 1100},   // row 2, middle, lower
        {120, 760, 420, 1060},   // row 2, left
        {950, 700, 1250, 1000},  // row 2, right, higher
        {100, 1400, 400, 1700},  // row 3
    };
    EXPECT_EQ(reading_order(boxes), (std::vector<std::size_t>{1, 2, 0, 4, 3, 5, 6}));
    EXPECT_TRUE(reading_order({}).empty());

    // Receipts spanned from their paper's top to their code: a long one in the middle of the
    // first row ends below where the short ones' codes do, and the second row starts below
    // the longest; the codes' own tops would have put the long one in the second row.
    const std::vector<Box> receipts = {
        {100, 1900, 400, 2300},   // row 2, left
        {900, 110, 1200, 800},    // row 1, right, short
        {500, 90, 800, 1700},     // row 1, middle, long
        {120, 100, 420, 1000},    // row 1, left
        {950, 1880, 1250, 2600},  // row 2, right
    };
    EXPECT_EQ(reading_order(receipts), (std::vector<std::size_t>{3, 2, 1, 0, 4}));

    // A receipt whose paper start was seen too low (a crease taken for its edge) still
    // joins the row it stands beside, while one below a receipt of the row starts the next.
    const std::vector<Box> low_start = {
        {120, 1600, 420, 2000},  // row 2, below the first receipt
        {900, 700, 1200, 1400},  // row 1, right, its start seen too low
        {100, 100, 400, 600},    // row 1, left, short
        {500, 90, 800, 1500},    // row 1, middle, long
    };
    EXPECT_EQ(reading_order(low_start), (std::vector<std::size_t>{2, 3, 1, 0}));
}

TEST(SheetLayout, PaperStartSeenAboveTheCode) {
    // A 300-dpi sheet: a receipt's paper from y = 300 down, its code's top edge at y = 1000,
    // centred at x = 500; four text lines from y = 560, beside the code's column or across
    // it. Text over the code: its topmost line, the blank above taken for the margin. No
    // text over the code (a short line on a wide receipt): the walk goes on to the paper's
    // edge rather than stopping in the bare stretch right above the code.
    struct Case {
        const char* name;
        int sheet_tone;
        int text_right;
        double expected;  // pixels above the code's top edge
    };
    const Case cases[] = {
        {"darker sheet, text beside the code", 200, 380, 700},
        {"darker sheet, text across the code", 200, 700, 440},
        {"paper-white sheet, text across the code", 240, 700, 440},
    };
    for (const Case& c : cases) {
        const int width = 1000, height = 1400;
        std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height,
                                         static_cast<std::uint8_t>(c.sheet_tone));
        auto fill = [&](int x0, int y0, int x1, int y1, std::uint8_t tone) {
            for (int y = y0; y < y1; ++y)
                for (int x = x0; x < x1; ++x)
                    pixels[static_cast<std::size_t>(y) * width + x] = tone;
        };
        fill(200, 300, 800, 1300, 240);
        for (int y = 560; y <= 680; y += 40)
            for (int x = 220; x < c.text_right; x += 12) fill(x, y, x + 4, y + 25, 60);
        fill(430, 1000, 570, 1140, 40);
        const GreyPage page{pixels.data(), width, height, width, 300};
        const Quad code{{{430, 1000}, {570, 1000}, {570, 1140}, {430, 1140}}};
        EXPECT_NEAR(paper_above(page, code), c.expected, 12) << c.name;
    }
}

}  // namespace
}  // namespace kalvido::server::testing
