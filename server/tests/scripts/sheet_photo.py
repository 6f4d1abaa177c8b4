"""A sheet of receipts as a phone photographs it: the sheet tilted, rolled or turned in
a frame of 2-12 megapixels, lying on wood, a desk or cloth among pens, papers and
cards with QR codes of their own, under uneven light (gradient, vignetting, a hand's
shadow, glare, a colour cast), slightly curled, then through the phone's camera:
defocus or motion blur, noise, sharpening and JPEG.

`photograph` gives the photo and a function taking each point of the sheet to it.
"""
import math

import qrcode
from PIL import Image, ImageChops, ImageDraw, ImageFilter


class Shot:
    """How one photo is taken; defaults are a straight, evenly lit 8-megapixel shot."""

    def __init__(self, **kw):
        self.frame = (2448, 3264)    # portrait; a landscape frame holds the sheet turned
        self.fill = 0.75             # share of the frame's area the sheet covers
        self.pitch = 0.0             # tilt about the sheet's across axis, degrees
        self.yaw = 0.0               # tilt about its up-down axis, degrees
        self.roll = 0.0              # turn in the picture, degrees (90, 180 for turned sheets)
        self.curl = 0.0              # bulge of the sheet's middle, share of its width
        self.background = "desk"     # desk, wood or cloth
        self.pens = 0
        self.papers = 0              # other sheets of paper beside this one
        self.cards = 0               # cards with QR codes that are not receipts
        self.gradient = 0.0          # light lost across the frame
        self.vignette = 0.0          # light lost in the corners
        self.shadow = 0.0            # darkness of a hand's shadow
        self.glare = 0.0             # strength of a glare spot
        self.cast = (1.0, 1.0, 1.0)  # gains of red, green and blue
        self.defocus = 0.0           # Gaussian sigma in photo pixels
        self.motion = 0              # length of the motion blur in photo pixels
        self.noise = 0.0
        self.sharpen = 0             # phone sharpening, per cent
        self.quality = 85
        self.__dict__.update(kw)

    def describe(self):
        return {k: v for k, v in sorted(self.__dict__.items())}


def solve(a, b):
    """Gaussian elimination with partial pivoting."""
    n = len(b)
    m = [row[:] + [b[i]] for i, row in enumerate(a)]
    for c in range(n):
        p = max(range(c, n), key=lambda r: abs(m[r][c]))
        m[c], m[p] = m[p], m[c]
        for r in range(n):
            if r != c:
                f = m[r][c] / m[c][c]
                m[r] = [x - f * y for x, y in zip(m[r], m[c])]
    return [m[i][n] / m[i][i] for i in range(n)]


def homography(src, dst):
    """The projective map taking the four points `src` to `dst`, as a function."""
    a, b = [], []
    for (x, y), (u, v) in zip(src, dst):
        a.append([x, y, 1, 0, 0, 0, -u * x, -u * y])
        b.append(u)
        a.append([0, 0, 0, x, y, 1, -v * x, -v * y])
        b.append(v)
    h = solve(a, b)

    def apply(x, y):
        w = h[6] * x + h[7] * y + 1
        return (h[0] * x + h[1] * y + h[2]) / w, (h[3] * x + h[4] * y + h[5]) / w
    return apply


def sheet_quad(rng, size, shot):
    """Where the sheet's corners (top-left, top-right, bottom-right, bottom-left) land in the
    frame: the sheet turned in space by pitch and yaw, seen through a phone's lens, rolled,
    and scaled to cover `fill` of the frame."""
    w, h = size
    fw, fh = shot.frame
    focal = 0.85 * max(fw, fh)
    p, q = math.radians(shot.pitch), math.radians(shot.yaw)
    corners = []
    for x, y in ((-w / 2, -h / 2), (w / 2, -h / 2), (w / 2, h / 2), (-w / 2, h / 2)):
        # About the x axis (pitch), then the y axis (yaw); the sheet 1.2 of its height away.
        y1, z1 = y * math.cos(p), y * math.sin(p)
        x2, z2 = x * math.cos(q) + z1 * math.sin(q), -x * math.sin(q) + z1 * math.cos(q)
        z = z2 + 1.2 * max(w, h)
        corners.append((focal * x2 / z, focal * y1 / z))
    r = math.radians(shot.roll)
    corners = [(x * math.cos(r) - y * math.sin(r), x * math.sin(r) + y * math.cos(r))
               for x, y in corners]
    area = 0.5 * abs(sum(corners[i][0] * corners[i - 1][1] - corners[i - 1][0] * corners[i][1]
                         for i in range(4)))
    k = math.sqrt(shot.fill * fw * fh / area)
    xs, ys = [x * k for x, _ in corners], [y * k for _, y in corners]
    # Within the frame, a little off centre where there is room.
    k2 = min(1.0, 0.98 * fw / (max(xs) - min(xs)), 0.98 * fh / (max(ys) - min(ys)))
    xs, ys = [x * k2 for x in xs], [y * k2 for y in ys]
    room_x = fw - (max(xs) - min(xs))
    room_y = fh - (max(ys) - min(ys))
    dx = -min(xs) + rng.uniform(0.2, 0.8) * room_x
    dy = -min(ys) + rng.uniform(0.2, 0.8) * room_y
    return [(x + dx, y + dy) for x, y in zip(xs, ys)]


def sheet_to_photo(rng, size, shot):
    """Where each point of the sheet lands in the photo: the perspective of the shot, after
    the sheet's curl lifts its middle (seen as a sideways bulge of the rows)."""
    w, h = size
    quad = sheet_quad(rng, size, shot)
    flat = homography([(0, 0), (w, 0), (w, h), (0, h)], quad)
    curl = shot.curl * w

    def bend(x, y):
        # The middle of the sheet rises: seen from the lens, rows bow towards the top.
        s = math.sin(math.pi * min(max(x / w, 0), 1))
        return x, y - curl * s * (1 - abs(2 * y / h - 1))
    return (lambda x, y: flat(*bend(x, y))), homography(quad, [(0, 0), (w, 0), (w, h), (0, h)]), bend


def background(rng, shot):
    fw, fh = shot.frame
    small = (max(8, fw // 16), max(8, fh // 16))
    if shot.background == "wood":
        base = [rng.randint(120, 170), rng.randint(80, 110), rng.randint(40, 70)]
        # Grain: stretched noise, streaks along one direction.
        grain = Image.effect_noise((small[0] * 4, max(4, small[1] // 6)), 60).resize(
            (fw, fh), Image.BICUBIC)
        fine = Image.effect_noise((fw // 2, fh // 8), 40).resize((fw, fh), Image.BILINEAR)
        tone = ImageChops.add(grain, fine, 2.0, -64)
    elif shot.background == "cloth":
        base = [rng.randint(40, 200) for _ in range(3)]
        # A weave: a fine check of threads, a few pixels each, and noise.
        period = rng.randint(3, 6)
        cw, ch = fw // period + 2, fh // period + 2
        check = Image.new("L", (cw, ch))
        check.putdata([150 if (x + y) % 2 else 110 for y in range(ch) for x in range(cw)])
        tone = check.resize((cw * period, ch * period), Image.NEAREST).crop((0, 0, fw, fh))
        tone = ImageChops.add(tone, Image.effect_noise((fw, fh), 25), 1.0, -128)
        tone = tone.rotate(rng.uniform(-30, 30), Image.BILINEAR, fillcolor=130)
    else:
        base = [rng.randint(60, 190)] * 3
        base[2] = min(255, base[2] + rng.randint(-20, 20))
        tone = Image.effect_noise((small[0] * 2, small[1] * 2), 20).resize((fw, fh), Image.BICUBIC)
    channels = [tone.point(lambda v, b=b: max(0, min(255, b + (v - 128)))) for b in base]
    img = Image.merge("RGB", channels)
    d = ImageDraw.Draw(img)
    for _ in range(shot.papers):
        cx, cy = rng.uniform(0, fw), rng.uniform(0, fh)
        a = math.radians(rng.uniform(0, 180))
        pw, ph = rng.uniform(0.2, 0.5) * fw, rng.uniform(0.2, 0.5) * fh
        pts = [(cx + u * math.cos(a) - v * math.sin(a), cy + u * math.sin(a) + v * math.cos(a))
               for u, v in ((-pw / 2, -ph / 2), (pw / 2, -ph / 2), (pw / 2, ph / 2),
                            (-pw / 2, ph / 2))]
        tone = rng.randint(215, 245)
        d.polygon(pts, fill=(tone, tone, tone - 5))
        for i in range(rng.randint(3, 12)):  # lines of text
            t = (i + 1) / 14
            x0, y0 = pts[0][0] + (pts[3][0] - pts[0][0]) * t, pts[0][1] + (pts[3][1] - pts[0][1]) * t
            d.line([(x0, y0), (x0 + (pts[1][0] - pts[0][0]) * 0.7,
                               y0 + (pts[1][1] - pts[0][1]) * 0.7)], fill=(60, 60, 60),
                   width=rng.randint(2, 5))
    for _ in range(shot.pens):
        x, y = rng.uniform(0, fw), rng.uniform(0, fh)
        a = math.radians(rng.uniform(0, 180))
        length = rng.uniform(0.1, 0.2) * max(fw, fh)
        colour = rng.choice([(20, 30, 120), (10, 10, 10), (160, 20, 20), (220, 220, 230)])
        d.line([(x, y), (x + length * math.cos(a), y + length * math.sin(a))], fill=colour,
               width=rng.randint(fw // 200 + 4, fw // 100 + 6))
    for _ in range(shot.cards):
        card_qr = qrcode.QRCode(box_size=1, border=2)
        card_qr.add_data(f"https://club.example.org/c/{rng.randint(10**6, 10**7)}")
        card_qr.make(fit=True)
        m = card_qr.get_matrix()
        cell = rng.randint(3, 7)
        side = len(m) * cell
        card = Image.new("L", (side + 6 * cell, int(side * 1.6)), 235)
        code = Image.new("L", (len(m), len(m)))
        code.putdata([30 if v else 235 for row in m for v in row])
        card.paste(code.resize((side, side), Image.NEAREST), (3 * cell, 3 * cell))
        card = card.rotate(rng.uniform(0, 360), Image.BICUBIC, expand=True, fillcolor=0)
        mask = card.point(lambda v: 255 if v > 0 else 0)
        img.paste(Image.merge("RGB", [card] * 3), (rng.randint(0, fw - 1), rng.randint(0, fh - 1)),
                  mask)
    return img


def light(rng, shot):
    """Gain over the frame: a gradient, vignetting and a hand's shadow (255 = full light)."""
    fw, fh = shot.frame
    sw, sh = max(8, fw // 16), max(8, fh // 16)
    gain = Image.new("L", (sw, sh), 255)
    px = gain.load()
    a = rng.uniform(0, 2 * math.pi)
    for y in range(sh):
        for x in range(sw):
            u, v = x / sw - 0.5, y / sh - 0.5
            g = 1 - shot.gradient * (0.5 + u * math.cos(a) + v * math.sin(a))
            g *= 1 - shot.vignette * min(1.0, 2 * (u * u + v * v))
            px[x, y] = int(255 * max(0.05, min(1.0, g)))
    if shot.shadow:
        hand = Image.new("L", (sw, sh), 0)
        d = ImageDraw.Draw(hand)
        cx, cy = rng.uniform(0.1, 0.9) * sw, rng.uniform(0.1, 0.9) * sh
        r = rng.uniform(0.12, 0.25) * sw
        d.ellipse([cx - r, cy - r * 1.3, cx + r, cy + r * 1.3], fill=255)
        edge = rng.choice([(cx, sh + r), (sw + r, cy), (cx, -r), (-r, cy)])
        d.line([(cx, cy), edge], fill=255, width=int(r * 1.1))
        hand = hand.filter(ImageFilter.GaussianBlur(r * 0.25))
        gain = ImageChops.subtract(gain, hand.point(lambda v: int(v * shot.shadow)))
    return gain.resize((fw, fh), Image.BICUBIC)


def glare(rng, shot):
    fw, fh = shot.frame
    sw, sh = max(8, fw // 16), max(8, fh // 16)
    spot = Image.new("L", (sw, sh), 0)
    cx, cy = rng.uniform(0.2, 0.8) * sw, rng.uniform(0.2, 0.8) * sh
    r = rng.uniform(0.05, 0.15) * sw
    ImageDraw.Draw(spot).ellipse([cx - r * 1.5, cy - r, cx + r * 1.5, cy + r],
                                 fill=int(255 * shot.glare))
    return spot.filter(ImageFilter.GaussianBlur(r * 0.5)).resize((fw, fh), Image.BICUBIC)


def photograph(rng, sheet, shot):
    """The photo of the grey sheet `sheet` (300 dpi), and where each sheet point went."""
    fw, fh = shot.frame
    forward, inverse, bend = sheet_to_photo(rng, sheet.size, shot)
    w, h = sheet.size

    def unbend(x, y):
        # Inverse of the curl by fixed-point steps: it moves points by well under a module.
        px, py = x, y
        for _ in range(4):
            bx, by = bend(px, py)
            px, py = px + x - bx, py + y - by
        return px, py

    # A mesh of cells, each mapped to the sheet through the inverse of the shot's projection.
    cell = 48
    mesh = []
    for y0 in range(0, fh, cell):
        for x0 in range(0, fw, cell):
            x1, y1 = min(fw, x0 + cell), min(fh, y0 + cell)
            quad = []
            for x, y in ((x0, y0), (x0, y1), (x1, y1), (x1, y0)):
                quad += list(unbend(*inverse(x, y)))
            mesh.append(((x0, y0, x1, y1), quad))
    # The lens and the sensor's pixels average what falls on each: the sheet is softened
    # by the scale it is shrunk by before it is sampled.
    shrink = math.sqrt(w * h / (shot.fill * fw * fh))
    soft = sheet.filter(ImageFilter.GaussianBlur(0.45 * max(1.0, shrink)))
    on_photo = soft.transform((fw, fh), Image.MESH, mesh, Image.BILINEAR)
    mask = Image.new("L", sheet.size, 255).transform((fw, fh), Image.MESH, mesh, Image.BILINEAR)
    warm = [rng.randint(-4, 2), rng.randint(-3, 1), rng.randint(-8, 0)]
    paper = Image.merge("RGB", [on_photo.point(lambda v, t=t: max(0, min(255, v + t)))
                                for t in warm])
    img = background(rng, shot)
    img.paste(paper, (0, 0), mask)
    gain = light(rng, shot)
    img = Image.merge("RGB", [ImageChops.multiply(c, gain) for c in img.split()])
    if shot.glare:
        spot = glare(rng, shot)
        img = Image.merge("RGB", [ImageChops.screen(c, spot) for c in img.split()])
    img = Image.merge("RGB", [c.point(lambda v, g=g: min(255, int(v * g)))
                              for c, g in zip(img.split(), shot.cast)])
    if shot.defocus:
        img = img.filter(ImageFilter.GaussianBlur(shot.defocus))
    if shot.motion:
        a = rng.uniform(0, math.pi)
        acc = img
        for i in range(1, shot.motion):
            moved = ImageChops.offset(img, round(i * math.cos(a)), round(i * math.sin(a)))
            acc = Image.blend(acc, moved, 1 / (i + 1))
        img = acc
    if shot.noise:
        grain = Image.effect_noise((fw, fh), shot.noise)
        img = Image.merge("RGB", [ImageChops.add(c, grain, 1.0, -128) for c in img.split()])
    if shot.sharpen:
        img = img.filter(ImageFilter.UnsharpMask(2, shot.sharpen, 2))
    return img, forward
