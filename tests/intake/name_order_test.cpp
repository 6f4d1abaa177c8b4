// Lower-casing for the Windows name order: the system's own on Windows; elsewhere Unicode's
// full mappings, code point by code point (on Linux exactly what Qt's lower-casing gives).
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#ifdef KALVIDO_COMPARE_WITH_QT
#include <QString>
#endif

#include "intake/name_order.h"

namespace kalvido::folder_watch {
namespace {

// Encodes one code point as UTF-8 by hand, so inputs are built without the code under test. For
// example, U+0416 is below 0x800 and gives 0xC0|(0x416>>6)=0xD0 and 0x80|(0x416&0x3F)=0x96.
// Surrogates are not rejected here, so callers must skip them.
std::string utf8(char32_t code_point) {
    std::string out;
    if (code_point < 0x80) {
        out += static_cast<char>(code_point);
    } else if (code_point < 0x800) {
        out += static_cast<char>(0xC0 | (code_point >> 6));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
        out += static_cast<char>(0xE0 | (code_point >> 12));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code_point >> 18));
        out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    }
    return out;
}

// The cases cover the empty string, ASCII, Cyrillic with Ё, Latin-1 letters, Greek and the DŽ
// digraph, whose title-case form ǅ also lowers to ǆ. Scripts without case, digits and an emoji
// must pass through unchanged.
TEST(LowerUnicode, NamesAsAnOfficeWritesThem) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"Scan 001.PDF", "scan 001.pdf"},
        {"СЧЁТ Ёлки.Jpeg", "счёт ёлки.jpeg"},
        {"ÄÖÜ Ærø.tif", "äöü ærø.tif"},
        {"ΑΒΓ.png", "αβγ.png"},
        {"ǄǅǇ", "ǆǆǉ"},
        {"日本 123", "日本 123"},
        {"😀.pdf", "😀.pdf"},
    };
    // The input is streamed with each failure, so the report names which case broke.
    for (const auto& [text, expected] : cases) EXPECT_EQ(lower_unicode(text), expected) << text;
}

#ifndef _WIN32
// Runs only off Windows, where the Unicode tables decide; on Windows the system's own lower-casing
// is used instead.
TEST(LowerUnicode, FullMappingsWithoutContext) {
    // İ lower-cases to i and a combining dot; a capital sigma is σ wherever it stands.
    EXPECT_EQ(lower_unicode("İ"), "i\u0307");
    // No final-sigma rule applies, so the last Σ becomes σ, not ς.
    EXPECT_EQ(lower_unicode("ΟΔΟΣ"), "οδοσ");
    // Bytes that are not UTF-8 become U+FFFD.
    EXPECT_EQ(lower_unicode(std::string("A\xFF") + "B"), "a\uFFFDb");
}
#endif

#ifdef KALVIDO_COMPARE_WITH_QT
// Decodes the UTF-8 bytes into a QString, lower-cases it and encodes back to UTF-8 for a byte
// comparison.
std::string qt_lower(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()))
        .toLower()
        .toStdString();
}

// Covers the whole code space in 1088 blocks of 0x400 code points, from 0 up to 0x10FFFF. Each
// block is lowered in one call, and code points are compared one by one only when a whole block
// differs, which keeps the run short.
TEST(LowerUnicode, EveryCodePointAsQtLowerCasesIt) {
    std::vector<std::string> differences;
    std::string chunk;
    const auto compare = [&](char32_t first, char32_t last) {
        if (qt_lower(chunk) == lower_unicode(chunk)) return;
        for (char32_t c = first; c <= last; ++c) {
            // Surrogate code points are skipped, as in the block loop, since they are not
            // characters to encode.
            if (c >= 0xD800 && c <= 0xDFFF) continue;
            const std::string one = utf8(c);
            if (qt_lower(one) != lower_unicode(one)) {
                differences.push_back("U+" + std::to_string(static_cast<unsigned long>(c)));
            }
        }
    };
    for (char32_t first = 0; first <= 0x10FFFF; first += 0x400) {
        chunk.clear();
        const char32_t last = first + 0x3FF;
        for (char32_t c = first; c <= last; ++c) {
            if (c >= 0xD800 && c <= 0xDFFF) continue;  // not characters
            chunk += utf8(c);
        }
        compare(first, last);
    }
    // gtest builds this message only when the expectation fails, that is when differences has an
    // element, so front() is never reached on an empty vector.
    EXPECT_TRUE(differences.empty())
        << differences.size() << " differ, first " << differences.front();
}

// Each invalid byte sequence must come out exactly as Qt decodes and lowers it, replacement
// characters included.
TEST(LowerUnicode, BrokenUtf8AsQtReadsIt) {
    const std::vector<std::string> cases = {
        "A\xFF",        "\xC0\xAF",     "\xE2\x82",      "Ab\xED\xA0\x80z", "\xF4\x90\x80\x80",
        "\x80\x80Я",    "\xF0\x9F\x98", "Ё\xC3",         "\xE2\x82Z",       "\xF8\x88\x80\x80\x80",
        "\xC0",         "\xC1\xBF",     "\xF5\x80\x80",  "\xEF\xBF\xBF",    "\xE0\x80",
        "\xE0\x80\x80", "\xBF",         "a\xF0\x90\x80",
    };
    for (const auto& text : cases) EXPECT_EQ(lower_unicode(text), qt_lower(text)) << text;
}
#endif

}  // namespace
}  // namespace kalvido::folder_watch
