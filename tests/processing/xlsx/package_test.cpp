// The zip container read back after saving: what was replaced must be stored and inflate
// as written, what was carried over must keep its headers.
#include "processing/xlsx/package.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>

namespace kalvido::xlsx {
namespace {

// Reads a little-endian 16-bit field byte by byte, so it works on any host.
uint16_t u16_at(const std::string& bytes, size_t at) {
    return static_cast<uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                 static_cast<unsigned char>(bytes[at + 1]) << 8);
}

// Where the stored data of the entry `name` begins, after its local header.
size_t data_of(const std::string& bytes, const std::string& name) {
    // Walks the local headers; the data starts after the 30-byte header, the name whose length is
    // at 26 and the extra field whose length is at 28. If no entry matches, a failure is recorded
    // and 0 returned.
    const size_t header = bytes.find(std::string("PK\x03\x04", 4));
    for (size_t at = header; at != std::string::npos;
         at = bytes.find(std::string("PK\x03\x04", 4), at + 4)) {
        if (bytes.compare(at + 30, name.size(), name) == 0) {
            return at + 30 + u16_at(bytes, at + 26) + u16_at(bytes, at + 28);
        }
    }
    ADD_FAILURE() << name;
    return 0;
}

// The CRC field of the entry `name` in its local and central headers.
void change_crc(std::string& bytes, const std::string& name) {
    // Flips the low bit of the first CRC byte, at 14 in the local header and 16 in the central
    // one, so both headers still agree with each other but not with the data.
    for (size_t at = 0; (at = bytes.find("PK", at)) != std::string::npos; ++at) {
        const bool local = bytes.compare(at, 4, std::string("PK\x03\x04", 4)) == 0;
        const bool central = bytes.compare(at, 4, std::string("PK\x01\x02", 4)) == 0;
        if ((local && bytes.compare(at + 30, name.size(), name) == 0) ||
            (central && bytes.compare(at + 46, name.size(), name) == 0)) {
            bytes[at + (local ? 14 : 16)] ^= 0x01;
        }
    }
}

// 5000 empty rows make a long text whose stored form reaches well past byte 40.
std::string sheet_text() {
    std::string text = "<sheetData>";
    for (int r = 1; r <= 5000; ++r) text += "<row r=\"" + std::to_string(r) + "\"/>";
    return text + "</sheetData>";
}

TEST(Package, SavedBytesAreCheckedAgainstWhatWasWrittenAndCarried) {
    Package original = Package::create();
    original.write("xl/kept.xml", "<kept/>");
    original.write("xl/sheet.xml", "<old/>");
    const std::string start = original.save();

    // Replaces only the sheet, so xl/kept.xml is carried over with its headers.
    Package package = Package::open(start);
    package.write("xl/sheet.xml", sheet_text());
    const std::string saved = package.save();
    EXPECT_NO_THROW(package.check_saved(saved));

    std::string garbled = saved;
    // One bit flipped 40 bytes into the replaced part's stored data.
    garbled[data_of(garbled, "xl/sheet.xml") + 40] ^= 0x10;
    std::string carried_crc = saved;
    change_crc(carried_crc, "xl/kept.xml");
    std::string written_crc = saved;
    change_crc(written_crc, "xl/sheet.xml");
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"replaced part garbled where it is stored", garbled},
        {"carried part with another CRC", carried_crc},
        {"replaced part with another CRC", written_crc},
        {"the package before the change", start},
        {"cut short", saved.substr(0, saved.size() - 30)},
    };
    for (const auto& c : cases) {
        EXPECT_THROW(package.check_saved(c.bytes), std::runtime_error) << c.what;
    }
}

}  // namespace
}  // namespace kalvido::xlsx
