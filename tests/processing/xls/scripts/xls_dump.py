"""Prints as JSON what xlrd (a reader we did not write) sees in an .xls file.

Usage:
  xls_dump.py book FILE [MAX_ROWS]   sheets, formats and cells (the first MAX_ROWS rows and
                                     always the last one)
  xls_dump.py stream FILE RAW        whether the compound file's "Workbook" stream starts
                                     with the bytes of RAW, and its size
"""
import json
import sys

import xlrd
from xlrd import compdoc

TYPE_NAMES = {
    xlrd.XL_CELL_EMPTY: "empty",
    xlrd.XL_CELL_TEXT: "text",
    xlrd.XL_CELL_NUMBER: "number",
    xlrd.XL_CELL_DATE: "date",
    xlrd.XL_CELL_BOOLEAN: "boolean",
    xlrd.XL_CELL_ERROR: "error",
    xlrd.XL_CELL_BLANK: "blank",
}
SST, CONTINUE, EXTSST = 0x00FC, 0x003C, 0x00FF


def sst_layout(data):
    """The number of distinct strings in the shared string table, of the CONTINUE records
    that carry it on, and whether every EXTSST bucket points at a string's start inside an
    SST or CONTINUE record."""
    mem, base, size = compdoc.CompDoc(data, logfile=sys.stderr).locate_named_stream("Workbook")
    pos, end, unique, continues, in_sst = base, base + size, 0, 0, False
    string_starts, record_starts, extsst_ok = set(), {}, False
    while pos + 4 <= end:
        rec = int.from_bytes(mem[pos:pos + 2], "little")
        length = int.from_bytes(mem[pos + 2:pos + 4], "little")
        body = mem[pos + 4:pos + 4 + length]
        if rec in (SST, CONTINUE):
            record_starts[pos - base] = rec
        if rec == SST:
            in_sst = True
            unique = int.from_bytes(body[4:8], "little")
        elif rec == CONTINUE and in_sst:
            continues += 1
        elif rec == EXTSST:
            per_bucket = int.from_bytes(body[0:2], "little")
            buckets = [(int.from_bytes(body[k:k + 4], "little"),
                        int.from_bytes(body[k + 4:k + 6], "little"))
                       for k in range(2, len(body), 8)]
            extsst_ok = per_bucket >= 8 and len(buckets) == -(-unique // per_bucket) and all(
                ib - offset in record_starts for ib, offset in buckets)
            break
        pos += 4 + length
    return unique, continues, extsst_ok


def cell_json(book, sheet, row, col):
    cell = sheet.cell(row, col)
    out = {"type": TYPE_NAMES[cell.ctype], "value": cell.value}
    if cell.ctype == xlrd.XL_CELL_DATE:
        out["date"] = list(xlrd.xldate_as_tuple(cell.value, book.datemode)[:3])
    if cell.ctype != xlrd.XL_CELL_EMPTY:
        xf = book.xf_list[cell.xf_index]
        out["bold"] = book.font_list[xf.font_index].weight >= 700
        out["format"] = book.format_map[xf.format_key].format_str
    return out


def dump_book(path, max_rows):
    with open(path, "rb") as f:
        data = f.read()
    book = xlrd.open_workbook(file_contents=data, formatting_info=True)
    sheet = book.sheet_by_index(0)
    unique, continues, extsst_ok = sst_layout(data)
    shown = list(range(min(sheet.nrows, max_rows)))
    if sheet.nrows and sheet.nrows - 1 not in shown:
        shown.append(sheet.nrows - 1)
    return {
        "sheets": book.sheet_names(),
        "nrows": sheet.nrows,
        "ncols": sheet.ncols,
        "datemode": book.datemode,
        "unique_strings": unique,
        "sst_continues": continues,
        "extsst_ok": extsst_ok,
        "rows": {str(r): [cell_json(book, sheet, r, c) for c in range(sheet.row_len(r))]
                 for r in shown},
    }


def dump_stream(path, raw_path):
    with open(path, "rb") as f:
        data = f.read()
    with open(raw_path, "rb") as f:
        raw = f.read()
    stream = compdoc.CompDoc(data, logfile=sys.stderr).get_named_stream("Workbook")
    return {"size": len(stream), "starts_with_raw": bytes(stream[:len(raw)]) == raw}


def main():
    if sys.argv[1] == "book":
        result = dump_book(sys.argv[2], int(sys.argv[3]) if len(sys.argv) > 3 else 1 << 30)
    else:
        result = dump_stream(sys.argv[2], sys.argv[3])
    json.dump(result, sys.stdout, ensure_ascii=False)


if __name__ == "__main__":
    main()
