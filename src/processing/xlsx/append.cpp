// The workbook append: pick the row, splice it in, grow a table above it, check the result.
#include "processing/xlsx/append.h"

#include <charconv>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "processing/xlsx/package.h"
#include "processing/xlsx/table.h"
#include "processing/xlsx/xml.h"

namespace kalvido::xlsx {
namespace {

[[noreturn]] void not_as_intended(const std::string& what) {
    throw std::runtime_error("книга после записи читается не так, как задумано: " + what);
}

// What a reader finds in a cell written from `cell`, as a sheet value.
bool reads_as(const xls::Value& value, const NewCell& cell, double date_offset) {
    switch (cell.kind) {
        case NewCell::Kind::Blank:
            return std::holds_alternative<xls::Empty>(value);
        case NewCell::Kind::Number: {
            double expected = cell.number;
            if (!cell.number_text.empty()) {
                const auto& t = cell.number_text;
                std::from_chars(t.data(), t.data() + t.size(), expected);
            }
            const auto* number = std::get_if<double>(&value);
            return number && (*number == expected || *number == expected + date_offset);
        }
        case NewCell::Kind::Text: {
            std::string shown;
            append_unescaped(shown, escape_cell_text(cell.text));
            const auto* text = std::get_if<std::string>(&value);
            return text && *text == decode_ooxml_escapes(shown);
        }
    }
    return false;
}

// Bytes a new row and its longer dimension usually take.
constexpr size_t ROW_ROOM = 4096;

struct Written {
    std::string sheet_part;
    uint32_t row = 0;
    uint32_t rows = 0;
    std::vector<NewCell> cells;
    std::vector<std::pair<std::string, uint32_t>> grown_tables;  // part, last row
    CellFormats formats;
};

std::vector<std::string> shared_strings_of(const Package& package, const WorkbookParts& parts) {
    if (parts.shared_strings.empty()) return {};
    return read_shared_strings(package.read(parts.shared_strings));
}

// Reads the workbook as any reader would once the new sheet text is in it, and checks
// that it holds what was written: the same active sheet and cell formats, the row count,
// the new row's values and the grown tables. Only the parts changed here are read from
// memory; Package::check_saved() then proves that the saved bytes hold exactly them.
std::vector<xls::Row> check_written(const Package& package, std::string_view sheet,
                                    const Written& written, const AppendRequest& request,
                                    SheetLayout& layout) {
    const WorkbookParts parts = locate_parts(package);
    if (parts.sheet != written.sheet_part) not_as_intended("другой активный лист");
    const CellFormats formats =
        ensure_cell_formats(package.read(parts.styles), request.date_format, request.money_format);
    if (formats.changed || formats.date != written.formats.date ||
        formats.money != written.formats.money) {
        not_as_intended("стили");
    }
    const std::vector<std::string> strings = shared_strings_of(package, parts);
    ValueContext context{&strings, &formats.date_styles, parts.date1904};
    context.value_rows = written.rows <= request.value_rows ? request.value_rows : 0;
    std::vector<xls::Row> values;
    layout = scan_sheet(sheet, context, &values);
    if (layout.last_row != written.rows) not_as_intended("число строк");
    if (context.value_rows > 0) {
        const xls::Row none;
        const xls::Row& row = written.row <= values.size() ? values[written.row - 1] : none;
        const double date_offset = parts.date1904 ? 1462 : 0;
        for (size_t i = 0; i < written.cells.size(); ++i) {
            const xls::Value empty;
            const xls::Value& value = i < row.size() ? row[i] : empty;
            if (!reads_as(value, written.cells[i], date_offset)) not_as_intended("новая строка");
        }
    }
    for (const auto& [part, last_row] : written.grown_tables) {
        const auto range = table_range(package.read(part));
        if (!range || range->last_row != last_row) not_as_intended("таблица " + part);
    }
    return values;
}

// The last package this process saved and checked, with its sheet's text and layout: an
// append given exactly these bytes again (the next receipt, as a rule) starts from them
// instead of inflating and scanning the sheet anew. Kept for sheets of up to MEMO_UP_TO.
constexpr size_t MEMO_UP_TO = 4u << 20;

struct Memo {
    std::string bytes;
    std::string text;
    SheetState sheet;
};

std::mutex memo_mutex;
std::optional<Memo> memo;

// The memo of these very bytes, taken; nothing when the last package saved was another.
std::optional<Memo> take_memo(const std::string& bytes, const std::string& sheet_part) {
    std::lock_guard<std::mutex> lock(memo_mutex);
    if (!memo || memo->bytes != bytes || memo->sheet.part != sheet_part) return std::nullopt;
    std::optional<Memo> taken = std::move(memo);
    memo.reset();
    return taken;
}

// The new sheet text deflated. After an append that started from the last one's sheet, the
// stretch both appends left as it was is deflated once, apart, and kept for the appends that
// follow: only the text around it is deflated anew. `next` gets that stretch.
bool piece_kept(const Unchanged& unchanged, const SheetState* last) {
    return last && !last->piece.empty() && unchanged.begin <= last->piece_begin &&
           last->piece_begin + last->piece_size <= unchanged.end;
}

Deflated deflated(std::string_view sheet, const Unchanged& unchanged, SheetState* last,
                  SheetState& next) {
    if (!last) return Package::deflate(sheet);
    if (piece_kept(unchanged, last)) {
        next.piece_begin = last->piece_begin - unchanged.begin + unchanged.moved_to;
        next.piece_size = last->piece_size;
        next.piece = std::move(last->piece);
    } else {
        next.piece_begin = unchanged.moved_to;
        next.piece_size = unchanged.end - unchanged.begin;
        next.piece = Package::deflate_piece(sheet.substr(next.piece_begin, next.piece_size));
    }
    return Package::deflate(sheet, next.piece_begin, next.piece_size, next.piece);
}

void grow_tables(Package& package, const WorkbookParts& parts, Written& written) {
    for (const auto& part : parts.tables) {
        auto grown = table_grown_to(package.read(part), written.row,
                                    static_cast<uint32_t>(written.cells.size()));
        if (!grown) continue;
        package.write(part, std::move(*grown));
        written.grown_tables.emplace_back(part, written.row);
    }
}

}  // namespace

SavedAppend append_unchecked(const std::string* existing, const AppendRequest& request,
                             const RowCells& row_cells, const ValuesRead& values_read) {
    Package package = existing ? Package::open(*existing) : create_workbook(request.headers);
    WorkbookParts parts = locate_parts(package);
    if (parts.styles.empty()) add_styles_part(package, parts);
    Written written;
    written.formats =
        ensure_cell_formats(package.read(parts.styles), request.date_format, request.money_format);
    written.sheet_part = parts.sheet;
    std::optional<Memo> known = existing ? take_memo(*existing, parts.sheet) : std::nullopt;
    std::string sheet;
    if (known) {
        sheet = std::move(known->text);
        // The room left by the last append is mostly still there.
        if (sheet.capacity() - sheet.size() < ROW_ROOM / 4) sheet.reserve(sheet.size() + ROW_ROOM);
    } else {
        // Room for the new row, so that it goes in where the text lies rather than into a
        // copy.
        sheet = package.read(parts.sheet, ROW_ROOM);
    }
    Unchanged unchanged;
    {
        const SheetLayout layout =
            known ? std::move(known->sheet.layout) : scan_sheet(sheet, ValueContext{}, nullptr);
        const uint32_t notes =
            parts.comments.empty() ? 0 : last_note_row(package.read(parts.comments));
        written.row = new_row_number(layout, notes);
        written.rows = std::max(layout.last_row, written.row);
        written.cells = row_cells(written.formats, parts.date1904);
        unchanged = append_row_in_place(sheet, layout, written.row, written.cells);
    }
    if (written.formats.changed) package.write(parts.styles, written.formats.xml);
    grow_tables(package, parts, written);

    Appended result;
    result.row = written.row;
    result.rows = written.rows;
    // The sheet is deflated beside the check, which reads the same text and the package;
    // the package is changed only once both are done. The text around a piece kept is
    // too little to be worth a thread of its own: it is deflated after the check.
    SheetState state;
    state.part = parts.sheet;
    SheetState* last = known ? &known->sheet : nullptr;
    std::future<Deflated> packed =
        std::async(piece_kept(unchanged, last) ? std::launch::deferred : std::launch::async,
                   [&] { return deflated(sheet, unchanged, last, state); });
    std::vector<xls::Row> values = check_written(package, sheet, written, request, state.layout);
    if (values_read) {
        values_read(std::move(values), written.rows);
    } else {
        result.values = std::move(values);
    }
    package.write(parts.sheet, std::move(sheet), packed.get());
    result.bytes = package.save();
    return SavedAppend{std::move(result), std::move(package), std::move(state)};
}

void SavedAppend::check() {
    package.check_saved(appended.bytes);
    std::string text = package.take_written(sheet.part);
    if (text.size() > MEMO_UP_TO) return;
    Memo next{appended.bytes, std::move(text), std::move(sheet)};
    std::lock_guard<std::mutex> lock(memo_mutex);
    memo = std::move(next);
}

Appended append_to_workbook(const std::string* existing, const AppendRequest& request,
                            const RowCells& row_cells) {
    SavedAppend saved = append_unchecked(existing, request, row_cells);
    saved.check();
    return std::move(saved.appended);
}

}  // namespace kalvido::xlsx
