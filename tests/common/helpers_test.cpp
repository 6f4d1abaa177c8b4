// The shared text, path and address helpers that the program and the server both rely on.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/net.h"
#include "common/paths.h"
#include "common/text.h"

namespace kalvido::common {
namespace {

namespace fs = std::filesystem;

// Besides ASCII white space, control characters such as the unit separator are trimmed too. A lone
// lead byte followed by a space loses only the space.
TEST(Trim, UnicodeWhiteSpaceOnBothEndsOnly) {
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"  17410\t\r\n", "17410"},
        {"\xC2\xA0"
         "17410"
         "\xE2\x80\xAF",
         "17410"},  // no-break and narrow no-break space
        {"\xE3\x80\x80"
         "ФД 1\x1F",
         "ФД 1"},                          // ideographic space, unit separator
        {"a \xC2\xA0 b", "a \xC2\xA0 b"},  // inner spaces stay
        {"\xE2\x80\x8B"
         "1",
         "\xE2\x80\x8B"
         "1"},              // zero-width space is not white space
        {"\xC2 ", "\xC2"},  // a broken sequence is never removed
        {" \t ", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.out) << c.in;
}

TEST(AsciiLower, OnlyLatinCapitals) {
    EXPECT_EQ(ascii_lower("XL/Workbook.XML"), "xl/workbook.xml");
    // Only A–Z are lowered, so Cyrillic capitals stay as they are.
    EXPECT_EQ(ascii_lower("ЧЕКИ.PDF"), "ЧЕКИ.pdf");
}

TEST(ExpandHome, LeadingTildeOnly) {
    const fs::path home = "/home/buh";
    // Only "~" alone or "~/" at the start is expanded. A tilde elsewhere, or one followed by a
    // user name, stays literal, and empty input gives an empty path.
    EXPECT_EQ(expand_home("~", home), home);
    EXPECT_EQ(expand_home("~/Сканы", home), home / fs::u8path("Сканы"));
    EXPECT_EQ(expand_home("/srv/~/scans", home), fs::path("/srv/~/scans"));
    EXPECT_EQ(expand_home("~other/scans", home), fs::path("~other/scans"));
    EXPECT_EQ(expand_home("", home), fs::path());
}

TEST(PathText, RoundTripsUtf8) {
    const std::string text = "/tmp/Сканы/Чеки.xlsx";
    // The UTF-8 text must survive the round trip through a path byte for byte, Cyrillic names
    // included.
    EXPECT_EQ(path_to_utf8(path_from_utf8(text)), text);
}

TEST(Loopback, EveryOctetChecked) {
    const struct {
        const char* host;
        bool loopback;
    } cases[] = {
        {"127.0.0.1", true},       {"127.1.2.254", true},
        {"LOCALHOST", true},       {"::1", true},
        {"[::1]", true},           {"127.0.0.256", false},
        {"127.0.0.1.5", false},    {"127.0.0", false},
        {"127..0.1", false},       {"127.0.0.1a", false},
        {"128.0.0.1", false},      {"127.0.0.0001", false},
        {"localhost.evil", false}, {"", false},
    };
    // Loopback means exactly four decimal octets from 0 to 255 starting with 127, or "::1" with or
    // without brackets, or "localhost" in any case. A fifth or missing octet, an empty octet,
    // trailing letters, a four-digit octet and "localhost" used as a prefix are all rejected.
    for (const auto& c : cases) EXPECT_EQ(is_loopback_host(c.host), c.loopback) << c.host;
}

}  // namespace
}  // namespace kalvido::common
