#!/usr/bin/env python3
"""Writes the small starting inputs for one fuzz target: make_inputs.py zip|sheet|workbook DIR."""
import io
import os
import sys
import zipfile

NS = 'xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"'
REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
PKG = "http://schemas.openxmlformats.org/package/2006/relationships"

SHEETS = [
    f'<worksheet {NS}><dimension ref="A1:C2"/><sheetData><row r="1"><c r="A1" t="inlineStr">'
    '<is><t>Дата</t></is></c><c r="B1" t="s"><v>0</v></c></row><row r="2" spans="1:3">'
    '<c r="A2" s="1"><v>46033</v></c><c r="B2" t="str"><f>A1</f><v>x&#13;y\r\nz</v></c>'
    '<c r="C2" s="2"><v>1064.1</v></c></row><row r="4" hidden="1"/><row r="5" ht="2" '
    'customHeight="1"/><row r="9" ht="30"/></sheetData><tableParts count="1"/></worksheet>',
    f'<x:worksheet xmlns:x="urn:x"><x:sheetPr/><x:sheetData/></x:worksheet>',
    f'<worksheet {NS}><sheetData><row><c><v>1</v></c><c t="b"><v>1</v></c><c t="e"><v>#N/A</v>'
    '</c><c t="d"><v>2026-01-11T12:00:00</v></c><c r="XFD1"><v>2</v></c></row><row r="1048575"'
    '><c r="IV1048575"><is><r><t>a</t></r><rPh><t>b</t></rPh></is></c></row></sheetData>'
    '</worksheet>',
    f'<?xml version="1.0"?><!-- c --><worksheet {NS}><sheetData><row r="3"><c r="B3">'
    '<v><![CDATA[1\r2]]></v></c></row></sheetData><dimension ref="A1"/></worksheet>',
]

STYLES = [
    f'<styleSheet {NS}><fonts count="1"><font/></fonts><cellXfs count="1"><xf numFmtId="0"/>'
    '</cellXfs><dxfs count="1"><dxf><numFmt numFmtId="164" formatCode="0.0"/></dxf></dxfs>'
    '</styleSheet>',
    f'<styleSheet {NS}><numFmts count="2"><numFmt numFmtId="4" formatCode="dd/mm/yyyy"/>'
    '<numFmt numFmtId="170" formatCode="DD.MM.YYYY"/></numFmts><cellXfs count="2"><xf '
    'numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/><xf numFmtId="170" fontId="0" '
    'fillId="0" borderId="0" xfId="0" applyNumberFormat="1"/></cellXfs></styleSheet>',
]

WORKBOOK = (f'<workbook {NS} xmlns:r="{REL}"><workbookPr date1904="1"/><bookViews>'
            '<workbookView activeTab="7"/></bookViews><sheets><sheet name="A" sheetId="1" '
            'r:id="rId1"/></sheets></workbook>')
WORKBOOK_RELS = (f'<Relationships xmlns="{PKG}"><Relationship Id="rId1" Type="{REL}/worksheet" '
                 'Target="worksheets/sheet1.xml"/><Relationship Id="rId2" Type="{REL}/styles" '
                 'Target="styles.xml"/><Relationship Id="rId3" Type="{REL}/sharedStrings" '
                 'Target="/xl/sharedStrings.xml"/></Relationships>').replace("{REL}", REL)
ROOT_RELS = (f'<Relationships xmlns="{PKG}"><Relationship Id="rId1" '
             f'Type="{REL}/officeDocument" Target="xl/workbook.xml"/></Relationships>')
STRINGS = f'<sst {NS}><si><t>ФД\r\n</t></si><si><r><t>a</t></r><r><t>b</t></r></si><si/></sst>'
COMMENTS = f'<comments {NS}><authors><author>a</author></authors><commentList><comment ref="B7" authorId="0"><text><t>n</t></text></comment></commentList></comments>'
TABLE = (f'<table {NS} id="1" name="T" displayName="T" ref="A1:C10"><autoFilter ref="A1:C10"/>'
         '<tableColumns count="3"><tableColumn id="1" name="a"/><tableColumn id="2" name="b"/>'
         '<tableColumn id="3" name="c"/></tableColumns></table>')
SHEET_RELS = (f'<Relationships xmlns="{PKG}"><Relationship Id="rId1" Type="{REL}/comments" '
              'Target="../comments1.xml"/><Relationship Id="rId2" Type="{REL}/table" '
              'Target="../tables/table1.xml"/></Relationships>').replace("{REL}", REL)
TYPES = ('<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
         '<Default Extension="xml" ContentType="application/xml"/></Types>')


def workbook_zip(sheet, styles, method=zipfile.ZIP_DEFLATED):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", method) as z:
        z.writestr("[Content_Types].xml", TYPES)
        z.writestr("_rels/.rels", ROOT_RELS)
        z.writestr("xl/workbook.xml", WORKBOOK.replace(' date1904="1"', ""))
        z.writestr("xl/_rels/workbook.xml.rels", WORKBOOK_RELS)
        z.writestr("xl/worksheets/sheet1.xml", sheet)
        z.writestr("xl/worksheets/_rels/sheet1.xml.rels", SHEET_RELS)
        z.writestr("xl/styles.xml", styles)
        z.writestr("xl/sharedStrings.xml", STRINGS)
        z.writestr("xl/comments1.xml", COMMENTS)
        z.writestr("xl/tables/table1.xml", TABLE)
    return out.getvalue()


def starting_inputs(target):
    if target == "sheet":
        return [s.encode() for s in SHEETS]
    if target == "workbook":
        joined = []
        for styles in STYLES:
            parts = [ROOT_RELS, WORKBOOK, WORKBOOK_RELS, styles, STRINGS, COMMENTS, TABLE]
            joined.append("\x01".join(parts).encode())
        return joined
    found = []
    for sheet in SHEETS[:2]:
        for styles in STYLES:
            found.append(workbook_zip(sheet, styles))
    found.append(workbook_zip(SHEETS[0], STYLES[0], zipfile.ZIP_STORED))
    return found


def main():
    target, folder = sys.argv[1], sys.argv[2]
    os.makedirs(folder, exist_ok=True)
    for number, data in enumerate(starting_inputs(target)):
        with open(os.path.join(folder, "input-%d" % number), "wb") as f:
            f.write(data)


main()
