// Writer of an OLE2 compound file (version 3, 512-byte sectors) holding one stream.
#include "processing/xls/compound_file.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "processing/xls/biff8_records.h"

namespace kalvido::xls {

namespace {

using biff8::put_u16;
using biff8::put_u32;
using biff8::put_u8;

constexpr std::size_t SECTOR = 512;
// Streams shorter than this belong in the mini stream; the value is also written to the header.
constexpr std::size_t MINI_STREAM_CUTOFF = 4096;
constexpr std::size_t IDS_PER_SECTOR = SECTOR / 4;
// FAT sector numbers the header holds itself; more need DIFAT sectors.
constexpr std::size_t HEADER_DIFAT = 109;
constexpr std::size_t DIR_ENTRY = 128;
constexpr std::size_t MAX_NAME = 31;

constexpr std::uint32_t DIFSECT = 0xFFFFFFFC;
constexpr std::uint32_t FATSECT = 0xFFFFFFFD;
constexpr std::uint32_t ENDOFCHAIN = 0xFFFFFFFE;
constexpr std::uint32_t FREESECT = 0xFFFFFFFF;
constexpr std::uint32_t NOSTREAM = 0xFFFFFFFF;

constexpr std::uint8_t TYPE_STREAM = 2;
constexpr std::uint8_t TYPE_ROOT = 5;
// Colour of a red-black tree node in the directory.
constexpr std::uint8_t BLACK = 1;

// Rounds up: 4097 bytes need 9 sectors.
std::size_t sectors_for(std::size_t bytes) {
    return (bytes + SECTOR - 1) / SECTOR;
}

// Where everything goes: stream sectors first, then the directory, FAT and DIFAT sectors.
struct Layout {
    // Counts and sector numbers, where sector 0 is the first one after the header.
    std::size_t stream_sectors = 0;
    std::size_t dir_sector = 0;
    std::size_t fat_first = 0;
    std::size_t fat_sectors = 0;
    std::size_t difat_first = 0;
    std::size_t difat_sectors = 0;
    std::size_t total() const { return difat_first + difat_sectors; }
};

Layout layout_for(std::size_t stream_size) {
    Layout layout;
    layout.stream_sectors = sectors_for(stream_size);
    layout.dir_sector = layout.stream_sectors;
    layout.fat_first = layout.dir_sector + 1;
    // The FAT must also map its own sectors and the DIFAT's; grow until it covers all.
    for (;;) {
        const std::size_t total = layout.fat_first + layout.fat_sectors + layout.difat_sectors;
        const std::size_t fat_needed = (total + IDS_PER_SECTOR - 1) / IDS_PER_SECTOR;
        // Each DIFAT sector holds 127 FAT numbers plus the link to the next, so this is
        // ceil((fat_needed - 109) / 127); 110 FAT sectors need one.
        const std::size_t difat_needed =
            fat_needed > HEADER_DIFAT
                ? (fat_needed - HEADER_DIFAT + IDS_PER_SECTOR - 2) / (IDS_PER_SECTOR - 1)
                : 0;
        if (fat_needed == layout.fat_sectors && difat_needed == layout.difat_sectors) {
            break;
        }
        layout.fat_sectors = fat_needed;
        layout.difat_sectors = difat_needed;
    }
    layout.difat_first = layout.fat_first + layout.fat_sectors;
    return layout;
}

// Emits exactly SECTOR bytes (76 bytes of fields plus 109 four-byte DIFAT entries), which the
// replace in finish_compound_file relies on.
void write_header(std::string& out, const Layout& layout) {
    static const unsigned char SIGNATURE[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    out.append(reinterpret_cast<const char*>(SIGNATURE), sizeof SIGNATURE);
    out.append(16, '\0');  // class id
    put_u16(out, 0x003E);  // minor version
    put_u16(out, 0x0003);  // major version: 512-byte sectors
    put_u16(out, 0xFFFE);  // little-endian
    put_u16(out, 9);       // sector size 2^9
    put_u16(out, 6);       // mini sector size 2^6
    out.append(6, '\0');
    put_u32(out, 0);  // directory sectors: always 0 in version 3
    put_u32(out, static_cast<std::uint32_t>(layout.fat_sectors));
    put_u32(out, static_cast<std::uint32_t>(layout.dir_sector));
    put_u32(out, 0);  // transactions unused
    put_u32(out, MINI_STREAM_CUTOFF);
    // No mini stream is written, so the mini FAT has no start and a count of 0.
    put_u32(out, ENDOFCHAIN);  // no mini FAT
    put_u32(out, 0);
    put_u32(out,
            layout.difat_sectors > 0 ? static_cast<std::uint32_t>(layout.difat_first) : ENDOFCHAIN);
    put_u32(out, static_cast<std::uint32_t>(layout.difat_sectors));
    // The first 109 FAT sector numbers; unused slots are FREESECT.
    for (std::size_t i = 0; i < HEADER_DIFAT; ++i) {
        put_u32(out, i < layout.fat_sectors ? static_cast<std::uint32_t>(layout.fat_first + i)
                                            : FREESECT);
    }
}

// One 128-byte entry. Each name byte is widened to a UTF-16 unit, so the name must be ASCII of at
// most 31 characters for it and its terminator to fit 64 bytes.
void write_dir_entry(std::string& out, const std::string& name, std::uint8_t type,
                     std::uint32_t child, std::uint32_t start, std::size_t size) {
    for (const char c : name) {
        put_u16(out, static_cast<unsigned char>(c));
    }
    out.append(64 - 2 * name.size(), '\0');
    put_u16(out, static_cast<std::uint16_t>(2 * (name.size() + 1)));  // with the terminator
    put_u8(out, type);
    put_u8(out, BLACK);  // a tree of one node per level is trivially balanced
    // Neither sibling exists; child is the root of the entry's children.
    put_u32(out, NOSTREAM);
    put_u32(out, NOSTREAM);
    put_u32(out, child);
    out.append(16 + 4 + 8 + 8, '\0');  // class id, state bits, times
    put_u32(out, start);
    put_u32(out, static_cast<std::uint32_t>(size));
    // High half of the size, always zero in version 3.
    put_u32(out, 0);
}

void write_directory(std::string& out, const std::string& stream_name, std::size_t size) {
    // The root's only child is entry 1, the stream, whose chain starts at sector 0. The root has
    // no mini stream, so it has no start sector.
    write_dir_entry(out, "Root Entry", TYPE_ROOT, 1, ENDOFCHAIN, 0);
    write_dir_entry(out, stream_name, TYPE_STREAM, NOSTREAM, 0, size);
    // Fills the sector's other two entries as unused: no name, no links, zeros elsewhere.
    for (std::size_t i = 2; i < SECTOR / DIR_ENTRY; ++i) {
        out.append(64 + 2 + 2, '\0');
        put_u32(out, NOSTREAM);
        put_u32(out, NOSTREAM);
        put_u32(out, NOSTREAM);
        out.append(DIR_ENTRY - 64 - 2 - 2 - 12, '\0');
    }
}

void write_fat(std::string& out, const Layout& layout) {
    // Large enough for every sector by layout_for's construction; entries past total() stay
    // FREESECT.
    std::vector<std::uint32_t> fat(layout.fat_sectors * IDS_PER_SECTOR, FREESECT);
    for (std::size_t i = 0; i < layout.stream_sectors; ++i) {
        // The stream is one contiguous chain: with 8 sectors, 0→1 … 6→7, and 7 ends the chain.
        fat[i] = i + 1 < layout.stream_sectors ? static_cast<std::uint32_t>(i + 1) : ENDOFCHAIN;
    }
    fat[layout.dir_sector] = ENDOFCHAIN;
    for (std::size_t i = 0; i < layout.fat_sectors; ++i) {
        fat[layout.fat_first + i] = FATSECT;
    }
    for (std::size_t i = 0; i < layout.difat_sectors; ++i) {
        fat[layout.difat_first + i] = DIFSECT;
    }
    for (const auto id : fat) {
        put_u32(out, id);
    }
}

// FAT sector numbers past the 109 in the header: 127 per sector, then the next sector.
void write_difat(std::string& out, const Layout& layout) {
    std::size_t fat_index = HEADER_DIFAT;
    for (std::size_t s = 0; s < layout.difat_sectors; ++s) {
        for (std::size_t i = 0; i + 1 < IDS_PER_SECTOR; ++i, ++fat_index) {
            put_u32(out, fat_index < layout.fat_sectors
                             ? static_cast<std::uint32_t>(layout.fat_first + fat_index)
                             : FREESECT);
        }
        // The last word of each DIFAT sector links to the next one, or ends the chain.
        put_u32(out, s + 1 < layout.difat_sectors
                         ? static_cast<std::uint32_t>(layout.difat_first + s + 1)
                         : ENDOFCHAIN);
    }
}

}  // namespace

std::string finish_compound_file(const std::string& stream_name, std::string buffer) {
    if (buffer.size() < COMPOUND_HEADER_SIZE) {
        throw std::invalid_argument("compound file buffer lacks room for the header");
    }
    const std::size_t raw_size = buffer.size() - COMPOUND_HEADER_SIZE;
    if (raw_size > MAX_COMPOUND_STREAM) {
        throw std::length_error("stream too large for a compound file");
    }
    if (stream_name.empty() || stream_name.size() > MAX_NAME) {
        throw std::invalid_argument("compound file stream name must have 1 to 31 characters");
    }
    for (const char c : stream_name) {
        const auto code = static_cast<unsigned char>(c);
        // Only printable ASCII is accepted, because write_dir_entry widens bytes one to one. The
        // characters '/', '\\', ':' and '!' are refused as well.
        if (code < 0x20 || code > 0x7E || c == '/' || c == '\\' || c == ':' || c == '!') {
            throw std::invalid_argument("compound file stream name must be plain ASCII");
        }
    }
    // The directory records the padded size, so no stream is ever below the mini-stream cutoff.
    const std::size_t stream_size = std::max(raw_size, MINI_STREAM_CUTOFF);
    const Layout layout = layout_for(stream_size);

    buffer.reserve(SECTOR * (1 + layout.total()));
    // Pads to whole sectors so the directory starts on a sector boundary; a 100-byte stream gets
    // 3996 zeros, reaching 8 sectors.
    buffer.append(layout.stream_sectors * SECTOR - raw_size, '\0');
    // The order must match layout_for: directory, FAT, then DIFAT sectors.
    write_directory(buffer, stream_name, stream_size);
    write_fat(buffer, layout);
    write_difat(buffer, layout);
    std::string header;
    header.reserve(SECTOR);
    write_header(header, layout);
    // Overwrites the room left at the front, which is why the buffer must hold at least
    // COMPOUND_HEADER_SIZE bytes.
    buffer.replace(0, SECTOR, header);
    return buffer;
}

std::string build_compound_file(const std::string& stream_name, const std::string& stream) {
    // Copies the stream once behind zeroed header room.
    std::string buffer(COMPOUND_HEADER_SIZE, '\0');
    buffer += stream;
    return finish_compound_file(stream_name, std::move(buffer));
}

}  // namespace kalvido::xls
