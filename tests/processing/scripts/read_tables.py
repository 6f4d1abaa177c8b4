#!/usr/bin/python3
"""Reads a table file with readers this project did not write and prints it as JSON.

    /usr/bin/python3 read_tables.py xlsx PATH   # openpyxl: every sheet, active sheet cells
    /usr/bin/python3 read_tables.py xls PATH [ROWS]   # xlrd: first and last ROWS rows

Each cell is [type, value, number format]; dates are ISO text of type "date".
"""
import datetime as dt
import json
import sys


def xlsx(path):
    import openpyxl
    wb = openpyxl.load_workbook(path)
    ws = wb.active
    rows = []
    for row in ws.iter_rows():
        cells = []
        for cell in row:
            value = cell.value
            kind = type(value).__name__
            if isinstance(value, dt.datetime):
                value, kind = value.isoformat(), "date"
            cells.append([kind, value, cell.number_format])
        rows.append(cells)
    return {"sheets": wb.sheetnames, "active": ws.title, "max_row": ws.max_row,
            "max_column": ws.max_column, "rows": rows,
            "formulas": {c.coordinate: c.value for row in ws.iter_rows() for c in row
                         if c.data_type == "f"}}


def xls(path, keep):
    import xlrd
    book = xlrd.open_workbook(path, formatting_info=True)
    sheet = book.sheet_by_index(0)

    def cell(r, c):
        item = sheet.cell(r, c)
        xf = book.xf_list[item.xf_index]
        fmt = book.format_map[xf.format_key].format_str
        kinds = {xlrd.XL_CELL_EMPTY: "empty", xlrd.XL_CELL_TEXT: "str",
                 xlrd.XL_CELL_NUMBER: "float", xlrd.XL_CELL_DATE: "date",
                 xlrd.XL_CELL_BOOLEAN: "bool", xlrd.XL_CELL_BLANK: "blank"}
        kind = kinds.get(item.ctype, str(item.ctype))
        value = item.value
        if kind == "date":
            value = xlrd.xldate_as_datetime(value, book.datemode).isoformat()
        return [kind, value, fmt, bool(book.font_list[xf.font_index].bold)]

    wanted = list(range(min(keep, sheet.nrows)))
    wanted += [r for r in range(max(keep, sheet.nrows - keep), sheet.nrows)]
    return {"sheets": book.sheet_names(), "nrows": sheet.nrows, "datemode": book.datemode,
            "rows": {str(r + 1): [cell(r, c) for c in range(sheet.row_len(r))] for r in wanted}}


if __name__ == "__main__":
    kind, path = sys.argv[1], sys.argv[2]
    result = xlsx(path) if kind == "xlsx" else xls(path, int(sys.argv[3]) if len(sys.argv) > 3
                                                   else 1 << 30)
    print(json.dumps(result, ensure_ascii=False))
