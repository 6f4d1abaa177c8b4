// Receipt QR payloads ("t=…&s=…&fn=…&i=…") and the reading order of symbols on a page.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kalvido::server {

struct ReceiptRow {
    std::string date;       // "DD.MM.YYYY"
    std::string fd;         // fiscal document number, digits
    std::string fn;         // fiscal storage number, digits
    std::string total_sum;  // roubles with a point and two decimals, "1064.10"

    nlohmann::json to_json() const;
};

// The row a receipt's QR text stands for, or nothing when the text is not a receipt's.
// A receipt needs its ФН and ФД; a malformed date or sum is left empty rather than guessed.
std::optional<ReceiptRow> parse_receipt_payload(const std::string& text);

// Axis-aligned bounds of a symbol on the page, in pixels (y grows downwards).
struct Box {
    double left = 0;
    double top = 0;
    double right = 0;
    double bottom = 0;
};

// Indexes of `boxes` in reading order: rows from top to bottom, each left to right.
// Receipts glued side by side are seldom level, so a symbol belongs to a row when its
// centre lies within the vertical span of the row's symbols so far.
std::vector<std::size_t> reading_order(const std::vector<Box>& boxes);

}  // namespace kalvido::server
