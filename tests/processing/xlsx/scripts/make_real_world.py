#!/usr/bin/python3
"""Makes the real-world workbook fixtures of the engine tests (Debian's /usr/bin/python3).

    /usr/bin/python3 make_real_world.py OUTPUT_FOLDER

The excel_*.xlsx files are written part by part the way Excel writes them (its namespaces,
row spans, x14ac attributes, legacy drawings for notes, table parts); each shows one case:
  excel_note_row.xlsx     a note on an otherwise empty cell B5 (a bare row 5, the note in
                          the comments part): the next row is 6
  excel_line_ends.xlsx    shared strings and an inline string with CR LF, a lone CR and a
                          CR written as &#13;
  excel_dxf_164.xlsx      no <numFmts>, a conditional format (dxf) using number format 164
  excel_builtin_4.xlsx    a stylesheet that gives built-in number format 4 a date code
  excel_hidden_rows.xlsx  a hidden cell-less row 4, a 2-point row 5, a visible formatted row 6
  excel_table.xlsx        a table A1:C4 with an autofilter, data up to row 4
  excel_table_body.xlsx   a table A1:C10 whose body is empty from row 5
  excel_table_totals.xlsx a table A1:C5 whose row 5 is its totals row
  excel_styles_absolute.xlsx  the stylesheet's relationship names it by an absolute target,
                          "/xl/styles.xml"
  excel_styles_elsewhere.xlsx the stylesheet's relationship names "/etc/passwd", a part the
                          package does not hold (xl/styles.xml is still in it)
With soffice on the PATH, it also has LibreOffice save lo_receipts.xlsx (receipts with a
date and a money column, from CSV) and lo_note_hidden.xlsx (from a flat ODS with a note on
an empty cell and a hidden empty row).
"""
import os
import shutil
import subprocess
import sys
import tempfile
import zipfile

MAIN = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
R = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
PKG = "http://schemas.openxmlformats.org/package/2006/relationships"
DECL = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\r\n'
SHEET_OPEN = (
    f'<worksheet xmlns="{MAIN}" xmlns:r="{R}" '
    'xmlns:mc="http://schemas.openxmlformats.org/markup-compatibility/2006" '
    'mc:Ignorable="x14ac xr xr2 xr3" '
    'xmlns:x14ac="http://schemas.microsoft.com/office/spreadsheetml/2009/9/ac" '
    'xmlns:xr="http://schemas.microsoft.com/office/spreadsheetml/2014/revision" '
    'xmlns:xr2="http://schemas.microsoft.com/office/spreadsheetml/2015/revision2" '
    'xmlns:xr3="http://schemas.microsoft.com/office/spreadsheetml/2016/revision3" '
    'xr:uid="{00000000-0001-0000-0000-000000000000}">')
STYLES = (
    f'<styleSheet xmlns="{MAIN}">{{numfmts}}<fonts count="1"><font><sz val="11"/>'
    '<color theme="1"/><name val="Calibri"/><family val="2"/><scheme val="minor"/></font>'
    '</fonts><fills count="2"><fill><patternFill patternType="none"/></fill><fill>'
    '<patternFill patternType="gray125"/></fill></fills><borders count="1"><border><left/>'
    '<right/><top/><bottom/><diagonal/></border></borders><cellStyleXfs count="1"><xf '
    'numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs><cellXfs count="2"><xf '
    'numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/><xf numFmtId="14" fontId="0" '
    'fillId="0" borderId="0" xfId="0" applyNumberFormat="1"/></cellXfs><cellStyles count="1">'
    '<cellStyle name="Normal" xfId="0" builtinId="0"/></cellStyles>{dxfs}<tableStyles '
    'count="0" defaultTableStyle="TableStyleMedium2" defaultPivotStyle="PivotStyleLight16"/>'
    '</styleSheet>')


def rows_xml(rows):
    """rows: list of (number, attrs, cells) with cells as (ref, attrs, inner)."""
    out = []
    for number, attrs, cells in rows:
        start = f'<row r="{number}" spans="1:3"{attrs} x14ac:dyDescent="0.25"'
        if not cells:
            out.append(start + "/>")
            continue
        body = "".join(f'<c r="{ref}"{a}>{inner}</c>' if inner else f'<c r="{ref}"{a}/>'
                       for ref, a, inner in cells)
        out.append(start + ">" + body + "</row>")
    return "".join(out)


def data_rows(last):
    rows = [(1, "", [("A1", ' t="s"', "<v>0</v>"), ("B1", ' t="s"', "<v>1</v>"),
                     ("C1", ' t="s"', "<v>2</v>")])]
    for n in range(2, last + 1):
        rows.append((n, "", [(f"A{n}", ' s="1"', f"<v>{46030 + n}</v>"),
                             (f"B{n}", ' t="s"', "<v>3</v>"), (f"C{n}", "", f"<v>{n}.5</v>")]))
    return rows


def sheet_xml(rows, dimension, tail=""):
    return (DECL + SHEET_OPEN + f'<dimension ref="{dimension}"/><sheetViews><sheetView '
            'tabSelected="1" workbookViewId="0"/></sheetViews><sheetFormatPr '
            'defaultRowHeight="15" x14ac:dyDescent="0.25"/><sheetData>' + rows_xml(rows) +
            '</sheetData><pageMargins left="0.7" right="0.7" top="0.75" bottom="0.75" '
            'header="0.3" footer="0.3"/>' + tail + "</worksheet>")


def strings_xml(texts):
    items = "".join(f"<si><t>{t}</t></si>" for t in texts)
    return DECL + f'<sst xmlns="{MAIN}" count="{len(texts)}" uniqueCount="{len(texts)}">{items}</sst>'


def package(path, sheet, strings, styles=None, sheet_rels=None, extra=None,
            styles_target="styles.xml"):
    extra = extra or {}
    types = ['<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.'
             'relationships+xml"/><Default Extension="xml" ContentType="application/xml"/>'
             '<Default Extension="vml" ContentType="application/vnd.openxmlformats-'
             'officedocument.vmlDrawing"/>']
    overrides = {
        "/xl/workbook.xml": "spreadsheetml.sheet.main+xml",
        "/xl/worksheets/sheet1.xml": "spreadsheetml.worksheet+xml",
        "/xl/styles.xml": "spreadsheetml.styles+xml",
        "/xl/sharedStrings.xml": "spreadsheetml.sharedStrings+xml",
    }
    for name in extra:
        if "comments" in name:
            overrides["/" + name] = "spreadsheetml.comments+xml"
        elif "tables/" in name:
            overrides["/" + name] = "spreadsheetml.table+xml"
    for name, kind in overrides.items():
        types.append(f'<Override PartName="{name}" ContentType="application/vnd.openxmlformats-'
                     f'officedocument.{kind}"/>')
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml", DECL + '<Types xmlns="http://schemas.openxmlformats.'
                   'org/package/2006/content-types">' + "".join(types) + "</Types>")
        z.writestr("_rels/.rels", DECL + f'<Relationships xmlns="{PKG}"><Relationship Id="rId1" '
                   f'Type="{R}/officeDocument" Target="xl/workbook.xml"/></Relationships>')
        z.writestr("xl/workbook.xml", DECL + f'<workbook xmlns="{MAIN}" xmlns:r="{R}">'
                   '<workbookPr defaultThemeVersion="166925"/><bookViews><workbookView '
                   'xWindow="-120" yWindow="-120" windowWidth="29040" windowHeight="15840"/>'
                   '</bookViews><sheets><sheet name="Лист1" sheetId="1" r:id="rId1"/></sheets>'
                   '<calcPr calcId="191029"/></workbook>')
        z.writestr("xl/_rels/workbook.xml.rels", DECL + f'<Relationships xmlns="{PKG}">'
                   f'<Relationship Id="rId3" Type="{R}/styles" Target="{styles_target}"/>'
                   f'<Relationship Id="rId4" Type="{R}/sharedStrings" Target="sharedStrings.xml"/>'
                   f'<Relationship Id="rId1" Type="{R}/worksheet" Target="worksheets/sheet1.xml"/>'
                   "</Relationships>")
        z.writestr("xl/worksheets/sheet1.xml", sheet)
        if sheet_rels:
            z.writestr("xl/worksheets/_rels/sheet1.xml.rels", DECL +
                       f'<Relationships xmlns="{PKG}">' + sheet_rels + "</Relationships>")
        z.writestr("xl/styles.xml", DECL + (styles or STYLES.format(numfmts="", dxfs="")))
        z.writestr("xl/sharedStrings.xml", strings)
        for name, text in extra.items():
            z.writestr(name, text)


HEADERS = ["Дата", "ФД", "Сумма", "000123"]
NOTE_VML = ('<xml xmlns:v="urn:schemas-microsoft-com:vml" xmlns:o="urn:schemas-microsoft-com:'
            'office:office" xmlns:x="urn:schemas-microsoft-com:office:excel"><v:shape '
            'id="_x0000_s1025" type="#_x0000_t202" style="visibility:hidden"><x:ClientData '
            'ObjectType="Note"><x:Row>4</x:Row><x:Column>1</x:Column></x:ClientData></v:shape></xml>')


def comments(ref):
    return (DECL + f'<comments xmlns="{MAIN}"><authors><author>Бухгалтер</author></authors>'
            f'<commentList><comment ref="{ref}" authorId="0" shapeId="0"><text><r><t '
            'xml:space="preserve">Сюда чек не писать</t></r></text></comment></commentList>'
            '</comments>')


def table(ref, totals=False):
    extra = ' totalsRowCount="1"' if totals else ""
    filter_ref = ref if not totals else ref[:-1] + str(int(ref[-1]) - 1)
    return (DECL + f'<table xmlns="{MAIN}" id="1" name="Чеки" displayName="Чеки" ref="{ref}"'
            f'{extra}><autoFilter ref="{filter_ref}"/><tableColumns count="3"><tableColumn '
            'id="1" name="Дата"/><tableColumn id="2" name="ФД"/><tableColumn id="3" '
            'name="Сумма"/></tableColumns><tableStyleInfo name="TableStyleMedium2" '
            'showFirstColumn="0" showLastColumn="0" showRowStripes="1" showColumnStripes="0"/>'
            '</table>')


def table_package(path, data_last, ref, totals=False):
    rows = data_rows(data_last)
    if totals:
        rows.append((data_last + 1, "", [(f"A{data_last + 1}", ' t="s"', "<v>3</v>")]))
    rels = f'<Relationship Id="rId1" Type="{R}/table" Target="../tables/table1.xml"/>'
    package(path, sheet_xml(rows, ref, '<tableParts count="1"><tablePart r:id="rId1"/>'
                            "</tableParts>"), strings_xml(HEADERS), sheet_rels=rels,
            extra={"xl/tables/table1.xml": table(ref, totals)})


def excel_fixtures(out):
    rows = data_rows(3) + [(5, "", [])]
    rels = (f'<Relationship Id="rId2" Type="{R}/comments" Target="../comments1.xml"/>'
            f'<Relationship Id="rId1" Type="{R}/vmlDrawing" Target="../drawings/vmlDrawing1.vml"/>')
    package(os.path.join(out, "excel_note_row.xlsx"),
            sheet_xml(rows, "A1:C5", '<legacyDrawing r:id="rId1"/>'), strings_xml(HEADERS),
            sheet_rels=rels, extra={"xl/comments1.xml": comments("B5"),
                                    "xl/drawings/vmlDrawing1.vml": NOTE_VML})

    texts = ["Дата", "ФД", "Сумма", "два\r\nряда", "один\rряд", "возврат&#13;каретки"]
    rows = data_rows(1) + [(2, "", [("A2", ' t="s"', "<v>3</v>"), ("B2", ' t="s"', "<v>4</v>"),
                                    ("C2", ' t="s"', "<v>5</v>")]),
                           (3, "", [("A3", ' t="inlineStr"', "<is><t>в\r\nстроке</t></is>")])]
    package(os.path.join(out, "excel_line_ends.xlsx"), sheet_xml(rows, "A1:C3"),
            strings_xml(texts))

    dxfs = ('<dxfs count="1"><dxf><numFmt numFmtId="164" formatCode="0.000"/></dxf></dxfs>')
    package(os.path.join(out, "excel_dxf_164.xlsx"), sheet_xml(data_rows(2), "A1:C2"),
            strings_xml(HEADERS), styles=STYLES.format(numfmts="", dxfs=dxfs))

    numfmts = '<numFmts count="1"><numFmt numFmtId="4" formatCode="dd/mm/yyyy"/></numFmts>'
    package(os.path.join(out, "excel_builtin_4.xlsx"), sheet_xml(data_rows(2), "A1:C2"),
            strings_xml(HEADERS), styles=STYLES.format(numfmts=numfmts, dxfs=""))

    rows = data_rows(3) + [(4, ' hidden="1"', []), (5, ' ht="2" customHeight="1"', []),
                           (6, ' ht="20" customHeight="1"', [])]
    package(os.path.join(out, "excel_hidden_rows.xlsx"), sheet_xml(rows, "A1:C3"),
            strings_xml(HEADERS))

    table_package(os.path.join(out, "excel_table.xlsx"), 4, "A1:C4")
    table_package(os.path.join(out, "excel_table_body.xlsx"), 4, "A1:C10")
    table_package(os.path.join(out, "excel_table_totals.xlsx"), 4, "A1:C5", totals=True)

    for name, target in (("excel_styles_absolute.xlsx", "/xl/styles.xml"),
                         ("excel_styles_elsewhere.xlsx", "/etc/passwd")):
        package(os.path.join(out, name), sheet_xml(data_rows(2), "A1:C2"), strings_xml(HEADERS),
                styles_target=target)


FODS = """<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
 xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0"
 xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
 xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0"
 xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0"
 xmlns:dc="http://purl.org/dc/elements/1.1/"
 office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.spreadsheet">
<office:automatic-styles>
 <style:style style:name="ro1" style:family="table-row"><style:table-row-properties/></style:style>
</office:automatic-styles>
<office:body><office:spreadsheet><table:table table:name="Чеки">
<table:table-row><table:table-cell office:value-type="string"><text:p>Дата</text:p></table:table-cell><table:table-cell office:value-type="string"><text:p>ФД</text:p></table:table-cell><table:table-cell office:value-type="string"><text:p>Сумма</text:p></table:table-cell></table:table-row>
<table:table-row><table:table-cell office:value-type="string"><text:p>11.01.2026</text:p></table:table-cell><table:table-cell office:value-type="string"><text:p>017410</text:p></table:table-cell><table:table-cell office:value-type="float" office:value="1064.1"><text:p>1064.1</text:p></table:table-cell></table:table-row>
<table:table-row><table:table-cell/><table:table-cell><office:annotation><dc:creator>Бухгалтер</dc:creator><text:p>Сюда чек не писать</text:p></office:annotation></table:table-cell><table:table-cell/></table:table-row>
<table:table-row table:visibility="collapse"><table:table-cell table:number-columns-repeated="3"/></table:table-row>
</table:table></office:spreadsheet></office:body></office:document>
"""


def libreoffice_fixtures(out):
    soffice = shutil.which("soffice")
    if not soffice:
        print("soffice not found: LibreOffice fixtures left as they are")
        return
    with tempfile.TemporaryDirectory() as work:
        sources = {"lo_receipts.csv": "Дата,ФД,Сумма\n11.01.2026,017410,1064.1\n"
                                      "12.01.2026,017411,20.5\n",
                   "lo_note_hidden.fods": FODS}
        for name, text in sources.items():
            with open(os.path.join(work, name), "w", encoding="utf-8") as f:
                f.write(text)
            subprocess.run([soffice, "-env:UserInstallation=file://" + work + "/profile",
                            "--headless", "--infilter=CSV:44,34,76,1,1/4/2/2/3/1"
                            if name.endswith(".csv") else "--norestore", "--convert-to",
                            "xlsx:Calc MS Excel 2007 XML", "--outdir", out,
                            os.path.join(work, name)], check=True, capture_output=True)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    excel_fixtures(out)
    libreoffice_fixtures(out)


main()
