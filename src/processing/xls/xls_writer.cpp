// Writer of an Excel 97-2003 workbook: an OLE2 compound file holding one BIFF8 sheet.
#include "processing/xls/xls_writer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "processing/xls/biff8_records.h"
#include "processing/xls/biff8_sst.h"
#include "processing/xls/biff8_text.h"
#include "processing/xls/compound_file.h"

namespace kalvido::xls {

namespace {

using namespace biff8;

constexpr std::size_t ROW_BLOCK = 32;  // rows per DBCELL block
constexpr std::size_t ROW_RECORD_SIZE = 20;

constexpr std::uint16_t FONT_NORMAL = 0;
constexpr std::uint16_t FONT_BOLD = 5;       // font index 4 does not exist in BIFF8
constexpr std::uint16_t FIRST_FORMAT = 164;  // first id of a workbook's own formats
constexpr std::uint16_t XF_DEFAULT = 15;     // 0 to 14 are style XFs
constexpr std::uint16_t XF_HEADER = 16;
constexpr std::uint16_t FIRST_FORMAT_XF = 17;  // one cell XF per number format follows

const std::string EMPTY_TEXT;

enum class CellKind { Text, Number, Boolean, Error };

struct Cell {
    std::uint16_t col;
    std::uint16_t xf;
    CellKind kind;
    std::string_view text;
    double number = 0.0;
    bool boolean = false;
};

// The columns' styles as the file stores them: each distinct number format once, with
// one cell XF that uses it.
struct Styles {
    std::vector<XlsText> formats;
    std::vector<std::uint16_t> column_xf;  // by column; XF_DEFAULT past the list
    std::vector<bool> always_text;
    std::size_t text_width = 0;  // columns up to the last always-text one

    std::uint16_t xf(std::size_t col) const {
        return col < column_xf.size() ? column_xf[col] : XF_DEFAULT;
    }
    bool text_always(std::size_t col) const { return col < always_text.size() && always_text[col]; }
};

Styles styles_of(const std::vector<ColumnFormat>& columns) {
    if (columns.size() > static_cast<std::size_t>(MAX_COLUMNS)) {
        throw std::length_error("a BIFF8 sheet holds at most 256 columns");
    }
    Styles styles;
    std::vector<std::string> codes;
    for (std::size_t col = 0; col < columns.size(); ++col) {
        const ColumnFormat& column = columns[col];
        std::uint16_t xf = XF_DEFAULT;
        if (!column.number_format.empty()) {
            const auto found = std::find(codes.begin(), codes.end(), column.number_format);
            if (found == codes.end()) {
                codes.push_back(column.number_format);
                styles.formats.push_back(to_xls_text(column.number_format));
                check_format_text(styles.formats.back());
            }
            const auto index =
                std::find(codes.begin(), codes.end(), column.number_format) - codes.begin();
            xf = static_cast<std::uint16_t>(FIRST_FORMAT_XF + index);
        }
        styles.column_xf.push_back(xf);
        styles.always_text.push_back(column.always_text);
        if (column.always_text) styles.text_width = col + 1;
    }
    return styles;
}

// Calls emit for every cell of a data row, left to right. Empty values and empty texts
// give no cell, except in an always-text column, which holds a text cell. Columns past
// the format's 256 are left out.
template <typename Emit>
void for_each_data_cell(const Row& row, const Styles& styles, Emit&& emit) {
    const std::size_t width =
        std::max<std::size_t>(std::min<std::size_t>(row.size(), MAX_COLUMNS), styles.text_width);
    for (std::size_t col = 0; col < width; ++col) {
        const Value* value = col < row.size() ? &row[col] : nullptr;
        Cell cell{static_cast<std::uint16_t>(col), styles.xf(col), CellKind::Text, {}};
        if (value == nullptr || std::holds_alternative<Empty>(*value)) {
            if (!styles.text_always(col)) {
                continue;
            }
            cell.text = EMPTY_TEXT;
        } else if (const auto* text = std::get_if<std::string>(value)) {
            if (text->empty() && !styles.text_always(col)) {
                continue;
            }
            cell.text = *text;
        } else if (const auto* number = std::get_if<double>(value)) {
            // Excel has no infinite or undefined numbers; #NUM! is what it shows for them.
            cell.kind = std::isfinite(*number) ? CellKind::Number : CellKind::Error;
            cell.number = *number;
        } else {
            cell.kind = CellKind::Boolean;
            cell.boolean = std::get<bool>(*value);
        }
        emit(cell);
    }
}

template <typename Emit>
void for_each_header_cell(const std::vector<std::string>& headers, Emit&& emit) {
    const std::size_t width = std::min<std::size_t>(headers.size(), MAX_COLUMNS);
    for (std::size_t col = 0; col < width; ++col) {
        emit(Cell{static_cast<std::uint16_t>(col), XF_HEADER, CellKind::Text, headers[col]});
    }
}

// Row 0 is the header row; row k > 0 is rows[k].
template <typename Emit>
void for_each_cell(const std::vector<std::string>& headers, const std::vector<Row>& rows,
                   const Styles& styles, std::size_t row, Emit&& emit) {
    if (row == 0) {
        for_each_header_cell(headers, emit);
    } else {
        for_each_data_cell(rows[row], styles, emit);
    }
}

// Columns spanned by one row's cells; end == 0 for a row without cells.
struct Span {
    std::uint16_t first = 0;
    std::uint16_t end = 0;
};

// Everything the sheet needs to know before its first record: the strings, each text
// cell's table index in writing order, and the extent of every row.
struct Plan {
    SharedStrings strings;
    std::vector<std::uint32_t> text_refs;
    std::vector<Span> spans;
    std::size_t cell_count = 0;
    std::size_t block_count = 0;
    std::uint32_t first_row = 0;
    std::uint32_t end_row = 0;
    std::uint16_t first_col = 0;
    std::uint16_t end_col = 0;
};

void plan_sheet(const std::vector<std::string>& headers, const std::vector<Row>& rows,
                const Styles& styles, std::size_t row_count, Plan& plan) {
    plan.spans.resize(row_count);
    plan.strings.reserve(row_count + headers.size());
    bool any = false;
    std::size_t last_block = SIZE_MAX;
    std::uint16_t first_col = UINT16_MAX;
    std::uint16_t end_col = 0;
    for (std::size_t row = 0; row < row_count; ++row) {
        Span& span = plan.spans[row];
        for_each_cell(headers, rows, styles, row, [&](const Cell& cell) {
            if (cell.kind == CellKind::Text) {
                plan.text_refs.push_back(plan.strings.add(cell.text));
            }
            if (span.end == 0) {
                span.first = cell.col;
            }
            span.end = static_cast<std::uint16_t>(cell.col + 1);
            ++plan.cell_count;
        });
        if (span.end == 0) {
            continue;
        }
        if (!any) {
            plan.first_row = static_cast<std::uint32_t>(row);
            any = true;
        }
        plan.end_row = static_cast<std::uint32_t>(row + 1);
        first_col = std::min(first_col, span.first);
        end_col = std::max(end_col, span.end);
        if (row / ROW_BLOCK != last_block) {
            last_block = row / ROW_BLOCK;
            ++plan.block_count;
        }
    }
    plan.first_col = any ? first_col : 0;
    plan.end_col = end_col;
}

void write_cell(std::string& out, std::uint16_t row, const Cell& cell, const Plan& plan,
                std::size_t& text_ref) {
    switch (cell.kind) {
        case CellKind::Text:
            write_labelsst(out, row, cell.col, cell.xf, plan.text_refs[text_ref++]);
            break;
        case CellKind::Number:
            write_number(out, row, cell.col, cell.xf, cell.number);
            break;
        case CellKind::Boolean:
            write_boolerr(out, row, cell.col, cell.xf, cell.boolean ? 1 : 0, false);
            break;
        case CellKind::Error:
            write_boolerr(out, row, cell.col, cell.xf, ERROR_NUM, true);
            break;
    }
}

// Stream positions inside the output buffer, which starts with room for the file header.
std::uint32_t stream_pos(const std::string& out) {
    return static_cast<std::uint32_t>(out.size() - COMPOUND_HEADER_SIZE);
}

void write_globals(std::string& out, const XlsText& sheet_name, const Styles& styles,
                   const Plan& plan, std::size_t& sheet_offset_pos) {
    write_bof(out, SUBSTREAM_GLOBALS);
    write_interface_hdr(out);
    write_mms(out);
    write_interface_end(out);
    write_write_access(out, to_xls_text("Kalvido"));
    write_codepage(out);
    write_dsf(out);
    write_rrtabid(out, 1);
    write_window_protect(out);
    write_protect(out);
    write_password(out);
    write_prot4rev(out);
    write_prot4revpass(out);
    write_backup(out);
    write_hideobj(out);
    write_window1(out);
    write_datemode(out);
    write_precision(out);
    write_bookbool(out);
    // Readers expect four fonts before the first one a cell may name (index 5).
    for (int i = 0; i < 4; ++i) {
        write_font(out, false);
    }
    write_font(out, true);
    for (std::size_t i = 0; i < styles.formats.size(); ++i) {
        write_format(out, static_cast<std::uint16_t>(FIRST_FORMAT + i), styles.formats[i]);
    }
    // The 15 style XFs Excel always has (Normal and the built-in heading styles' fonts),
    // then the cell XFs.
    write_style_xf(out, FONT_NORMAL, true);
    for (std::uint16_t font : {1, 1, 2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}) {
        write_style_xf(out, font, false);
    }
    write_cell_xf(out, FONT_NORMAL, 0);
    write_cell_xf(out, FONT_BOLD, 0);
    for (std::size_t i = 0; i < styles.formats.size(); ++i) {
        write_cell_xf(out, FONT_NORMAL, static_cast<std::uint16_t>(FIRST_FORMAT + i));
    }
    write_style(out);
    write_uses_elfs(out);
    sheet_offset_pos = write_boundsheet(out, sheet_name);
    write_country(out);
    plan.strings.write(out, COMPOUND_HEADER_SIZE);
    write_eof(out);
}

void write_sheet(std::string& out, const std::vector<std::string>& headers, const Styles& styles,
                 const std::vector<Row>& rows, const Plan& plan) {
    write_bof(out, SUBSTREAM_WORKSHEET);
    const std::size_t index_pos = write_index(out, plan.first_row, plan.end_row, plan.block_count);
    write_default_row_height(out);
    write_wsbool(out);
    const std::uint32_t defcolwidth_pos = stream_pos(out);
    write_defcolwidth(out);
    write_dimensions(out, plan.first_row, plan.end_row, plan.first_col, plan.end_col);

    std::vector<std::uint32_t> dbcells;
    dbcells.reserve(plan.block_count);
    std::vector<std::uint16_t> cell_offsets;
    std::size_t text_ref = 0;
    const std::size_t row_count = plan.spans.size();
    for (std::size_t block = 0; block < row_count; block += ROW_BLOCK) {
        const std::size_t block_end = std::min(block + ROW_BLOCK, row_count);
        const std::size_t first_row_pos = out.size();
        for (std::size_t row = block; row < block_end; ++row) {
            const Span& span = plan.spans[row];
            if (span.end != 0) {
                write_row(out, static_cast<std::uint16_t>(row), span.first, span.end);
            }
        }
        if (out.size() == first_row_pos) {
            continue;
        }
        // Each row's first cell, counted from the end of the first ROW record, then from
        // the previous row's first cell.
        cell_offsets.clear();
        std::size_t previous = first_row_pos + ROW_RECORD_SIZE;
        for (std::size_t row = block; row < block_end; ++row) {
            if (plan.spans[row].end == 0) {
                continue;
            }
            cell_offsets.push_back(static_cast<std::uint16_t>(out.size() - previous));
            previous = out.size();
            for_each_cell(headers, rows, styles, row, [&](const Cell& cell) {
                write_cell(out, static_cast<std::uint16_t>(row), cell, plan, text_ref);
            });
        }
        dbcells.push_back(stream_pos(out));
        write_dbcell(out, static_cast<std::uint32_t>(out.size() - first_row_pos), cell_offsets);
    }
    patch_index(out, index_pos, defcolwidth_pos, dbcells);
    write_window2(out);
    write_eof(out);
}

}  // namespace

std::string build_workbook(const std::string& sheet_name, const std::vector<std::string>& headers,
                           const std::vector<Row>& rows, const std::vector<ColumnFormat>& columns) {
    // Every limit is checked before the first byte is built.
    const std::size_t row_count = std::max<std::size_t>(rows.size(), 1);
    if (row_count > static_cast<std::size_t>(MAX_ROWS)) {
        throw std::length_error("a BIFF8 sheet holds at most 65536 rows");
    }
    const XlsText name = to_xls_text(sheet_name);
    check_sheet_name(name);
    const Styles styles = styles_of(columns);

    Plan plan;
    plan_sheet(headers, rows, styles, row_count, plan);

    // The file is built in one buffer: header room, the Workbook stream, then the
    // compound file's tables. Globals and SST are about 2 KB plus the text; ROW records,
    // cells and DBCELLs follow.
    std::string out(COMPOUND_HEADER_SIZE, '\0');
    out.reserve(8192 + 3 * plan.strings.unique_count() + 2 * plan.strings.text_bytes() +
                24 * row_count + 18 * plan.cell_count);
    std::size_t sheet_offset_pos = 0;
    write_globals(out, name, styles, plan, sheet_offset_pos);
    patch_u32(out, sheet_offset_pos, stream_pos(out));
    write_sheet(out, headers, styles, rows, plan);
    return finish_compound_file("Workbook", std::move(out));
}

}  // namespace kalvido::xls
