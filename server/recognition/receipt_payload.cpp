// Receipt QR payloads and the reading order of symbols on a page.
#include "recognition/receipt_payload.h"

#include <algorithm>
#include <map>
#include <numeric>

#include "common/text.h"

namespace kalvido::server {
namespace {

// An empty string counts as not all digits, so an empty fn or i value rejects the whole payload.
bool all_digits(const std::string& s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// -1 marks a character that is no hex digit; percent_decode checks both digits for it before
// decoding.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Some printers percent-encode the values; decoding plain text leaves it as it is.
std::string percent_decode(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // A '%' without two hex digits after it, such as "%4" at the end or "%zz", is copied as it
        // is.
        if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
            hex_value(s[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// "20260111T1523" or "20260111T152310" -> "11.01.2026".
std::string date_from_t(const std::string& t) {
    // With no T the whole value must be the eight-digit day; with one, the time after it must be
    // four or six digits or no date is given.
    const auto tpos = t.find_first_of("Tt");
    const std::string day_part = t.substr(0, tpos);
    if (day_part.size() != 8 || !all_digits(day_part)) return {};
    if (tpos != std::string::npos) {
        const std::string time_part = t.substr(tpos + 1);
        if ((time_part.size() != 4 && time_part.size() != 6) || !all_digits(time_part)) return {};
    }
    const int month = std::stoi(day_part.substr(4, 2));
    const int day = std::stoi(day_part.substr(6, 2));
    if (month < 1 || month > 12 || day < 1 || day > 31) return {};
    return day_part.substr(6, 2) + "." + day_part.substr(4, 2) + "." + day_part.substr(0, 4);
}

// "1064.1" -> "1064.10", "1064" -> "1064.00", "1064,10" -> "1064.10"; kept as text so no
// kopeck is lost to floating point.
std::string sum_from_s(std::string s) {
    // A second point stays in the fraction and fails the digit check: "1.2.3" gives an empty sum.
    std::replace(s.begin(), s.end(), ',', '.');
    const auto point = s.find('.');
    std::string whole = s.substr(0, point);
    std::string fraction = point == std::string::npos ? "" : s.substr(point + 1);
    // An empty whole part fails all_digits, so ".5" gives nothing, while "12." has an empty
    // fraction and becomes "12.00".
    if (!all_digits(whole) ||
        (point != std::string::npos && !fraction.empty() && !all_digits(fraction)))
        return {};
    // More than two decimals would need rounding, so such a sum is left empty rather than rounded.
    if (fraction.size() > 2) return {};
    while (fraction.size() < 2) fraction += '0';
    // Leading zeros go but one is kept: "007.5" gives "7.50", "000" gives "0.00".
    const auto nonzero = whole.find_first_not_of('0');
    whole = nonzero == std::string::npos ? "0" : whole.substr(nonzero);
    return whole + "." + fraction;
}

// Each '&'-separated piece is split at its first '='. The key is lower-cased and trimmed, and the
// value is percent-decoded and trimmed. A piece without '=' is dropped, and emplace keeps the
// first value of a repeated key.
std::map<std::string, std::string> payload_fields(const std::string& text) {
    std::map<std::string, std::string> fields;
    std::size_t start = 0;
    const std::string body(common::trim(text));
    // Using <= lets a trailing '&' yield one empty last piece. After the last piece, start = end +
    // 1 passes the size and ends the loop.
    while (start <= body.size()) {
        auto end = body.find('&', start);
        if (end == std::string::npos) end = body.size();
        const std::string pair = body.substr(start, end - start);
        const auto eq = pair.find('=');
        if (eq != std::string::npos) {
            const std::string key = common::ascii_lower(pair.substr(0, eq));
            fields.emplace(common::trim(key), common::trim(percent_decode(pair.substr(eq + 1))));
        }
        start = end + 1;
    }
    return fields;
}

}  // namespace

nlohmann::json ReceiptRow::to_json() const {
    return {{"date", date}, {"fd", fd}, {"fn", fn}, {"total_sum", total_sum}};
}

// Keys are matched lower-cased, so "FN=" counts as fn. The ФД is read from key i.
std::optional<ReceiptRow> parse_receipt_payload(const std::string& text) {
    const auto fields = payload_fields(text);
    const auto fn = fields.find("fn");
    const auto fd = fields.find("i");
    if (fn == fields.end() || fd == fields.end() || !all_digits(fn->second) ||
        !all_digits(fd->second))
        return std::nullopt;
    ReceiptRow row;
    row.fn = fn->second;
    row.fd = fd->second;
    if (auto t = fields.find("t"); t != fields.end()) row.date = date_from_t(t->second);
    if (auto s = fields.find("s"); s != fields.end()) row.total_sum = sum_from_s(s->second);
    // Operation type 2 is a refund of a purchase: the money went back to the buyer.
    const auto n = fields.find("n");
    const bool refund = n != fields.end() && n->second == "2";
    // A sum of only zeros and the point stays unsigned, so "0.00" never becomes "-0.00". An empty
    // sum stays empty.
    if (refund && !row.total_sum.empty() &&
        row.total_sum.find_first_not_of("0.") != std::string::npos)
        row.total_sum.insert(0, "-");
    return row;
}

// Only the presence of the keys counts, not their values. A repeated key is held once in fields,
// so "t=1&t=2&s=3" counts two.
bool looks_like_receipt(const std::string& text) {
    static const char* const keys[] = {"t", "s", "fn", "i", "fp", "n"};
    const auto fields = payload_fields(text);
    const auto known = std::count_if(std::begin(keys), std::end(keys),
                                     [&](const char* k) { return fields.count(k) > 0; });
    return known >= 3;
}

std::vector<std::size_t> reading_order(const std::vector<Box>& boxes, double slack) {
    std::vector<std::size_t> by_top(boxes.size());
    std::iota(by_top.begin(), by_top.end(), 0);
    // stable_sort keeps boxes with equal tops in their input order for the grouping below.
    std::stable_sort(by_top.begin(), by_top.end(),
                     [&](std::size_t a, std::size_t b) { return boxes[a].top < boxes[b].top; });

    // A receipt joins the row while it starts before every receipt of the row has ended,
    // or about where the row's first receipt starts, or beside the row's receipts (no
    // receipt of the row above it) before the longest has ended.
    std::vector<std::vector<std::size_t>> rows;
    // row_end is the earliest bottom in the current row, row_last its latest bottom, and row_top
    // the top of its first box.
    double row_end = 0, row_top = 0, row_last = 0;
    auto beside = [&](const Box& b) {
        return std::none_of(rows.back().begin(), rows.back().end(), [&](std::size_t j) {
            return boxes[j].left < b.right && b.left < boxes[j].right;
        });
    };
    for (std::size_t i : by_top) {
        const Box& b = boxes[i];
        // For example, with slack 0, A (top 0, bottom 100, x 0–50) opens a row. B (top 10, x
        // 60–110, bottom 200) starts before 100 and joins. C (top 150, x 0–50) is at or past
        // row_end and below row_top. It is not beside the row, since it overlaps A, so C opens a
        // new row.
        if (rows.empty() ||
            (b.top >= row_end && b.top > row_top + slack && !(b.top < row_last && beside(b)))) {
            rows.push_back({i});
            row_end = row_last = b.bottom;
            row_top = b.top;
        } else {
            rows.back().push_back(i);
            row_end = std::min(row_end, b.bottom);
            row_last = std::max(row_last, b.bottom);
        }
    }
    std::vector<std::size_t> order;
    for (auto& row : rows) {
        // left+right is twice the centre's x, so boxes are ordered by centre without halving.
        std::stable_sort(row.begin(), row.end(), [&](std::size_t a, std::size_t b) {
            return boxes[a].left + boxes[a].right < boxes[b].left + boxes[b].right;
        });
        order.insert(order.end(), row.begin(), row.end());
    }
    return order;
}

}  // namespace kalvido::server
