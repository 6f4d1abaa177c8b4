#!/usr/bin/python3
"""Makes scanned-sheet look-alikes for the recognition tests and the benchmarks.

A sheet is A4 with thermal receipts glued on it in rows, tops roughly level,
each receipt as long as its text, its QR code (fiscal format) at the bottom.
Sheets are laid out at 300 dpi and then put through an imitation of an office
scanner: grey or uneven paper, faded thermal print, a darker band, creases,
skew, a multifunction printer's halftone screen, the scan resolution, blur,
noise, colour or black-and-white, sheets turned on the glass, JPEG loss.

Writes the files and manifest.json: for each file the rows expected in reading
order (page by page, top row first, left to right), the number of receipt
codes that cannot be read, the page count, and for the corpus sets the
conditions each file was made under.

The photo set puts sheets before a phone's camera instead (sheet_photo.py): each
code's place is then given in the photo, with its pixels per module.

Usage: make_sheets.py OUT_DIR [--set tests|bench|corpus|photo] [--count N] [--draw N]
  tests   the fixed small sample the service tests check (the default)
  bench   one clean 15-receipt sheet per file format
  corpus  N files under randomly drawn scanner conditions (recall benchmark)
  photo   N phone photos of sheets under randomly drawn conditions (recall benchmark)
"""
import argparse
import json
import math
import os
import random

import qrcode
from PIL import Image, ImageChops, ImageDraw, ImageFilter, ImageFont

from sheet_photo import Shot, photograph

MASTER_DPI = 300
PRINTER_DPI = 600
A4 = (2480, 3508)
MM = MASTER_DPI / 25.4
FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf"
# A code needs this many scan pixels per module to be legible at all once blurred: a code
# of 0.8 cm (37 modules) only at 300 dpi, 1.2 cm at 200 dpi, 1.6 cm at 150 dpi. A module
# must also be wider than the blur's half-maximum width (2.35 sigma), or neighbouring
# modules melt into one grey no reader can part again.
MIN_MODULE_PX = 2.5
MIN_MODULE_BLURS = 2.5


class Conditions:
    """What one file is made under; defaults are a clean 300-dpi grey scan."""

    def __init__(self, **kw):
        self.dpi = 300
        self.contrast = (180, 220)   # paper minus ink, grey levels, drawn per receipt
        self.uneven = 0.0            # share of contrast lost across a receipt
        self.sheet_tone = 252
        self.paper_tone = (244, 252)
        self.edges = True            # receipt paper edges cast a faint shadow
        self.band = 0                # darkness of a band across the sheet
        self.crease = False
        self.skew = 0.0              # degrees, whole sheet
        self.strip_tilt = 3.0        # degrees, each receipt
        self.halftone = 0            # screen period in printer pixels, 0 for none
        self.blur = 0.0              # Gaussian sigma at the scan resolution
        self.noise = 0.0
        self.colour = False
        self.bilevel = False
        self.turn = 0                # degrees the sheet lay turned on the glass
        self.quality = 85            # JPEG quality where JPEG is used
        self.code_mm = (14, 20)
        self.refunds = 0.0           # share of refund receipts
        self.links = 0.0             # share of receipts with a shop's link code as well
        self.dot_gain = False        # thermal dots spread: print a little bolder
        self.dead_dot = False        # a dead print-head element: a blank line down a receipt
        self.__dict__.update(kw)

    def describe(self):
        return {k: v for k, v in sorted(self.__dict__.items())}


class Affine:
    """Where a point of one picture lands on another: (x, y) -> (a x + b y + c, d x + e y + f),
    in continuous coordinates (a pixel spans [x, x + 1))."""

    def __init__(self, a=1.0, b=0.0, c=0.0, d=0.0, e=1.0, f=0.0):
        self.m = (a, b, c, d, e, f)

    def __call__(self, x, y):
        a, b, c, d, e, f = self.m
        return a * x + b * y + c, d * x + e * y + f

    def then(self, other):
        """This map followed by `other`."""
        a, b, c, d, e, f = self.m
        p, q, r, s, t, u = other.m
        return Affine(p * a + q * d, p * b + q * e, p * c + q * f + r,
                      s * a + t * d, s * b + t * e, s * c + t * f + u)


def rotation(size, degrees, expand):
    """Where PIL's Image.rotate(degrees, expand=expand) takes each point, and the new size."""
    w, h = size
    rad = math.radians(degrees)
    cos, sin = math.cos(rad), math.sin(rad)
    # Counter-clockwise on the screen (y down) about the centre.
    turn = Affine(cos, sin, 0, -sin, cos, 0)
    cx, cy = w / 2, h / 2
    nw, nh = w, h
    if expand:
        corners = [turn(x - cx, y - cy) for x, y in ((0, 0), (w, 0), (w, h), (0, h))]
        xs, ys = [p[0] for p in corners], [p[1] for p in corners]
        nw = math.ceil(max(xs) + cx) - math.floor(min(xs) + cx)
        nh = math.ceil(max(ys) + cy) - math.floor(min(ys) + cy)
        if degrees % 90 == 0:
            nw, nh = (h, w) if degrees % 180 else (w, h)
    return Affine(1, 0, -cx, 0, 1, -cy).then(turn).then(Affine(1, 0, nw / 2, 0, 1, nh / 2)), (nw, nh)


def scale(sx, sy):
    return Affine(sx, 0, 0, 0, sy, 0)


def shift(dx, dy):
    return Affine(1, 0, dx, 0, 1, dy)


def payload(rng, index, refund=False):
    day, month = rng.randint(1, 28), rng.randint(1, 12)
    hh, mm, ss = rng.randint(0, 23), rng.randint(0, 59), rng.randint(0, 59)
    rub, kop = rng.randint(1, 99999), rng.randint(0, 99)
    fn = str(7380000000000000 + rng.randint(0, 99999999))
    fd = str(rng.randint(1, 999999))
    with_seconds = index % 2 == 0
    t = f"2026{month:02d}{day:02d}T{hh:02d}{mm:02d}" + (f"{ss:02d}" if with_seconds else "")
    n = 2 if refund else 1
    text = f"t={t}&s={rub}.{kop:02d}&fn={fn}&i={fd}&fp={rng.randint(10**9, 4 * 10**9)}&n={n}"
    row = {"date": f"{day:02d}.{month:02d}.2026", "fd": fd, "fn": fn,
           "total_sum": ("-" if refund else "") + f"{rub}.{kop:02d}"}
    return text, row


def qr_matrix(rng, text):
    level = rng.choice([qrcode.constants.ERROR_CORRECT_L, qrcode.constants.ERROR_CORRECT_M])
    qr = qrcode.QRCode(error_correction=level, box_size=1, border=4)
    qr.add_data(text)
    qr.make(fit=True)
    return qr.get_matrix()


def qr_mask(matrix, side_px):
    """Ink coverage of a code `side_px` wide (255 = ink), quiet zone included."""
    n = len(matrix)
    img = Image.new("L", (n, n), 0)
    img.putdata([255 if cell else 0 for row in matrix for cell in row])
    # Area sampling: module edges fall between pixels as on a real print.
    return img.resize((side_px, side_px), Image.BOX)


def damage(mask, rng):
    # Blot out the data area well past what error correction restores, finder patterns kept.
    w, h = mask.size
    d = ImageDraw.Draw(mask)
    quiet = w // 8
    cell = max(3, w // 60)
    for _ in range(220):
        x = rng.randint(w * 3 // 8, w - quiet - cell)
        y = rng.randint(h * 3 // 8, h - quiet - cell)
        d.rectangle([x, y, x + cell, y + cell], fill=rng.choice([0, 255]))
    return mask


def code_side_mm(rng, cond, modules):
    smallest = modules * max(MIN_MODULE_PX, MIN_MODULE_BLURS * cond.blur) / cond.dpi * 25.4
    low, high = cond.code_mm
    return max(smallest, rng.uniform(low, high))


def receipt(rng, cond, font, codes, width_mm, lines):
    """One receipt's ink mask, and where each of its codes lies on it: (left, top, side in
    pixels, modules a side with the quiet zone); codes: list of (text, kind), bottom last."""
    width = int(width_mm * MM)
    line_h = int(3.4 * MM)
    blocks = []
    for text, kind in codes:
        matrix = qr_matrix(rng, text)
        modules = len(matrix) - 8
        # The quiet zone is part of the printed square, the size is that of the symbol.
        side = int(code_side_mm(rng, cond, modules) * MM * len(matrix) / modules)
        mask = qr_mask(matrix, side)
        if kind == "damaged":
            mask = damage(mask, rng)
        blocks.append((mask, len(matrix)))
    height = int(3 * MM) + line_h * (lines + 2) + sum(b.size[1] + int(2 * MM) for b, _ in blocks)
    height += int(2 * MM)
    ink = Image.new("L", (width, height), 0)
    d = ImageDraw.Draw(ink)
    y = int(3 * MM)
    d.text((int(3 * MM), y), "КАССОВЫЙ ЧЕК ПРИХОД", fill=255, font=font)
    y += line_h
    for _ in range(lines):
        d.text((int(3 * MM), y), f"Товар {rng.randint(1, 999):3d} 1 x {rng.randint(1, 999)}.00",
               fill=255, font=font)
        y += line_h
    d.text((int(3 * MM), y), f"ИТОГ ={rng.randint(1, 9999)}.00", fill=255, font=font)
    y += line_h + int(2 * MM)
    spots = []
    for block, modules in blocks:
        spots.append(((width - block.size[0]) // 2, y, block.size[0], modules))
        ink.paste(block, spots[-1][:2])
        y += block.size[1] + int(2 * MM)
    return ink, spots


def faded(rng, cond, ink):
    """The receipt as printed: paper tone minus ink, the print fading across it."""
    if cond.dot_gain:
        # Each dot a little wider than its place: a third of a master pixel all round.
        ink = Image.blend(ink, ink.filter(ImageFilter.MaxFilter(3)), 0.35)
    if cond.dead_dot:
        x = rng.randint(ink.size[0] // 4, ink.size[0] * 3 // 4)
        ImageDraw.Draw(ink).line([(x, 0), (x, ink.size[1])], fill=0, width=2)
    paper = rng.randint(*cond.paper_tone)
    contrast = min(rng.randint(*cond.contrast), paper - 5)
    weak = contrast * (1 - cond.uneven)
    w, h = ink.size
    # A gradient in one direction: thermal paper fades from an edge or from the middle.
    ramp = Image.linear_gradient("L").resize((w, h))
    if rng.random() < 0.5:
        ramp = ramp.transpose(Image.ROTATE_90).resize((w, h))
    if rng.random() < 0.5:
        ramp = ramp.transpose(Image.FLIP_TOP_BOTTOM)
    level = ramp.point(lambda v: int(weak + (contrast - weak) * v / 255))
    strength = ImageChops.multiply(ink, level)
    return ImageChops.subtract(Image.new("L", (w, h), paper), strength)


def place(rng, cond, strip):
    """The receipt as glued, slightly turned; gives the picture, its paste mask and where
    each point of the receipt went."""
    angle = rng.uniform(-cond.strip_tilt, cond.strip_tilt)
    mask = Image.new("L", strip.size, 255)
    if cond.edges:
        # Paper thickness: a faint shadow along the right and bottom edges.
        w, h = strip.size
        edged = Image.new("L", (w + 3, h + 3), max(0, cond.sheet_tone - rng.randint(20, 50)))
        edged.paste(strip, (0, 0))
        strip, mask = edged, Image.new("L", edged.size, 255)
    return (strip.rotate(angle, Image.BICUBIC, expand=True),
            mask.rotate(angle, Image.BICUBIC, expand=True), rotation(strip.size, angle, True)[0])


def finder_centres(spot, to_page):
    """The centres of a code's three finder patterns (top-left, top-right, bottom-left in the
    code's own frame) on the page, and its modules a side without the quiet zone."""
    left, top, side, modules = spot
    pitch = side / modules
    near, far = 4 + 3.5, modules - 4 - 3.5
    return [to_page(left + u * pitch, top + v * pitch)
            for u, v in ((near, near), (far, near), (near, far))], modules - 8


def receipt_codes(rng, index, kind):
    """The codes a receipt carries, top first, and its expected row (None when unreadable)."""
    text, row = payload(rng, index, refund=kind == "refund")
    codes = [(text, kind)]
    if kind == "linked":
        link = f"https://shop.example.org/loyalty?card={rng.randint(10**7, 10**8)}"
        codes.insert(rng.randint(0, 1), (link, "link"))
    return codes, None if kind == "damaged" else row


def layout(rng, cond, font, kinds, cols, lines_range):
    """kinds: per receipt "receipt", "refund", "linked" (a shop's link code beside the
    receipt's) or "damaged"; rows of `cols` receipts. Gives the page, rows, unreadable count, and where
    each readable receipt code lies: (row, finder centres, modules)."""
    page = Image.new("L", A4, cond.sheet_tone)
    margin_x, margin_top = int(18 * MM), int(16 * MM)
    cell_w = (A4[0] - 2 * margin_x) // cols
    width_mm = cell_w / MM - 6
    rows, unparsed, placed = [], 0, []
    y_row = margin_top
    for first in range(0, len(kinds), cols):
        pasted, codes_here = [], []
        for c, kind in enumerate(kinds[first:first + cols]):
            if kind == "receipt" and rng.random() < cond.links:
                kind = "linked"
            codes, row = receipt_codes(rng, first + c, kind)
            ink, spots = receipt(rng, cond, font, codes, width_mm, rng.randint(*lines_range))
            strip, mask, turned = place(rng, cond, faded(rng, cond, ink))
            x = margin_x + c * cell_w + (cell_w - strip.size[0]) // 2 + rng.randint(-15, 15)
            y = y_row + rng.randint(-int(3 * MM), int(3 * MM))
            pasted.append((strip, mask, max(0, x), max(0, y)))
            if row is None:
                unparsed += 1
                continue
            rows.append(row)
            to_page = turned.then(shift(max(0, x), max(0, y)))
            fiscal = next(i for i, (_, k) in enumerate(codes) if k != "link")
            codes_here.append((row, *finder_centres(spots[fiscal], to_page)))
        bottom = max(y + s.size[1] for s, _, _, y in pasted)
        if bottom > A4[1] - int(10 * MM):
            raise OverflowError
        for strip, mask, x, y in pasted:
            page.paste(strip, (x, y), mask)
        placed += codes_here
        y_row = bottom + rng.randint(int(3 * MM), int(7 * MM))
    return page, rows, unparsed, placed


def screen_tile(period):
    """A clustered-dot halftone screen at 45 degrees, one repeat of it: the thresholds rise
    towards each dot's centre, so a dot grows from there as the grey darkens."""
    cells = []
    for y in range(period):
        for x in range(period):
            u = ((x + y) % period) / period - 0.5
            v = ((x - y) % period) / period - 0.5
            cells.append((-math.hypot(u, v), y * period + x))
    values = [0] * len(cells)
    for rank, (_, index) in enumerate(sorted(cells)):
        values[index] = int(255 * (rank + 0.5) / len(cells))
    tile = Image.new("L", (period, period))
    tile.putdata(values)
    return tile


def halftone(img, period):
    """The sheet as a multifunction printer's photo mode prints it: at 600 dpi through a
    clustered-dot screen (period 4 is about 210 lines per inch, 6 about 140), finer than a
    receipt code's smallest module as a real printer's screen is."""
    size = img.size
    img = img.resize((size[0] * PRINTER_DPI // MASTER_DPI, size[1] * PRINTER_DPI // MASTER_DPI),
                     Image.BILINEAR)
    small = screen_tile(period)
    tile = Image.new("L", (period * (256 // period), period * (256 // period)))
    for y in range(0, tile.size[1], period):
        for x in range(0, tile.size[0], period):
            tile.paste(small, (x, y))
    screen = Image.new("L", img.size)
    for y in range(0, img.size[1], tile.size[1]):
        for x in range(0, img.size[0], tile.size[0]):
            screen.paste(tile, (x, y))
    # Dots where the page is darker than the screen; the printer's dots are soft.
    dots = ImageChops.subtract(screen, img).point(lambda v: 0 if v > 0 else 255)
    return dots.filter(ImageFilter.GaussianBlur(1.2)).resize(size, Image.BOX)


def scanner(rng, page, cond):
    """Sheet-wide effects at the master resolution, then the scan itself; gives the scan and
    where each point of the sheet went on it."""
    w, h = page.size
    moved = Affine()
    if cond.band:
        # The lid's shadow or a worn lamp: a soft darker band across the sheet.
        band = Image.new("L", (w, h), 0)
        d = ImageDraw.Draw(band)
        start, size = rng.uniform(0, 0.7), rng.uniform(0.1, 0.3)
        if rng.random() < 0.5:
            d.rectangle([0, int(start * h), w, int((start + size) * h)], fill=cond.band)
        else:
            d.rectangle([int(start * w), 0, int((start + size) * w), h], fill=cond.band)
        page = ImageChops.subtract(page, band.filter(ImageFilter.GaussianBlur(60)))
    if cond.crease:
        d = ImageDraw.Draw(page)
        x0, x1 = rng.uniform(0, w), rng.uniform(0, w)
        d.line([(x0, 0), (x1, h)], fill=int(cond.sheet_tone * 0.75), width=3)
        d.line([(x0 + 3, 0), (x1 + 3, h)], fill=255, width=2)
    if cond.skew:
        page = page.rotate(cond.skew, Image.BICUBIC, expand=False, fillcolor=250)
        moved = moved.then(rotation((w, h), cond.skew, False)[0])
    if cond.halftone:
        page = halftone(page, cond.halftone)
    if cond.dpi != MASTER_DPI:
        size = (round(w * cond.dpi / MASTER_DPI), round(h * cond.dpi / MASTER_DPI))
        page = page.resize(size, Image.BILINEAR, reducing_gap=None)
        moved = moved.then(scale(size[0] / w, size[1] / h))
    if cond.blur:
        page = page.filter(ImageFilter.GaussianBlur(cond.blur))
    if cond.noise:
        noise = Image.effect_noise(page.size, cond.noise)
        page = ImageChops.add(page, noise, 1.0, -128)
    if cond.bilevel:
        # Black-and-white mode: scanners threshold against the neighbourhood.
        local = page.filter(ImageFilter.BoxBlur(12))
        page = ImageChops.subtract(local, page).point(lambda v: 0 if v > 12 else 255).convert("1")
    elif cond.colour:
        tint = [rng.randint(-3, 3), rng.randint(-3, 3), rng.randint(-10, 0)]
        page = Image.merge("RGB", [page.point(lambda v, t=t: max(0, min(255, v + t)))
                                   for t in tint])
    if cond.turn:
        moved = moved.then(rotation(page.size, -cond.turn, True)[0])
        page = page.rotate(-cond.turn, expand=True)
    return page, moved


def save(pages, path, cond):
    ext = os.path.splitext(path)[1].lower()
    first, rest = pages[0], pages[1:]
    if ext in (".jpg", ".jpeg"):
        first.save(path, quality=cond.quality, dpi=(cond.dpi, cond.dpi))
    elif ext == ".png":
        first.save(path, dpi=(cond.dpi, cond.dpi))
    elif ext == ".bmp":
        first.save(path)
    elif ext in (".tif", ".tiff"):
        compression = "group4" if first.mode == "1" else "tiff_lzw"
        first.save(path, save_all=True, append_images=rest, compression=compression,
                   dpi=(cond.dpi, cond.dpi))
    elif ext == ".pdf":
        # Colour and grey pages go in as JPEG, black-and-white ones as CCITT G4, as scanners do.
        first.save(path, save_all=True, append_images=rest, resolution=cond.dpi,
                   quality=cond.quality)


class Writer:
    def __init__(self, out, draw):
        self.out = out
        self.rng = random.Random(draw)
        self.font = ImageFont.truetype(FONT, int(2.6 * MM))
        self.manifest = {}

    def emit(self, name, page_kinds, cond=None, cols=3, lines=(1, 4)):
        cond = cond or Conditions()
        pages, rows, per_page, unparsed, codes = [], [], [], 0, []
        for kinds in page_kinds:
            img, r, u, c = layout(self.rng, cond, self.font, kinds, cols, lines)
            scan, moved = scanner(self.rng, img, cond)
            pages.append(scan)
            rows += r
            per_page.append(len(r))
            unparsed += u
            # Where each code lies, as shares of the page's width and height, so that it holds
            # at whatever resolution a reader renders the page.
            w, h = scan.size
            for row, finders, modules in c:
                on_scan = [moved(x, y) for x, y in finders]
                codes.append({"page": len(pages), "fn": row["fn"], "fd": row["fd"],
                              "modules": modules,
                              "finders": [[round(x / w, 6), round(y / h, 6)] for x, y in on_scan]})
        save(pages, os.path.join(self.out, name), cond)
        self.manifest[name] = {"rows": rows, "unparsed_blocks": unparsed, "pages": len(pages),
                               "rows_per_page": per_page, "codes": codes}
        return self.manifest[name]

    def emit_photo(self, name, kinds, cond, shot, cols=3, lines=(1, 4)):
        """One sheet, photographed; the codes' places are given in the photo."""
        img, rows, unparsed, placed = layout(self.rng, cond, self.font, kinds, cols, lines)
        photo, forward = photograph(self.rng, img, shot)
        w, h = photo.size
        codes = []
        for row, finders, modules in placed:
            on_photo = [forward(x, y) for x, y in finders]
            pitch = math.dist(on_photo[0], on_photo[1]) / (modules - 7)
            codes.append({"page": 1, "fn": row["fn"], "fd": row["fd"], "modules": modules,
                          "module_px": round(pitch, 3),
                          "finders": [[round(x / w, 6), round(y / h, 6)] for x, y in on_photo]})
        photo.save(os.path.join(self.out, name), quality=shot.quality)
        self.manifest[name] = {"rows": rows, "unparsed_blocks": unparsed, "pages": 1,
                               "rows_per_page": [len(rows)], "codes": codes,
                               "conditions": dict(cond.describe(), **shot.describe())}
        return self.manifest[name]

    def write_manifest(self):
        with open(os.path.join(self.out, "manifest.json"), "w", encoding="utf-8") as f:
            json.dump(self.manifest, f, ensure_ascii=False, indent=1)


FIFTEEN = Conditions(code_mm=(10, 15))


def tests_set(w):
    for ext in ("jpg", "png", "bmp", "tif", "pdf"):
        w.emit(f"sheet15.{ext}", [["receipt"] * 15], FIFTEEN, lines=(0, 2))
    mixed = ["receipt", "damaged", "linked", "refund", "receipt"]
    w.emit("pages.pdf", [["receipt"] * 6, [], mixed])
    w.emit("pages.tif", [mixed, ["receipt"] * 4])
    # Receipts of very different lengths: codes of one row sit at different heights.
    w.emit("long-and-short.png", [["receipt"] * 6], Conditions(code_mm=(12, 20)), lines=(1, 16))
    # Put on the scanner sideways (turned clockwise) and upside down.
    w.emit("sideways.png", [["receipt"] * 6], Conditions(turn=90), lines=(1, 12))
    w.emit("upside-down.jpg", [["receipt"] * 5], Conditions(turn=180))
    w.emit("bilevel.tif", [["receipt"] * 6], Conditions(bilevel=True))
    w.emit("bilevel.pdf", [["receipt"] * 4, ["receipt"] * 2], Conditions(bilevel=True))
    # One of each hard condition at its limit, a sheet apiece.
    hard = {
        "faded-150dpi.jpg": Conditions(dpi=150, contrast=(45, 55), uneven=0.2, quality=50,
                                       blur=0.5, noise=3),
        "grey-band-200dpi.png": Conditions(dpi=200, sheet_tone=215, paper_tone=(222, 232),
                                           contrast=(45, 70), band=45, blur=1.2),
        "small-skewed.jpg": Conditions(code_mm=(8, 10), skew=-7, quality=40, crease=True),
        "halftone-colour.pdf": Conditions(halftone=6, colour=True, contrast=(60, 120),
                                          quality=55, skew=4),
    }
    for name, cond in hard.items():
        w.emit(name, [["receipt"] * 6], cond)
    # Photographed with a phone: tilted on a desk, and turned on wood beside a pen, a paper
    # and a club card's QR code, in a hand's shadow.
    large = Conditions(code_mm=(16, 20), contrast=(90, 160))
    w.emit_photo("photo-tilted.jpg", [["receipt"] * 6], large,
                 Shot(frame=(1800, 2400), fill=0.8, pitch=10, yaw=-5, roll=4, gradient=0.3,
                      vignette=0.3, noise=3, quality=75))
    w.emit_photo("photo-turned-on-wood.jpg", [["receipt"] * 6], large,
                 Shot(frame=(2400, 1800), fill=0.75, pitch=-6, yaw=8, roll=92, background="wood",
                      pens=1, papers=1, cards=1, shadow=0.4, cast=(1.05, 1.0, 0.88), noise=4,
                      sharpen=80, quality=70))


def bench_set(w):
    for ext in ("jpg", "png", "bmp", "tif", "pdf"):
        w.emit(f"sheet15.{ext}", [["receipt"] * 15], FIFTEEN, lines=(0, 2))


def random_conditions(rng):
    dpi = rng.choice([150, 200, 300, 300])
    mode = rng.choices(["grey", "colour", "bilevel"], [4, 4, 1])[0]
    low = rng.choice([40, 50, 60, 80, 120, 180])
    return Conditions(
        dpi=dpi,
        contrast=(low, min(235, low + rng.randint(0, 80))),
        uneven=rng.choice([0, 0, 0.2, 0.4]),
        sheet_tone=rng.choice([252, 250, 240, 225, 210]),
        band=rng.choice([0, 0, 25, 50]),
        crease=rng.random() < 0.3,
        skew=rng.uniform(-7, 7) if rng.random() < 0.6 else 0.0,
        halftone=rng.choice([0, 0, 0, 4, 6]),
        blur=rng.choice([0, 0.5, 0.8, 1.0, 1.2]),
        noise=rng.choice([0, 2, 4, 6]),
        colour=mode == "colour",
        bilevel=mode == "bilevel",
        turn=rng.choices([0, 90, 180, 270], [12, 2, 2, 1])[0],
        quality=rng.randint(40, 60),
        code_mm=rng.choice([(8, 12), (10, 16), (12, 20), (16, 20)]),
        refunds=0.05,
        links=0.1,
    )


def random_shot(rng):
    frame = rng.choice([(2448, 3264), (2736, 3648), (3000, 4000)])
    roll = rng.uniform(-8, 8) + rng.choices([0, 90, 180, 270], [10, 2, 2, 1])[0]
    if rng.random() < 0.25:  # held sideways: the sheet lies across a landscape frame
        frame = frame[::-1]
        roll += rng.choice([90, -90])
    tilt = rng.uniform(0, 15)
    a = rng.uniform(0, 2 * math.pi)
    return Shot(
        frame=frame, fill=rng.uniform(0.62, 0.88),
        pitch=tilt * math.cos(a), yaw=tilt * math.sin(a), roll=roll,
        curl=rng.choice([0, 0, 0.005, 0.01, 0.015]),
        background=rng.choice(["desk", "wood", "cloth"]),
        pens=rng.randint(0, 3), papers=rng.randint(0, 2), cards=rng.randint(0, 2),
        gradient=rng.uniform(0, 0.5), vignette=rng.uniform(0, 0.4),
        shadow=rng.uniform(0.3, 0.55) if rng.random() < 0.3 else 0,
        glare=rng.uniform(0.3, 0.7) if rng.random() < 0.2 else 0,
        cast=tuple(rng.uniform(0.85, 1.1) for _ in range(3)),
        defocus=rng.choice([0, 0, 0.6, 1.0, 1.4]), motion=rng.choice([0, 0, 0, 2, 3]),
        noise=rng.choice([2, 4, 6, 8]), sharpen=rng.choice([0, 60, 120]),
        quality=rng.randint(50, 85))


def photo_set(w, count):
    rng = w.rng
    for i in range(count):
        low = rng.choice([50, 70, 100, 140, 180])
        tone = rng.choice([252, 245, 235])
        cond = Conditions(contrast=(low, min(230, low + rng.randint(0, 60))),
                          uneven=rng.choice([0, 0.2, 0.4]), sheet_tone=tone,
                          paper_tone=(tone - 12, min(255, tone + 4)), crease=rng.random() < 0.3,
                          code_mm=rng.choice([(8, 12), (10, 16), (12, 20)]),
                          dot_gain=rng.random() < 0.3, dead_dot=rng.random() < 0.2,
                          refunds=0.05, links=0.1)
        style = rng.choice(["fifteen", "mixed", "mixed", "wide"])
        if style == "fifteen":
            cond.code_mm = (cond.code_mm[0], min(cond.code_mm[1], 15))
        cols, lines, counts = STYLES[style]
        per_page = rng.choice(counts)
        shot = random_shot(rng)
        name = f"p{i:03d}-{shot.background}-{style}.jpg"
        for attempt in range(12):
            kinds = [["refund" if rng.random() < cond.refunds else "receipt"
                      for _ in range(per_page)]]
            try:
                w.emit_photo(name, kinds[0], cond, shot, cols, lines)
                break
            except OverflowError:
                if attempt % 4 == 3:
                    per_page -= cols


STYLES = {  # columns, item lines per receipt, receipts per page
    "fifteen": (3, (0, 2), [15]),
    "mixed": (3, (1, 18), [6, 9]),
    "wide": (2, (2, 22), [4, 6]),
}


def corpus_set(w, count):
    rng = w.rng
    for i in range(count):
        cond = random_conditions(rng)
        cond.paper_tone = (max(0, cond.sheet_tone - 12), min(255, cond.sheet_tone + 4))
        ext = rng.choices(["jpg", "pdf", "tif", "png", "bmp"], [5, 4, 2, 1, 1])[0]
        if cond.bilevel and ext in ("jpg", "bmp", "png"):
            ext = rng.choice(["tif", "pdf"])
        page_count = 2 if ext in ("tif", "pdf") and rng.random() < 0.3 else 1
        style = rng.choice(["fifteen", "fifteen", "mixed", "mixed", "wide"])
        if style == "fifteen":
            cond.code_mm = (cond.code_mm[0], min(cond.code_mm[1], 15))
        cols, lines, counts = STYLES[style]
        per_page = rng.choice(counts)
        name = f"c{i:03d}-{cond.dpi}-{style}.{ext}"
        # Long receipts may not fit: draw again, with fewer receipts after a few tries.
        for attempt in range(12):
            kinds = [["refund" if rng.random() < cond.refunds else "receipt"
                      for _ in range(per_page)] for _ in range(page_count)]
            try:
                entry = w.emit(name, kinds, cond, cols, lines)
                break
            except OverflowError:
                if attempt % 4 == 3:
                    per_page -= cols
        entry["conditions"] = dict(cond.describe(), format=ext, style=style)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out")
    parser.add_argument("--set", default="tests", choices=["tests", "bench", "corpus", "photo"])
    parser.add_argument("--count", type=int, default=120)
    parser.add_argument("--draw", type=int, default=20261215)
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    w = Writer(args.out, args.draw)
    if args.set == "tests":
        tests_set(w)
    elif args.set == "bench":
        bench_set(w)
    elif args.set == "photo":
        photo_set(w, args.count)
    else:
        corpus_set(w, args.count)
    w.write_manifest()


if __name__ == "__main__":
    main()
