#!/usr/bin/python3
"""Makes the workbook fixtures of the table-file tests (run with Debian's /usr/bin/python3).

    /usr/bin/python3 make_fixtures.py OUTPUT_FOLDER

user_workbook.xlsx: a first sheet "Сводка" and a second sheet "Чеки" left active, which holds
the receipts with date and money formats, a formula with a cached result, a chart, an
image, a comment, a data validation and a text box (drawn by hand: openpyxl has no text
boxes).
workbook_1904.xlsx: a workbook in the 1904 date system with two receipts.
"""
import datetime as dt
import io
import os
import re
import sys
import zipfile

import openpyxl
from openpyxl.chart import BarChart, Reference
from openpyxl.comments import Comment
from openpyxl.drawing.image import Image
from openpyxl.utils.datetime import CALENDAR_MAC_1904
from openpyxl.worksheet.datavalidation import DataValidation
from PIL import Image as PilImage

TEXT_BOX = (
    '<xdr:twoCellAnchor><xdr:from><xdr:col>8</xdr:col><xdr:colOff>0</xdr:colOff>'
    '<xdr:row>1</xdr:row><xdr:rowOff>0</xdr:rowOff></xdr:from><xdr:to><xdr:col>11</xdr:col>'
    '<xdr:colOff>0</xdr:colOff><xdr:row>4</xdr:row><xdr:rowOff>0</xdr:rowOff></xdr:to>'
    '<xdr:sp macro="" textlink=""><xdr:nvSpPr><xdr:cNvPr id="99" name="TextBox 99"/>'
    '<xdr:cNvSpPr txBox="1"/></xdr:nvSpPr><xdr:spPr><a:xfrm><a:off x="0" y="0"/>'
    '<a:ext cx="1828800" cy="571500"/></a:xfrm><a:prstGeom prst="rect"><a:avLst/></a:prstGeom>'
    '</xdr:spPr><xdr:txBody><a:bodyPr/><a:lstStyle/><a:p><a:r><a:t>Текстовое поле</a:t></a:r>'
    '</a:p></xdr:txBody></xdr:sp><xdr:clientData/></xdr:twoCellAnchor>')


def receipts(ws, rows):
    ws.append(["Дата", "ФД", "Сумма"])
    for date, fd, total in rows:
        ws.append([date, fd, total])
        ws.cell(ws.max_row, 1).number_format = "DD.MM.YYYY"
        ws.cell(ws.max_row, 3).number_format = "#,##0.00"


def rewrite(path, edits):
    """Rewrites zip entries through edits {name: function(text) -> text}."""
    with zipfile.ZipFile(path) as source:
        entries = [(info, source.read(info.filename)) for info in source.infolist()]
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as target:
        for info, data in entries:
            if info.filename in edits:
                data = edits[info.filename](data.decode("utf-8")).encode("utf-8")
            target.writestr(info, data)


def user_workbook(folder):
    wb = openpyxl.Workbook()
    summary = wb.active
    summary.title = "Сводка"
    summary["A1"] = "Итого"
    summary["B1"] = "=SUM('Чеки'!C2:C4)"
    ws = wb.create_sheet("Чеки")
    receipts(ws, [(dt.date(2025, 12, 1), "0001234", 150.5),
                  (dt.date(2025, 12, 2), 4321, 99.99),
                  (dt.date(2025, 12, 3), "555", 1000)])
    ws["D2"] = "=C2*2"
    chart = BarChart()
    chart.title = "Суммы чеков"
    chart.add_data(Reference(ws, min_col=3, min_row=1, max_row=4), titles_from_data=True)
    ws.add_chart(chart, "F2")
    png = io.BytesIO()
    PilImage.new("RGB", (8, 8), (255, 136, 0)).save(png, format="PNG")
    png.seek(0)
    ws.add_image(Image(png), "F20")
    ws["B1"].comment = Comment("Фискальный документ", "Бухгалтер")
    validation = DataValidation(type="decimal", operator="greaterThanOrEqual", formula1="0")
    validation.add("C2:C1000")
    ws.add_data_validation(validation)
    wb.active = 1
    path = os.path.join(folder, "user_workbook.xlsx")
    wb.save(path)
    with zipfile.ZipFile(path) as z:
        drawing = [n for n in z.namelist() if re.match(r"xl/drawings/drawing\d+\.xml$", n)][0]
        sheet = [n for n in z.namelist() if n.endswith("sheet2.xml")][0]
    rewrite(path, {
        drawing: lambda text: text.replace("</xdr:wsDr>", TEXT_BOX + "</xdr:wsDr>"),
        # Give the formula the cached result that a spreadsheet program would store.
        sheet: lambda text: text.replace("<f>C2*2</f><v></v>", "<f>C2*2</f><v>301</v>")
                                .replace("<f>C2*2</f><v/>", "<f>C2*2</f><v>301</v>")
                                .replace("<f>C2*2</f></c>", "<f>C2*2</f><v>301</v></c>"),
    })


def workbook_1904(folder):
    wb = openpyxl.Workbook()
    wb.epoch = CALENDAR_MAC_1904
    receipts(wb.active, [(dt.date(2025, 12, 31), "100", 10.0),
                         (dt.date(2026, 1, 1), "101", 20.0)])
    wb.save(os.path.join(folder, "workbook_1904.xlsx"))


if __name__ == "__main__":
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    user_workbook(out)
    workbook_1904(out)
