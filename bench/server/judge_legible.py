#!/usr/bin/python3
"""Which receipt codes of a generated corpus can be read at all, judged by readers of other
makers rather than by kalvido-server's own: zbar, ZXing (every binariser, with and without
its harder tries) and OpenCV's WeChat detector (Debian's OpenCV is built without the
decoder its plain QR detector needs), each given a crop around the place make_sheets.py noted for the code:
as it is, enlarged twice, and warped upright through the code's finder centres.

Writes DIR/legible.json: for each file, for each receipt "fn:fd", whether any reader read
it and its pixels per module. bench_server_recognition reads that file.

Usage: judge_legible.py DIR
Needs: python3-pil, python3-zbar, python3-zxing-cpp, python3-opencv (Debian 12).
"""
import json
import math
import os
import subprocess
import sys
import tempfile

import cv2
import numpy
import zbar
import zxingcpp
from PIL import Image, ImageSequence


def pages_of(path, dpi):
    """The file's pages in grey."""
    if path.lower().endswith(".pdf"):
        with tempfile.TemporaryDirectory() as tmp:
            subprocess.run(["pdftoppm", "-r", str(dpi), "-gray", "-png", path,
                            os.path.join(tmp, "p")], check=True)
            names = sorted(os.listdir(tmp))
            return [Image.open(os.path.join(tmp, n)).convert("L") for n in names]
    with Image.open(path) as img:
        return [p.convert("L") for p in ImageSequence.Iterator(img)]


def read_zbar(img):
    scanner = zbar.ImageScanner()
    scanner.parse_config("enable")
    image = zbar.Image(img.size[0], img.size[1], "Y800", img.tobytes())
    scanner.scan(image)
    return [s.data for s in image]


def read_zxing(img):
    found = []
    for binarizer in (zxingcpp.Binarizer.LocalAverage, zxingcpp.Binarizer.GlobalHistogram,
                      zxingcpp.Binarizer.FixedThreshold, zxingcpp.Binarizer.BoolCast):
        for harder in (True, False):
            try:
                results = zxingcpp.read_barcodes(img, formats=zxingcpp.BarcodeFormat.QRCode,
                                                 try_rotate=harder, try_downscale=harder,
                                                 binarizer=binarizer)
            except TypeError:
                results = zxingcpp.read_barcodes(img)
            found += [r.text for r in results if r.valid]
    return found


WECHAT = None


def read_opencv(img):
    global WECHAT
    pixels = numpy.asarray(img)
    found = []
    if WECHAT is None:
        try:
            WECHAT = cv2.wechat_qrcode_WeChatQRCode()
        except (AttributeError, cv2.error):
            WECHAT = False
    if WECHAT:
        texts, _ = WECHAT.detectAndDecode(pixels)
        found += list(texts)
    return found


READERS = (read_zbar, read_zxing, read_opencv)


def crops(page, finders, modules):
    """The code's surroundings: as they are, twice the size, and warped upright (8 pixels a
    module, a four-module quiet zone) through the finder centres."""
    (tlx, tly), (trx, try_), (blx, bly) = finders
    n = modules
    ex = ((trx - tlx) / (n - 7), (try_ - tly) / (n - 7))
    ey = ((blx - tlx) / (n - 7), (bly - tly) / (n - 7))

    def at(u, v):
        return (tlx + (u - 3.5) * ex[0] + (v - 3.5) * ey[0],
                tly + (u - 3.5) * ex[1] + (v - 3.5) * ey[1])
    corners = [at(u, v) for u in (-6, n + 6) for v in (-6, n + 6)]
    xs, ys = [p[0] for p in corners], [p[1] for p in corners]
    box = (max(0, int(min(xs))), max(0, int(min(ys))),
           min(page.size[0], int(max(xs)) + 1), min(page.size[1], int(max(ys)) + 1))
    plain = page.crop(box)
    yield plain
    yield plain.resize((plain.size[0] * 2, plain.size[1] * 2), Image.BICUBIC)
    side = (n + 8) * 8
    # Image.transform's AFFINE maps each output pixel back to the page.
    u0 = at(-4, -4)
    scale = 1 / 8
    data = (ex[0] * scale, ey[0] * scale, u0[0], ex[1] * scale, ey[1] * scale, u0[1])
    yield page.transform((side, side), Image.AFFINE, data, Image.BICUBIC)


def legible(page, code):
    w, h = page.size
    finders = [(x * w, y * h) for x, y in code["finders"]]
    want_fn, want_fd = f"fn={code['fn']}&", f"i={code['fd']}&"
    for crop in crops(page, finders, code["modules"]):
        for reader in READERS:
            for text in reader(crop):
                if want_fn in text and want_fd in text:
                    return True
    return False


def main():
    folder = sys.argv[1]
    with open(os.path.join(folder, "manifest.json"), encoding="utf-8") as f:
        manifest = json.load(f)
    out, read, total = {}, 0, 0
    for name, entry in sorted(manifest.items()):
        dpi = entry.get("conditions", {}).get("dpi", 300)
        pages = pages_of(os.path.join(folder, name), dpi)
        verdicts = out.setdefault(name, {})
        for code in entry.get("codes", []):
            page = pages[code["page"] - 1]
            w, h = page.size
            (ax, ay), (bx, by) = code["finders"][0], code["finders"][1]
            module = math.hypot((bx - ax) * w, (by - ay) * h) / (code["modules"] - 7)
            ok = legible(page, code)
            verdicts[f"{code['fn']}:{code['fd']}"] = {"legible": ok,
                                                       "module_px": round(module, 3)}
            read += ok
            total += 1
        print(f"{name}: {sum(v['legible'] for v in verdicts.values())}/{len(verdicts)}",
              flush=True)
    with open(os.path.join(folder, "legible.json"), "w", encoding="utf-8") as f:
        json.dump(out, f, indent=1)
    print(f"legible to other readers: {read}/{total}")


if __name__ == "__main__":
    main()
