#!/usr/bin/python3
"""Makes scanned-sheet look-alikes for the recognition tests and the benchmark.

Each sheet is A4 at 300 dpi with receipt strips glued in a grid, each slightly
rotated, carrying a QR code in the fiscal format. Writes the files and
manifest.json: for each file the rows expected in reading order (page by page,
top row first, left to right) and the number of codes that cannot be read as a
receipt.

Usage: make_sheets.py OUT_DIR [--set tests|bench]
"""
import json
import os
import random
import sys

import qrcode
from PIL import Image, ImageDraw, ImageFont

DPI = 300
A4 = (2480, 3508)
FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf"


def receipt(rng, index):
    day, month = rng.randint(1, 28), rng.randint(1, 12)
    hh, mm, ss = rng.randint(0, 23), rng.randint(0, 59), rng.randint(0, 59)
    rub, kop = rng.randint(1, 99999), rng.randint(0, 99)
    fn = str(7380000000000000 + rng.randint(0, 99999999))
    fd = str(rng.randint(1, 999999))
    with_seconds = index % 2 == 0
    t = f"2026{month:02d}{day:02d}T{hh:02d}{mm:02d}" + (f"{ss:02d}" if with_seconds else "")
    payload = f"t={t}&s={rub}.{kop:02d}&fn={fn}&i={fd}&fp={rng.randint(10**9, 4 * 10**9)}&n=1"
    row = {"date": f"{day:02d}.{month:02d}.2026", "fd": fd, "fn": fn,
           "total_sum": f"{rub}.{kop:02d}"}
    return payload, row


def qr_image(text, box):
    qr = qrcode.QRCode(error_correction=qrcode.constants.ERROR_CORRECT_M, box_size=box, border=4)
    qr.add_data(text)
    qr.make(fit=True)
    return qr.make_image(fill_color="black", back_color="white").convert("L")


def damage(img, rng):
    # Blot out a band through the data area, well past what error correction restores,
    # but leave the three finder patterns whole so the symbol is still found.
    w, h = img.size
    d = ImageDraw.Draw(img)
    quiet = w // 8
    for _ in range(220):
        x = rng.randint(w * 3 // 8, w - quiet - 10)
        y = rng.randint(h * 3 // 8, h - quiet - 10)
        d.rectangle([x, y, x + 9, y + 9], fill=rng.choice([0, 255]))
    return img


def strip(rng, text, kind, font):
    w, h = 700, 600
    img = Image.new("L", (w, h), 250)
    d = ImageDraw.Draw(img)
    d.text((30, 20), "КАССОВЫЙ ЧЕК", fill=20, font=font)
    for line in range(4):
        d.text((30, 70 + line * 40), f"Товар {rng.randint(1, 999):3d}  {rng.randint(1, 999)}.00",
               fill=30, font=font)
    qr = qr_image(text, 7)
    if kind == "damaged":
        qr = damage(qr, rng)
    img.paste(qr, ((w - qr.size[0]) // 2, h - qr.size[1] - 10))
    return img.rotate(rng.uniform(-4, 4), resample=Image.BICUBIC, expand=True, fillcolor=255)


def sheet(rng, kinds, font, cols=3):
    """kinds: list of "receipt", "damaged", "other" laid out row by row; returns (image, rows)."""
    page = Image.new("L", A4, 255)
    rows = []
    unparsed = 0
    cell_w, cell_h = A4[0] // cols, 680
    for n, kind in enumerate(kinds):
        r, c = divmod(n, cols)
        if kind == "receipt":
            text, row = receipt(rng, n)
            rows.append(row)
        elif kind == "damaged":
            text, _ = receipt(rng, n)
            unparsed += 1
        else:
            text = f"https://example.org/promo/{rng.randint(1000, 9999)}"
            unparsed += 1
        s = strip(rng, text, kind, font)
        x = c * cell_w + (cell_w - s.size[0]) // 2 + rng.randint(-20, 20)
        # Strips in one row are not glued at exactly the same height.
        y = 40 + r * cell_h + rng.randint(-30, 30)
        page.paste(s, (max(0, x), max(0, y)))
    return page, rows, unparsed


def save(pages, path):
    ext = os.path.splitext(path)[1].lower()
    first, rest = pages[0], pages[1:]
    if ext in (".jpg", ".jpeg"):
        first.save(path, quality=85, dpi=(DPI, DPI))
    elif ext == ".png":
        first.save(path, dpi=(DPI, DPI))
    elif ext == ".bmp":
        first.save(path)
    elif ext in (".tif", ".tiff"):
        compression = "group4" if first.mode == "1" else "tiff_lzw"
        first.save(path, save_all=True, append_images=rest, compression=compression,
                   dpi=(DPI, DPI))
    elif ext == ".pdf":
        # Colour pages go in as JPEG, black-and-white ones as CCITT G4, as scanners do.
        mode = "1" if first.mode == "1" else "RGB"
        first.convert(mode).save(path, save_all=True,
                                 append_images=[p.convert(mode) for p in rest],
                                 resolution=DPI)


def main():
    out = sys.argv[1]
    which = sys.argv[3] if len(sys.argv) > 3 and sys.argv[2] == "--set" else "tests"
    os.makedirs(out, exist_ok=True)
    font = ImageFont.truetype(FONT, 28)
    rng = random.Random(20261215)
    manifest = {}

    def emit(name, page_kinds, turn=None, bilevel=False):
        pages, rows, unparsed = [], [], 0
        for kinds in page_kinds:
            img, r, u = sheet(rng, kinds, font)
            if turn is not None:
                img = img.transpose(turn)
            if bilevel:
                img = img.convert("1")
            pages.append(img)
            rows += r
            unparsed += u
        save(pages, os.path.join(out, name))
        manifest[name] = {"rows": rows, "unparsed_blocks": unparsed, "pages": len(pages)}

    full = ["receipt"] * 15
    for ext in ("jpg", "png", "bmp", "tif", "pdf"):
        emit(f"sheet15.{ext}", [full])
    if which == "tests":
        mixed = ["receipt", "damaged", "receipt", "other", "receipt"]
        emit("pages.pdf", [["receipt"] * 6, [], mixed])
        emit("pages.tif", [mixed, ["receipt"] * 4])
        # Put on the scanner sideways (turned clockwise) and upside down.
        emit("sideways.png", [["receipt"] * 6], turn=Image.ROTATE_270)
        emit("upside-down.jpg", [["receipt"] * 5], turn=Image.ROTATE_180)
        emit("bilevel.tif", [["receipt"] * 6], bilevel=True)
        emit("bilevel.pdf", [["receipt"] * 4, ["receipt"] * 2], bilevel=True)
    with open(os.path.join(out, "manifest.json"), "w", encoding="utf-8") as f:
        json.dump(manifest, f, ensure_ascii=False, indent=1)


if __name__ == "__main__":
    main()
