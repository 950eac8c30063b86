#!/usr/bin/python3
"""Draws the launcher's images: white shapes on a transparent background.

Run from the repository root: /usr/bin/python3 tools/make_images.py
Needs Pillow (Debian: python3-pil). The output is committed; the build does not run this.

Every image is drawn large and scaled down for smooth edges; every pixel that is not fully
transparent is pure white, so the shapes live in the alpha channel alone. The word mark is
set in Montserrat SemiBold (SIL OFL 1.1, in resources/fonts).
"""
import io
import os
import struct

from PIL import Image, ImageDraw, ImageFont

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
OUT = os.path.join(ROOT, "resources", "images")
FONT = os.path.join(ROOT, "resources", "fonts", "Montserrat-SemiBold.ttf")
SS = 8  # supersampling factor
WHITE = 255
CLEAR = 0


def canvas(w, h):
    """A supersampled alpha mask and its drawing context."""
    mask = Image.new("L", (w * SS, h * SS), CLEAR)
    return mask, ImageDraw.Draw(mask)


def finish(mask, w, h):
    """Scales the mask down and turns it into white-on-transparent RGBA."""
    alpha = mask.resize((w, h), Image.LANCZOS)
    img = Image.new("RGBA", (w, h), (255, 255, 255, 0))
    img.putalpha(alpha)
    # A pixel with alpha 0 carries no colour either (keeps the files small and uniform).
    px = img.load()
    for y in range(h):
        for x in range(w):
            if px[x, y][3] == 0:
                px[x, y] = (255, 255, 255, 0)
    return img


def save_png(img, name):
    # 8-bit RGBA, not interlaced.
    img.save(os.path.join(OUT, name), format="PNG", optimize=True)


def mark(d, cx, cy, r, ring):
    """The Tavrolune mark: a ring holding a crescent moon above a mountain peak."""
    d.ellipse([cx - r, cy - r, cx + r, cy + r], fill=WHITE)
    d.ellipse([cx - r + ring, cy - r + ring, cx + r - ring, cy + r - ring], fill=CLEAR)
    # Crescent: a disc with an offset disc cut out of it.
    mr = r * 0.34
    mx, my = cx - r * 0.12, cy - r * 0.22
    d.ellipse([mx - mr, my - mr, mx + mr, my + mr], fill=WHITE)
    off = mr * 0.55
    d.ellipse([mx - mr + off, my - mr - off * 0.35, mx + mr + off, my + mr - off * 0.35],
              fill=CLEAR)
    # Peak: a broad triangle resting on the ring's lower inside.
    base = cy + r * 0.52
    d.polygon([(cx - r * 0.62, base), (cx + r * 0.18, cy + r * 0.02), (cx + r * 0.62, base)],
              fill=WHITE)


def logo():
    w, h = 720, 160
    mask, d = canvas(w, h)
    s = SS
    mark(d, 80 * s, 80 * s, 66 * s, 9 * s)
    # The word mark, letter-spaced, centred on the mark's middle line.
    font = ImageFont.truetype(FONT, 92 * s)
    text = "TAVROLUNE"
    tracking = 9 * s
    widths = [font.getlength(ch) for ch in text]
    total = sum(widths) + tracking * (len(text) - 1)
    left, right = 170 * s, (w - 6) * s
    scale = min(1.0, (right - left) / total)
    if scale < 1.0:
        font = ImageFont.truetype(FONT, int(92 * s * scale))
        tracking = int(tracking * scale)
        widths = [font.getlength(ch) for ch in text]
        total = sum(widths) + tracking * (len(text) - 1)
    x = left + ((right - left) - total) / 2
    _, top, _, bottom = font.getbbox("T", anchor="ls")
    y = 80 * s - (top + bottom) / 2  # baseline that centres the capitals
    for ch, cw in zip(text, widths):
        d.text((x, y), ch, font=font, fill=WHITE, anchor="ls")
        x += cw + tracking
    return finish(mask, w, h)


def glyph_g():
    """A bold G: an open ring with a bar pointing inwards."""
    w, h = 21, 20
    mask, d = canvas(w, h)
    s = SS
    box = [1 * s, 0.5 * s, 20 * s, 19.5 * s]
    d.ellipse(box, fill=WHITE)
    d.ellipse([4.4 * s, 3.9 * s, 16.6 * s, 16.1 * s], fill=CLEAR)
    # Open the upper right of the ring.
    d.pieslice([-4 * s, -4.5 * s, 25 * s, 24.5 * s], 300, 352, fill=CLEAR)
    d.rectangle([10.5 * s, 8.4 * s, 20 * s, 11.6 * s], fill=WHITE)
    d.rectangle([16.6 * s, 8.4 * s, 20 * s, 14 * s], fill=WHITE)
    # Re-round the outside where the bar meets the ring.
    outer = Image.new("L", mask.size, CLEAR)
    ImageDraw.Draw(outer).ellipse(box, fill=WHITE)
    from PIL import ImageChops
    mask = ImageChops.multiply(mask, outer)
    return finish(mask, w, h)


def glyph_f():
    """A lower-case f: a stem with a hook to the right and a cross bar."""
    w, h = 11, 20
    mask, d = canvas(w, h)
    s = SS
    stem_l, stem_r = 2.6 * s, 6.0 * s
    d.rectangle([stem_l, 5 * s, stem_r, 20 * s], fill=WHITE)
    # Hook: a quarter ring from the stem's top to the right edge.
    hr = 5.2 * s
    cx, cy = stem_l + hr, 0.4 * s + hr
    d.pieslice([cx - hr, cy - hr, cx + hr, cy + hr], 180, 270, fill=WHITE)
    d.rectangle([cx, cy - hr, 11 * s, cy - hr + 3.3 * s], fill=WHITE)
    inner = hr - 3.4 * s
    d.pieslice([cx - inner, cy - inner, cx + inner, cy + inner], 180, 270, fill=CLEAR)
    d.rectangle([stem_l, cy, stem_r, 6 * s], fill=WHITE)
    # Cross bar.
    d.rectangle([0.2 * s, 7.4 * s, 9.6 * s, 10.6 * s], fill=WHITE)
    return finish(mask, w, h)


def glyph_chat():
    """A chat bubble shaped like a game pad, with two round eyes."""
    w, h = 22, 18
    mask, d = canvas(w, h)
    s = SS
    d.rounded_rectangle([0.5 * s, 1 * s, 21.5 * s, 14 * s], radius=5.5 * s, fill=WHITE)
    # Two grips below the body, like a game pad's handles.
    d.ellipse([0.5 * s, 7 * s, 8 * s, 16.5 * s], fill=WHITE)
    d.ellipse([14 * s, 7 * s, 21.5 * s, 16.5 * s], fill=WHITE)
    # The bubble's tail.
    d.polygon([(5 * s, 14 * s), (10 * s, 14 * s), (4 * s, 18 * s)], fill=WHITE)
    d.ellipse([5.5 * s, 5.5 * s, 9.3 * s, 9.3 * s], fill=CLEAR)
    d.ellipse([12.7 * s, 5.5 * s, 16.5 * s, 9.3 * s], fill=CLEAR)
    return finish(mask, w, h)


def icon_image(size):
    mask, d = canvas(size, size)
    c = size * SS / 2
    r = size * SS * 0.47
    ring = max(SS * 1.5, r * 0.14)
    mark(d, c, c, r, ring)
    return finish(mask, size, size)


def bmp_entry(img):
    """An icon directory image as a 32-bit BI_RGB bitmap: header, BGRA rows bottom-up, and
    the 1-bit AND mask (set where the pixel is fully transparent) for old readers."""
    w, h = img.size
    header = struct.pack("<IiiHHIIiiII", 40, w, h * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    px = img.load()
    xor = bytearray()
    for y in range(h - 1, -1, -1):
        for x in range(w):
            r, g, b, a = px[x, y]
            xor += bytes((b, g, r, a))
    row_bytes = ((w + 31) // 32) * 4
    and_mask = bytearray()
    for y in range(h - 1, -1, -1):
        row = bytearray(row_bytes)
        for x in range(w):
            if px[x, y][3] == 0:
                row[x // 8] |= 0x80 >> (x % 8)
        and_mask += row
    return header + bytes(xor) + bytes(and_mask)


def png_bytes(img):
    buf = io.BytesIO()
    img.save(buf, format="PNG", optimize=True)
    return buf.getvalue()


def write_ico(path, bmp_sizes, png_size):
    """An ICO container: 16..48 px as 32-bit bitmaps, the large size as PNG."""
    entries = [(sz, bmp_entry(icon_image(sz))) for sz in bmp_sizes]
    entries.append((png_size, png_bytes(icon_image(png_size))))
    head = struct.pack("<HHH", 0, 1, len(entries))
    offset = len(head) + 16 * len(entries)
    directory = b""
    blobs = b""
    for size, data in entries:
        dim = 0 if size >= 256 else size  # 0 stands for 256
        directory += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
        blobs += data
    with open(path, "wb") as f:
        f.write(head + directory + blobs)


def main():
    os.makedirs(OUT, exist_ok=True)
    save_png(logo(), "tavrolune_logo_white.png")
    save_png(glyph_g(), "google.png")
    save_png(glyph_f(), "facebook.png")
    save_png(glyph_chat(), "discord.png")
    write_ico(os.path.join(OUT, "tavrolune_____circle_logo_HFx_icon.ico"), [16, 24, 32, 48], 256)


if __name__ == "__main__":
    main()
