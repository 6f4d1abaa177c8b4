// One function per BIFF8 record that the workbook writer emits, each appending the whole
// record (header included) to the Workbook stream held in a string.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "processing/xls/biff8_text.h"

namespace kalvido::xls::biff8 {

// Largest record body; longer data continues in CONTINUE records.
inline constexpr std::size_t MAX_RECORD_DATA = 8224;

inline constexpr std::uint16_t SUBSTREAM_GLOBALS = 0x0005;
inline constexpr std::uint16_t SUBSTREAM_WORKSHEET = 0x0010;

inline constexpr std::uint8_t ERROR_NUM = 0x24;  // #NUM!

// Little-endian primitives.
void put_u8(std::string& out, std::uint8_t value);
void put_u16(std::string& out, std::uint16_t value);
void put_u32(std::string& out, std::uint32_t value);
void put_f64(std::string& out, double value);
void patch_u32(std::string& out, std::size_t pos, std::uint32_t value);
// The characters of a string in the 8-bit form when it fits, else UTF-16LE.
void put_chars(std::string& out, const std::u16string& units, std::size_t from, std::size_t count,
               bool wide);

// Appends a record header with a zero length; returns its position for end_record.
std::size_t begin_record(std::string& out, std::uint16_t id);
// Sets the length of the record begun at start from what was appended since.
void end_record(std::string& out, std::size_t start);

// Workbook globals.
void write_bof(std::string& out, std::uint16_t substream);
void write_eof(std::string& out);
void write_interface_hdr(std::string& out);
void write_mms(std::string& out);
void write_interface_end(std::string& out);
void write_write_access(std::string& out, const XlsText& user);
void write_codepage(std::string& out);
void write_dsf(std::string& out);
void write_rrtabid(std::string& out, std::uint16_t sheet_count);
void write_window_protect(std::string& out);
void write_protect(std::string& out);
void write_password(std::string& out);
void write_prot4rev(std::string& out);
void write_prot4revpass(std::string& out);
void write_backup(std::string& out);
void write_hideobj(std::string& out);
void write_window1(std::string& out);
void write_datemode(std::string& out);
void write_precision(std::string& out);
void write_bookbool(std::string& out);
void write_font(std::string& out, bool bold);
void write_format(std::string& out, std::uint16_t format_id, const XlsText& code);
void write_style_xf(std::string& out, std::uint16_t font, bool normal);
void write_cell_xf(std::string& out, std::uint16_t font, std::uint16_t format);
void write_style(std::string& out);
void write_uses_elfs(std::string& out);
// Returns the position of the sheet's stream offset, to be patched once it is known.
std::size_t write_boundsheet(std::string& out, const XlsText& name);
void write_country(std::string& out);

// Worksheet.
// Returns the position of the record; patch_index fills it once the sheet is written.
std::size_t write_index(std::string& out, std::uint32_t first_row, std::uint32_t end_row,
                        std::size_t block_count);
void patch_index(std::string& out, std::size_t index_pos, std::uint32_t defcolwidth_pos,
                 const std::vector<std::uint32_t>& dbcell_positions);
void write_default_row_height(std::string& out);
void write_wsbool(std::string& out);
void write_defcolwidth(std::string& out);
void write_dimensions(std::string& out, std::uint32_t first_row, std::uint32_t end_row,
                      std::uint16_t first_col, std::uint16_t end_col);
void write_row(std::string& out, std::uint16_t row, std::uint16_t first_col, std::uint16_t end_col);
void write_labelsst(std::string& out, std::uint16_t row, std::uint16_t col, std::uint16_t xf,
                    std::uint32_t sst_index);
// A number as RK when that form holds it exactly, else as NUMBER.
void write_number(std::string& out, std::uint16_t row, std::uint16_t col, std::uint16_t xf,
                  double value);
void write_boolerr(std::string& out, std::uint16_t row, std::uint16_t col, std::uint16_t xf,
                   std::uint8_t value, bool is_error);
// row_offset: from this record back to the block's first ROW; cell_offsets as Excel chains them.
void write_dbcell(std::string& out, std::uint32_t row_offset,
                  const std::vector<std::uint16_t>& cell_offsets);
void write_window2(std::string& out);

}  // namespace kalvido::xls::biff8
