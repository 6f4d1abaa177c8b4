#!/usr/bin/python3
"""Makes a burst of scanned sheets for the end-to-end benchmark: SHEETS A4 JPEGs at 300 dpi,
each with 4 to 7 receipt strips (about 130 receipts for 24 sheets), every receipt distinct.

Usage: make_burst.py OUT_DIR [SHEETS]
"""
import os
import random
import sys

import qrcode
from PIL import Image, ImageDraw, ImageFont

A4 = (2480, 3508)
FONT = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf"


def strip(rng, fd, font):
    day, month = rng.randint(1, 28), rng.randint(1, 12)
    rub, kop = rng.randint(1, 9999), rng.randint(0, 99)
    fn = 7380000000000000 + rng.randint(0, 99999999)
    text = (f"t=2026{month:02d}{day:02d}T{rng.randint(0, 23):02d}{rng.randint(0, 59):02d}"
            f"&s={rub}.{kop:02d}&fn={fn}&i={fd}&fp={rng.randint(10**9, 4 * 10**9)}&n=1")
    qr = qrcode.QRCode(error_correction=qrcode.constants.ERROR_CORRECT_M, box_size=7, border=4)
    qr.add_data(text)
    qr.make(fit=True)
    code = qr.make_image(fill_color="black", back_color="white").convert("L")
    img = Image.new("L", (700, 640 + rng.randint(0, 200)), 248)
    d = ImageDraw.Draw(img)
    d.text((30, 20), "КАССОВЫЙ ЧЕК", fill=20, font=font)
    for line in range(4):
        d.text((30, 70 + line * 40), f"Товар {rng.randint(1, 999):3d}", fill=30, font=font)
    img.paste(code, ((img.size[0] - code.size[0]) // 2, img.size[1] - code.size[1] - 10))
    return img.rotate(rng.uniform(-3, 3), resample=Image.BICUBIC, expand=True, fillcolor=255)


def main():
    out = sys.argv[1]
    sheets = int(sys.argv[2]) if len(sys.argv) > 2 else 24
    os.makedirs(out, exist_ok=True)
    rng = random.Random(24)
    font = ImageFont.truetype(FONT, 28)
    fd = 100000
    total = 0
    for n in range(sheets):
        page = Image.new("L", A4, 255)
        count = 4 + n % 4
        for k in range(count):
            r, c = divmod(k, 3)
            fd += 1
            s = strip(rng, fd, font)
            page.paste(s, (c * 826 + 40 + rng.randint(-20, 20), 60 + r * 1100 + rng.randint(-30, 30)))
        page.save(os.path.join(out, f"burst-{n + 1:02d}.jpg"), quality=80, dpi=(300, 300))
        total += count
    print(total)


if __name__ == "__main__":
    main()
