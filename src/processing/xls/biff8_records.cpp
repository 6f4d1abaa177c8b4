// One function per BIFF8 record that the workbook writer emits, each appending the whole
// record (header included) to the Workbook stream held in a string.
#include "processing/xls/biff8_records.h"

#include <cassert>
#include <cmath>
#include <cstring>

namespace kalvido::xls::biff8 {

namespace {

// Type numbers written into the first two bytes of each record by begin_record or FixedRecord; the
// list is ordered by name group, not by value, so look a record up by its name.
enum RecordId : std::uint16_t {
    ID_EOF = 0x000A,
    ID_PRECISION = 0x000E,
    ID_PROTECT = 0x0012,
    ID_PASSWORD = 0x0013,
    ID_WINDOW_PROTECT = 0x0019,
    ID_DATEMODE = 0x0022,
    ID_WINDOW1 = 0x003D,
    ID_BACKUP = 0x0040,
    ID_CODEPAGE = 0x0042,
    ID_DEFCOLWIDTH = 0x0055,
    ID_WRITE_ACCESS = 0x005C,
    ID_WSBOOL = 0x0081,
    ID_BOUNDSHEET = 0x0085,
    ID_COUNTRY = 0x008C,
    ID_HIDEOBJ = 0x008D,
    ID_MMS = 0x00C1,
    ID_DBCELL = 0x00D7,
    ID_LABELSST = 0x00FD,
    ID_BOOKBOOL = 0x00DA,
    ID_XF = 0x00E0,
    ID_INTERFACE_HDR = 0x00E1,
    ID_INTERFACE_END = 0x00E2,
    ID_RRTABID = 0x013D,
    ID_USES_ELFS = 0x0160,
    ID_DSF = 0x0161,
    ID_PROT4REV = 0x01AF,
    ID_PROT4REVPASS = 0x01BC,
    ID_DIMENSIONS = 0x0200,
    ID_NUMBER = 0x0203,
    ID_BOOLERR = 0x0205,
    ID_ROW = 0x0208,
    ID_INDEX = 0x020B,
    ID_DEFAULT_ROW_HEIGHT = 0x0225,
    ID_WINDOW2 = 0x023E,
    ID_RK = 0x027E,
    ID_STYLE = 0x0293,
    ID_FONT = 0x0031,
    ID_FORMAT = 0x041E,
    ID_BOF = 0x0809,
};

// Written both in the CODEPAGE record and in INTERFACE_HDR, so the two agree on the text encoding.
constexpr std::uint16_t CODEPAGE_UTF16 = 1200;
constexpr std::uint16_t DEFAULT_ROW_HEIGHT = 0x00FF;  // twips, Excel's default for Arial 10
// Default XF index stored in every ROW record; the workbook's XF list must reach at least this
// position for rows to point at a real format.
constexpr std::uint16_t DEFAULT_CELL_XF = 15;
// Fixed body length of WRITE_ACCESS: the user name with its 3-byte header must fit in it, and the
// remainder is padded with blanks.
constexpr std::uint16_t WRITE_ACCESS_SIZE = 112;
// Written twice by write_country, as both of that record's 16-bit fields.
constexpr std::uint16_t RUSSIA = 7;

// A record whose body is one 16-bit value; many flag records are just that.
void write_u16_record(std::string& out, std::uint16_t id, std::uint16_t value) {
    // begin_record leaves a zero length that end_record fills in from the bytes appended in
    // between, so the body must go between the two calls.
    const auto start = begin_record(out, id);
    put_u16(out, value);
    end_record(out, start);
}

// Cell and ROW records are the bulk of a sheet: each is composed in place and appended at once.
template <std::size_t N>
class FixedRecord {
public:
    // Header first: the id, then the body length N - 4, since the 4 header bytes are not counted;
    // FixedRecord<14> carries length 10.
    FixedRecord(std::uint16_t id) {
        set_u16(0, id);
        set_u16(2, N - 4);
    }
    // Little-endian, like every multi-byte field in the stream: 0x0208 is stored as 08 02.
    void set_u16(std::size_t pos, std::uint16_t value) {
        bytes_[pos] = static_cast<char>(value & 0xFF);
        bytes_[pos + 1] = static_cast<char>(value >> 8);
    }
    void set_u32(std::size_t pos, std::uint32_t value) {
        set_u16(pos, static_cast<std::uint16_t>(value & 0xFFFF));
        set_u16(pos + 2, static_cast<std::uint16_t>(value >> 16));
    }
    // Every cell record opens its body with row, column and XF index, which sit at byte positions
    // 4, 6 and 8 once the header is counted.
    void set_cell(std::uint16_t row, std::uint16_t col, std::uint16_t xf) {
        set_u16(4, row);
        set_u16(6, col);
        set_u16(8, xf);
    }
    // bytes_ starts uninitialised, so the caller must set every position from 4 to N - 1 before
    // appending; each writer below covers its whole record.
    void append_to(std::string& out) const { out.append(bytes_, N); }

private:
    char bytes_[N];
};

// The RK encoding of value when it holds the double exactly: a 30-bit integer, an
// integer of hundredths, or a double whose low 34 bits are zero.
bool rk_form(double value, std::uint32_t& rk) {
    // RK integers are 30-bit signed, so they must lie in [-2^29, 2^29). The low two bits are
    // flags: 0x2 marks an integer and 0x3 an integer of hundredths. Example: 5 gives (5 << 2) | 2
    // = 22, and -1 gives 0xFFFFFFFE.
    constexpr double RK_INT_LIMIT = 536870912.0;  // 2^29
    if (!std::isfinite(value)) {
        return false;
    }
    if (value == std::floor(value) && value >= -RK_INT_LIMIT && value < RK_INT_LIMIT) {
        rk = (static_cast<std::uint32_t>(static_cast<std::int32_t>(value)) << 2) | 0x2;
        return true;
    }
    // Tried only after the plain integer test fails. Example: 12.34 rounds to 1234 hundredths,
    // 1234 / 100.0 equals 12.34 exactly, so rk = (1234 << 2) | 3 = 4939. A value that does not
    // survive the division falls through.
    const double hundredths = std::round(value * 100.0);
    if (hundredths >= -RK_INT_LIMIT && hundredths < RK_INT_LIMIT && hundredths / 100.0 == value) {
        rk = (static_cast<std::uint32_t>(static_cast<std::int32_t>(hundredths)) << 2) | 0x3;
        return true;
    }
    // Last resort: the double's high 32 bits stand alone when its low 34 bits are zero, which
    // leaves both flag bits clear. Example: 2^40 is an integer too large for the first two forms,
    // its bits are 0x4270000000000000, so rk = 0x42700000.
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    if ((bits & 0x3FFFFFFFFull) == 0) {
        rk = static_cast<std::uint32_t>(bits >> 32);
        return true;
    }
    return false;
}

}  // namespace

void put_u8(std::string& out, std::uint8_t value) {
    out.push_back(static_cast<char>(value));
}

void put_u16(std::string& out, std::uint16_t value) {
    const char bytes[2] = {static_cast<char>(value & 0xFF), static_cast<char>(value >> 8)};
    out.append(bytes, 2);
}

void put_u32(std::string& out, std::uint32_t value) {
    const char bytes[4] = {static_cast<char>(value & 0xFF), static_cast<char>((value >> 8) & 0xFF),
                           static_cast<char>((value >> 16) & 0xFF), static_cast<char>(value >> 24)};
    out.append(bytes, 4);
}

// Low word first, so the double's eight bytes come out in little-endian order.
void put_f64(std::string& out, double value) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    put_u32(out, static_cast<std::uint32_t>(bits));
    put_u32(out, static_cast<std::uint32_t>(bits >> 32));
}

// Overwrites four bytes already in out, so pos + 3 must lie inside it; it fills offsets that are
// only known after later records are written.
void patch_u32(std::string& out, std::size_t pos, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out[pos + static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
    }
}

// Narrow output keeps only the low byte of each unit. The wide flag must therefore be set whenever
// a unit is above 0xFF, or that text comes out cut.
void put_chars(std::string& out, const std::u16string& units, std::size_t from, std::size_t count,
               bool wide) {
    const std::size_t end = from + count;
    if (wide) {
        for (std::size_t i = from; i < end; ++i) {
            put_u16(out, units[i]);
        }
    } else {
        for (std::size_t i = from; i < end; ++i) {
            out.push_back(static_cast<char>(units[i]));
        }
    }
}

// Returns the offset of the record's header, which end_record needs for filling in the length.
std::size_t begin_record(std::string& out, std::uint16_t id) {
    const std::size_t start = out.size();
    put_u16(out, id);
    put_u16(out, 0);
    return start;
}

// The length excludes the 4 header bytes and is asserted to be at most MAX_RECORD_DATA; it is
// stored low byte first at start + 2.
void end_record(std::string& out, std::size_t start) {
    const std::size_t length = out.size() - start - 4;
    assert(length <= MAX_RECORD_DATA);
    out[start + 2] = static_cast<char>(length & 0xFF);
    out[start + 3] = static_cast<char>(length >> 8);
}

// Opens a substream, either the workbook globals or a sheet; substream is the type the caller
// passes in.
void write_bof(std::string& out, std::uint16_t substream) {
    const auto start = begin_record(out, ID_BOF);
    put_u16(out, 0x0600);  // BIFF8
    put_u16(out, substream);
    put_u16(out, 0x0DBB);      // build
    put_u16(out, 0x07CC);      // build year
    put_u32(out, 0x00000041);  // written on Windows
    put_u32(out, 0x00000006);  // lowest BIFF version that reads everything here
    end_record(out, start);
}

// EOF has an empty body, so its length stays zero.
void write_eof(std::string& out) {
    end_record(out, begin_record(out, ID_EOF));
}

void write_interface_hdr(std::string& out) {
    write_u16_record(out, ID_INTERFACE_HDR, CODEPAGE_UTF16);
}

void write_mms(std::string& out) {
    write_u16_record(out, ID_MMS, 0);
}

void write_interface_end(std::string& out) {
    end_record(out, begin_record(out, ID_INTERFACE_END));
}

// Body: a 16-bit character count, a wide flag, then the characters. Example: a narrow four-letter
// name takes 2 + 1 + 4 = 7 bytes and gets 105 blanks, making 112.
void write_write_access(std::string& out, const XlsText& user) {
    const auto start = begin_record(out, ID_WRITE_ACCESS);
    put_u16(out, static_cast<std::uint16_t>(user.units.size()));
    put_u8(out, user.wide ? 1 : 0);
    put_chars(out, user.units, 0, user.units.size(), user.wide);
    // The record has a fixed size; the rest is blanks.
    out.append(WRITE_ACCESS_SIZE - (out.size() - start - 4), ' ');
    end_record(out, start);
}

void write_codepage(std::string& out) {
    write_u16_record(out, ID_CODEPAGE, CODEPAGE_UTF16);
}

void write_dsf(std::string& out) {
    write_u16_record(out, ID_DSF, 0);
}

// Lists the sheet ids 1 to sheet_count in order; for 3 sheets the body is 1, 2, 3, and for 0
// sheets it is empty.
void write_rrtabid(std::string& out, std::uint16_t sheet_count) {
    const auto start = begin_record(out, ID_RRTABID);
    for (std::uint16_t id = 1; id <= sheet_count; ++id) {
        put_u16(out, id);
    }
    end_record(out, start);
}

// Each of these flag records takes one 16-bit field, written here as zero.
void write_window_protect(std::string& out) {
    write_u16_record(out, ID_WINDOW_PROTECT, 0);
}
void write_protect(std::string& out) {
    write_u16_record(out, ID_PROTECT, 0);
}
void write_password(std::string& out) {
    write_u16_record(out, ID_PASSWORD, 0);
}
void write_prot4rev(std::string& out) {
    write_u16_record(out, ID_PROT4REV, 0);
}
void write_prot4revpass(std::string& out) {
    write_u16_record(out, ID_PROT4REVPASS, 0);
}
void write_backup(std::string& out) {
    write_u16_record(out, ID_BACKUP, 0);
}
void write_hideobj(std::string& out) {
    write_u16_record(out, ID_HIDEOBJ, 0);
}

void write_window1(std::string& out) {
    const auto start = begin_record(out, ID_WINDOW1);
    put_u16(out, 0x0168);  // left, in twips
    put_u16(out, 0x001E);  // top
    put_u16(out, 0x4000);  // width
    put_u16(out, 0x2000);  // height
    put_u16(out, 0x0038);  // scroll bars and sheet tabs shown
    put_u16(out, 0);       // active sheet
    put_u16(out, 0);       // first visible tab
    put_u16(out, 1);       // selected sheets
    put_u16(out, 600);     // tab bar width, per mille
    end_record(out, start);
}

void write_datemode(std::string& out) {
    write_u16_record(out, ID_DATEMODE, 0);
}  // 1900 system
void write_precision(std::string& out) {
    write_u16_record(out, ID_PRECISION, 1);
}
void write_bookbool(std::string& out) {
    write_u16_record(out, ID_BOOKBOOL, 0);
}

// The font name is built once and always written narrow, with a one-byte length; the zero flag
// byte written before the characters matches that.
void write_font(std::string& out, bool bold) {
    static const XlsText ARIAL = to_xls_text("Arial");
    const auto start = begin_record(out, ID_FONT);
    put_u16(out, 200);           // 10 pt, in twentieths
    put_u16(out, bold ? 1 : 0);  // the old bold bit, which some readers still go by
    put_u16(out, 0x7FFF);        // automatic colour
    put_u16(out, bold ? 700 : 400);
    put_u16(out, 0);  // no super- or subscript
    put_u8(out, 0);   // no underline
    put_u8(out, 2);   // swiss family
    put_u8(out, 1);   // default character set
    put_u8(out, 0);
    put_u8(out, static_cast<std::uint8_t>(ARIAL.units.size()));
    put_u8(out, 0);
    put_chars(out, ARIAL.units, 0, ARIAL.units.size(), false);
    end_record(out, start);
}

// Unlike FONT and BOUNDSHEET, the format code takes a 16-bit count, and its wide flag decides how
// put_chars writes it.
void write_format(std::string& out, std::uint16_t format_id, const XlsText& code) {
    const auto start = begin_record(out, ID_FORMAT);
    put_u16(out, format_id);
    put_u16(out, static_cast<std::uint16_t>(code.units.size()));
    put_u8(out, code.wide ? 1 : 0);
    put_chars(out, code.units, 0, code.units.size(), code.wide);
    end_record(out, start);
}

namespace {

// Builds the 20-byte XF body: font, format, type and protection, alignment bytes, the
// used-attributes byte from the caller, then borders and fill.
void write_xf(std::string& out, std::uint16_t font, std::uint16_t format, std::uint16_t type,
              std::uint8_t used) {
    const auto start = begin_record(out, ID_XF);
    put_u16(out, font);
    put_u16(out, format);
    put_u16(out, type);
    put_u8(out, 0x20);  // aligned at the bottom, general horizontally
    put_u8(out, 0);     // no rotation
    put_u8(out, 0);     // no indent
    put_u8(out, used);
    put_u32(out, 0);       // no borders
    put_u32(out, 0);       // no border colours, no fill pattern
    put_u16(out, 0x20C0);  // automatic fill colours (64 and 65)
    end_record(out, start);
}

}  // namespace

void write_style_xf(std::string& out, std::uint16_t font, bool normal) {
    // Locked, a style, no parent. The built-in styles other than Normal take only their
    // font from their own record and everything else from Normal.
    write_xf(out, font, 0, 0xFFF5, normal ? 0x00 : 0xF4);
}

// The used byte gets 0x04 for a non-zero format and 0x08 for a non-zero font. Example: font 0 with
// format 164 gives 0x04.
void write_cell_xf(std::string& out, std::uint16_t font, std::uint16_t format) {
    std::uint8_t used = 0;
    if (format != 0) {
        used |= 0x04;
    }
    if (font != 0) {
        used |= 0x08;
    }
    write_xf(out, font, format, 0x0001, used);  // locked, parent style Normal (XF 0)
}

void write_style(std::string& out) {
    const auto start = begin_record(out, ID_STYLE);
    put_u16(out, 0x8000);  // built-in style on XF 0
    put_u8(out, 0);        // Normal
    put_u8(out, 0xFF);     // no outline level
    end_record(out, start);
}

void write_uses_elfs(std::string& out) {
    write_u16_record(out, ID_USES_ELFS, 0);
}

// Returns the position of the 32-bit stream offset, left at zero, so the caller can patch_u32 it
// once the sheet's BOF position is known.
std::size_t write_boundsheet(std::string& out, const XlsText& name) {
    const auto start = begin_record(out, ID_BOUNDSHEET);
    const std::size_t offset_pos = out.size();
    put_u32(out, 0);
    put_u8(out, 0);  // visible
    put_u8(out, 0);  // worksheet
    put_u8(out, static_cast<std::uint8_t>(name.units.size()));
    put_u8(out, name.wide ? 1 : 0);
    put_chars(out, name.units, 0, name.units.size(), name.wide);
    end_record(out, start);
    return offset_pos;
}

void write_country(std::string& out) {
    const auto start = begin_record(out, ID_COUNTRY);
    put_u16(out, RUSSIA);
    put_u16(out, RUSSIA);
    end_record(out, start);
}

// Body: a zero field, the row bounds, a DEFCOLWIDTH position and block_count zeroed slots for
// DBCELL positions. It returns the record's header position, which patch_index then uses.
std::size_t write_index(std::string& out, std::uint32_t first_row, std::uint32_t end_row,
                        std::size_t block_count) {
    const auto start = begin_record(out, ID_INDEX);
    put_u32(out, 0);
    put_u32(out, first_row);
    put_u32(out, end_row);
    put_u32(out, 0);  // DEFCOLWIDTH position, patched
    out.append(4 * block_count, '\0');
    end_record(out, start);
    return start;
}

// Adds 4 to skip the header: the DEFCOLWIDTH field sits at body offset 12, and DBCELL slot i at 16
// + 4i. dbcell_positions must not be longer than the block_count given to write_index.
void patch_index(std::string& out, std::size_t index_pos, std::uint32_t defcolwidth_pos,
                 const std::vector<std::uint32_t>& dbcell_positions) {
    patch_u32(out, index_pos + 4 + 12, defcolwidth_pos);
    for (std::size_t i = 0; i < dbcell_positions.size(); ++i) {
        patch_u32(out, index_pos + 4 + 16 + 4 * i, dbcell_positions[i]);
    }
}

// An options field of zero, then the same height that every ROW record carries.
void write_default_row_height(std::string& out) {
    const auto start = begin_record(out, ID_DEFAULT_ROW_HEIGHT);
    put_u16(out, 0);
    put_u16(out, DEFAULT_ROW_HEIGHT);
    end_record(out, start);
}

void write_wsbool(std::string& out) {
    write_u16_record(out, ID_WSBOOL, 0x04C1);
}

void write_defcolwidth(std::string& out) {
    write_u16_record(out, ID_DEFCOLWIDTH, 8);
}

// The row bounds take 32 bits and the column bounds 16; the trailing field is written as zero.
void write_dimensions(std::string& out, std::uint32_t first_row, std::uint32_t end_row,
                      std::uint16_t first_col, std::uint16_t end_col) {
    const auto start = begin_record(out, ID_DIMENSIONS);
    put_u32(out, first_row);
    put_u32(out, end_row);
    put_u16(out, first_col);
    put_u16(out, end_col);
    put_u16(out, 0);
    end_record(out, start);
}

// The 16-byte body holds the row number, its column span, the height, a zero 32-bit field, the
// options word and the default XF, filling positions 4 to 19.
void write_row(std::string& out, std::uint16_t row, std::uint16_t first_col,
               std::uint16_t end_col) {
    FixedRecord<20> record(ID_ROW);
    record.set_u16(4, row);
    record.set_u16(6, first_col);
    record.set_u16(8, end_col);
    record.set_u16(10, DEFAULT_ROW_HEIGHT);
    record.set_u32(12, 0);
    record.set_u16(16, 0x0100);  // default height, no outline; the high byte must be 1
    record.set_u16(18, DEFAULT_CELL_XF);
    record.append_to(out);
}

// sst_index points into the shared string table written elsewhere in the workbook; the cell holds
// only that index.
void write_labelsst(std::string& out, std::uint16_t row, std::uint16_t col, std::uint16_t xf,
                    std::uint32_t sst_index) {
    FixedRecord<14> record(ID_LABELSST);
    record.set_cell(row, col, xf);
    record.set_u32(10, sst_index);
    record.append_to(out);
}

// Uses the 14-byte RK record when rk_form can hold the value exactly, and otherwise the 18-byte
// NUMBER record with the full double. Example: 12.34 takes RK.
void write_number(std::string& out, std::uint16_t row, std::uint16_t col, std::uint16_t xf,
                  double value) {
    std::uint32_t rk = 0;
    if (rk_form(value, rk)) {
        FixedRecord<14> record(ID_RK);
        record.set_cell(row, col, xf);
        record.set_u32(10, rk);
        record.append_to(out);
        return;
    }
    std::uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    FixedRecord<18> record(ID_NUMBER);
    record.set_cell(row, col, xf);
    record.set_u32(10, static_cast<std::uint32_t>(bits));
    record.set_u32(14, static_cast<std::uint32_t>(bits >> 32));
    record.append_to(out);
}

// The value goes in the low byte and the error flag in the high byte of one field. Example: TRUE
// as a boolean is 0x0001.
void write_boolerr(std::string& out, std::uint16_t row, std::uint16_t col, std::uint16_t xf,
                   std::uint8_t value, bool is_error) {
    FixedRecord<12> record(ID_BOOLERR);
    record.set_cell(row, col, xf);
    record.set_u16(10, static_cast<std::uint16_t>(value | (is_error ? 0x100 : 0)));
    record.append_to(out);
}

// The caller supplies the offset back to the block's first row and one 16-bit offset per cell
// entry.
void write_dbcell(std::string& out, std::uint32_t row_offset,
                  const std::vector<std::uint16_t>& cell_offsets) {
    const auto start = begin_record(out, ID_DBCELL);
    put_u32(out, row_offset);
    for (const auto offset : cell_offsets) {
        put_u16(out, offset);
    }
    end_record(out, start);
}

void write_window2(std::string& out) {
    const auto start = begin_record(out, ID_WINDOW2);
    // Grid, headings, zeros, automatic grid colour, outline symbols; selected and shown.
    put_u16(out, 0x06B6);
    put_u16(out, 0);   // top row shown
    put_u16(out, 0);   // left column shown
    put_u16(out, 64);  // automatic grid colour
    put_u16(out, 0);
    put_u16(out, 0);  // page break preview zoom: default
    put_u16(out, 0);  // normal view zoom: default
    put_u32(out, 0);
    end_record(out, start);
}

}  // namespace kalvido::xls::biff8
