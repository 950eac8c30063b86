#!/usr/bin/env python3
"""Draws the launcher's images: white shapes on a transparent background.

Run from the repository root: python3 tools/make_images.py
Needs Pillow (Debian: python3-pil). The output is committed; the build does not run this.
"""
import os
from PIL import Image, ImageDraw

OUT = os.path.join(os.path.dirname(__file__), "..", "resources", "images")
WHITE = (255, 255, 255, 255)
SS = 8  # supersampling factor for smooth edges


def canvas(w, h):
    img = Image.new("RGBA", (w * SS, h * SS), (255, 255, 255, 0))
    return img, ImageDraw.Draw(img)


def finish(img, w, h):
    small = img.resize((w, h), Image.LANCZOS)
    # Keep every visible pixel pure white: the shape lives in the alpha channel alone.
    px = small.load()
    for y in range(h):
        for x in range(w):
            a = px[x, y][3]
            px[x, y] = (255, 255, 255, a) if a else (255, 255, 255, 0)
    return small


def logo():
    w, h = 720, 160
    img, d = canvas(w, h)
    s = SS
    # A ring with a rising arrow-like triangle: the studio's mark.
    cx, cy, r = 80 * s, 80 * s, 64 * s
    d.ellipse([cx - r, cy - r, cx + r, cy + r], outline=WHITE, width=10 * s)
    d.polygon([(cx, cy - 38 * s), (cx + 34 * s, cy + 28 * s), (cx - 34 * s, cy + 28 * s)], fill=WHITE)
    d.polygon([(cx, cy - 6 * s), (cx + 14 * s, cy + 22 * s), (cx - 14 * s, cy + 22 * s)],
              fill=(255, 255, 255, 0))
    # The word mark in geometric block letters, drawn from strokes.
    x = 180 * s
    top, bot = 40 * s, 120 * s
    t = 14 * s
    letters = "TAVROLUNE"
    for ch in letters:
        x = letter(d, ch, x, top, bot, t) + 14 * s
    return finish(img, w, h)


def letter(d, ch, x, top, bot, t):
    s = SS
    wdt = 46 * s
    mid = (top + bot) // 2
    if ch == "T":
        d.rectangle([x, top, x + wdt, top + t], fill=WHITE)
        d.rectangle([x + wdt // 2 - t // 2, top, x + wdt // 2 + t // 2, bot], fill=WHITE)
    elif ch == "A":
        d.polygon([(x, bot), (x + wdt // 2 - t // 2, top), (x + wdt // 2 + t // 2, top), (x + wdt, bot),
                   (x + wdt - t, bot), (x + wdt // 2, top + 2 * t), (x + t, bot)], fill=WHITE)
        d.rectangle([x + wdt // 4, mid + t // 2, x + wdt * 3 // 4, mid + t + t // 2], fill=WHITE)
    elif ch == "V":
        d.polygon([(x, top), (x + t, top), (x + wdt // 2, bot - 2 * t), (x + wdt - t, top), (x + wdt, top),
                   (x + wdt // 2 + t // 2, bot), (x + wdt // 2 - t // 2, bot)], fill=WHITE)
    elif ch == "R":
        d.rectangle([x, top, x + t, bot], fill=WHITE)
        d.rounded_rectangle([x, top, x + wdt, mid + t // 2], radius=18 * s, outline=WHITE, width=t)
        d.polygon([(x + wdt // 3, mid), (x + wdt // 3 + t, mid), (x + wdt, bot), (x + wdt - t, bot)], fill=WHITE)
    elif ch == "O":
        d.ellipse([x, top, x + wdt + 8 * s, bot], outline=WHITE, width=t)
        return x + wdt + 8 * s
    elif ch == "L":
        d.rectangle([x, top, x + t, bot], fill=WHITE)
        d.rectangle([x, bot - t, x + wdt - 6 * s, bot], fill=WHITE)
    elif ch == "U":
        d.rectangle([x, top, x + t, mid + 6 * s], fill=WHITE)
        d.rectangle([x + wdt - t, top, x + wdt, mid + 6 * s], fill=WHITE)
        d.arc([x, mid - 22 * s, x + wdt, bot], 0, 180, fill=WHITE, width=t)
    elif ch == "N":
        d.rectangle([x, top, x + t, bot], fill=WHITE)
        d.rectangle([x + wdt - t, top, x + wdt, bot], fill=WHITE)
        d.polygon([(x, top), (x + t + 4 * s, top), (x + wdt, bot), (x + wdt - t - 4 * s, bot)], fill=WHITE)
    elif ch == "E":
        d.rectangle([x, top, x + t, bot], fill=WHITE)
        for y in (top, mid - t // 2, bot - t):
            d.rectangle([x, y, x + wdt - 6 * s, y + t], fill=WHITE)
    return x + wdt


def glyph_g():
    # A bold "G": an open ring with a bar pointing inwards.
    w, h = 21, 20
    img, d = canvas(w, h)
    s = SS
    d.arc([1 * s, 0, 20 * s, 19.5 * s], 40, 320, fill=WHITE, width=int(3.2 * s))
    d.arc([1 * s, 0, 20 * s, 19.5 * s], 0, 40, fill=WHITE, width=int(3.2 * s))
    d.rectangle([10.5 * s, 8.3 * s, 20 * s, 11.4 * s], fill=WHITE)
    # open the upper right of the ring
    d.pieslice([1 * s, 0, 20 * s, 19.5 * s], 300, 355, fill=(255, 255, 255, 0))
    return finish(img, w, h)


def glyph_f():
    # A lower-case "f" of thick strokes.
    w, h = 11, 20
    img, d = canvas(w, h)
    s = SS
    d.rectangle([3 * s, 5 * s, 6.5 * s, 20 * s], fill=WHITE)
    d.rounded_rectangle([3 * s, 0, 11 * s, 8 * s], radius=4 * s, outline=WHITE, width=int(3.4 * s))
    d.rectangle([6.5 * s, 3.4 * s, 11 * s, 8 * s], fill=(255, 255, 255, 0))
    d.rectangle([0, 7 * s, 10 * s, 10.2 * s], fill=WHITE)
    return finish(img, w, h)


def glyph_chat():
    # A rounded controller-like speech bubble with two eyes.
    w, h = 22, 18
    img, d = canvas(w, h)
    s = SS
    d.rounded_rectangle([0, 1 * s, 22 * s, 15 * s], radius=6 * s, fill=WHITE)
    d.polygon([(5 * s, 13 * s), (9 * s, 13 * s), (4 * s, 18 * s)], fill=WHITE)
    d.ellipse([5.5 * s, 6 * s, 9 * s, 9.5 * s], fill=(255, 255, 255, 0))
    d.ellipse([13 * s, 6 * s, 16.5 * s, 9.5 * s], fill=(255, 255, 255, 0))
    return finish(img, w, h)


def circle_mark(size):
    img, d = canvas(size, size)
    s = SS * size / 64.0
    c = size * SS / 2
    r = 29 * s
    d.ellipse([c - r, c - r, c + r, c + r], outline=WHITE, width=max(SS, int(5 * s)))
    d.polygon([(c, c - 17 * s), (c + 15 * s, c + 12 * s), (c - 15 * s, c + 12 * s)], fill=WHITE)
    return finish(img, size, size)


def main():
    os.makedirs(OUT, exist_ok=True)
    logo().save(os.path.join(OUT, "tavrolune_logo_white.png"), optimize=True)
    glyph_g().save(os.path.join(OUT, "google.png"), optimize=True)
    glyph_f().save(os.path.join(OUT, "facebook.png"), optimize=True)
    glyph_chat().save(os.path.join(OUT, "discord.png"), optimize=True)
    big = circle_mark(256)
    # 16..48 px as 32-bit bitmaps, 256 px as PNG.
    big.save(os.path.join(OUT, "tavrolune_____circle_logo_HFx_icon.ico"),
             sizes=[(16, 16), (24, 24), (32, 32), (48, 48), (256, 256)],
             bitmap_format="bmp")


if __name__ == "__main__":
    main()
