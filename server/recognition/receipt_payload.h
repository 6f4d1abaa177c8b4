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
// A refund (operation type 2) gets a negative sum.
std::optional<ReceiptRow> parse_receipt_payload(const std::string& text);

// Whether a text that is no readable receipt still has the receipt fields' shape (three of
// t, s, fn, i, fp, n): a damaged receipt's code rather than a shop's link or loyalty card.
bool looks_like_receipt(const std::string& text);

// Axis-aligned bounds of a symbol on the page, in pixels (y grows downwards).
struct Box {
    double left = 0;
    double top = 0;
    double right = 0;
    double bottom = 0;
};

// Indexes of `boxes` in reading order: rows from top to bottom, each left to right.
// Each box spans a receipt from where its paper starts down to its code (or just the code
// when the paper cannot be seen). Receipts in a row start at about one height but end at
// their own length, so a receipt belongs to the row when it starts before every receipt
// of the row so far has ended, or within `slack` of where the row's first receipt starts,
// or beside the row's receipts (none of them above it) before the row's longest has ended.
std::vector<std::size_t> reading_order(const std::vector<Box>& boxes, double slack = 0);

}  // namespace kalvido::server
