#!/usr/bin/python3
"""Draws src/interface/gui/icon.png: a flat receipt with a check mark in the theme's colours.

Run with Debian's Python and PIL: /usr/bin/python3 scripts/make_icon.py
"""
from pathlib import Path

from PIL import Image, ImageDraw

SIZE = 256
SCALE = 4  # drawn large, then reduced, for smooth edges
PRIMARY = (44, 62, 80, 255)  # #2C3E50
SECONDARY = (149, 165, 166, 255)  # #95A5A6
SUCCESS = (24, 188, 156, 255)  # #18BC9C
LIGHT = (236, 240, 241, 255)  # #ECF0F1
WHITE = (255, 255, 255, 255)


def s(value):
    return int(round(value * SCALE))


def receipt_outline(left, top, right, bottom, teeth):
    """Paper with a straight top and a zigzag tear along the bottom."""
    points = [((left + right) / 2, top), (right, top), (right, bottom)]
    step = (right - left) / teeth
    for i in range(teeth):
        x_mid = right - step * (i + 0.5)
        x_end = right - step * (i + 1)
        points.append((x_mid, bottom - 14))
        points.append((x_end, bottom))
    points.append((left, top))
    return [(s(x), s(y)) for x, y in points]


def main():
    image = Image.new("RGBA", (s(SIZE), s(SIZE)), (0, 0, 0, 0))
    draw = ImageDraw.Draw(image)

    # Soft backing tile so the icon reads on any window colour.
    draw.rounded_rectangle([s(8), s(8), s(248), s(248)], radius=s(44), fill=LIGHT)

    # The receipt.
    paper = receipt_outline(56, 30, 184, 222, 6)
    draw.polygon(paper, fill=WHITE)
    draw.line(paper + [paper[0]], fill=PRIMARY, width=s(9), joint="curve")

    # Printed lines: a title bar, item rows and the total.
    draw.rounded_rectangle([s(80), s(56), s(160), s(70)], radius=s(7), fill=PRIMARY)
    for y, right in ((92, 160), (114, 144), (136, 160)):
        draw.rounded_rectangle([s(80), s(y), s(right), s(y + 10)], radius=s(5), fill=SECONDARY)
    draw.rounded_rectangle([s(80), s(162), s(124), s(174)], radius=s(6), fill=PRIMARY)

    # The check mark in a success-coloured disc, overlapping the receipt's corner.
    cx, cy, r = 180, 176, 52
    draw.ellipse([s(cx - r - 8), s(cy - r - 8), s(cx + r + 8), s(cy + r + 8)], fill=LIGHT)
    draw.ellipse([s(cx - r), s(cy - r), s(cx + r), s(cy + r)], fill=SUCCESS)
    check = [(cx - 26, cy + 2), (cx - 8, cy + 21), (cx + 27, cy - 18)]
    draw.line([(s(x), s(y)) for x, y in check], fill=WHITE, width=s(15), joint="curve")
    for x, y in (check[0], check[2]):
        draw.ellipse([s(x - 7.5), s(y - 7.5), s(x + 7.5), s(y + 7.5)], fill=WHITE)

    out = Path(__file__).resolve().parent.parent / "src" / "interface" / "gui" / "icon.png"
    image.resize((SIZE, SIZE), Image.LANCZOS).save(out, optimize=True)
    print(out)


if __name__ == "__main__":
    main()
