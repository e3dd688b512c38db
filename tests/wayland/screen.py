"""The X screen that weston draws on, read from the file Xvfb keeps it in (-fbdir).

Only what the Wayland check needs: rectangles of one colour or of anything but one colour,
blocks of pixels to compare, changed regions, and a PNG of a part of the screen.
"""

import struct
import zlib


class Rect:
    def __init__(self, x, y, width, height):
        self.x, self.y, self.width, self.height = x, y, width, height

    @property
    def right(self):
        return self.x + self.width

    @property
    def bottom(self):
        return self.y + self.height

    def contains(self, other):
        return (self.x <= other.x and self.y <= other.y
                and other.right <= self.right and other.bottom <= self.bottom)

    def center(self):
        return (self.x + self.width // 2, self.y + self.height // 2)

    def __eq__(self, other):
        return isinstance(other, Rect) and vars(self) == vars(other)

    def __repr__(self):
        return "%dx%d+%d+%d" % (self.width, self.height, self.x, self.y)


class Frame:
    """One picture of the screen: 32 bits a pixel, blue, green, red, unused (XWD, LSB first)."""

    def __init__(self, path, area=None, hidden=None, background=0):
        """area: the part of the screen that counts (weston's output), all of it by default;
        hidden: a rectangle read as of the colour background."""
        with open(path, "rb") as f:
            data = f.read()
        header = struct.unpack(">25I", data[:100])
        header_size, width, height = header[0], header[4], header[5]
        bits, self.stride, colours = header[11], header[12], header[19]
        if bits != 32 or header[7] != 0:
            raise ValueError("expected a 32-bit LSB-first screen, got %d bits" % bits)
        self.width, self.height = width, height
        start = header_size + colours * 12
        self.pixels = data[start:start + self.stride * height]
        self.area = area or Rect(0, 0, width, height)
        if hidden is not None:
            pixels = bytearray(self.pixels)
            plain = bytes([background & 0xFF, (background >> 8) & 0xFF, background >> 16, 0])
            for y in range(max(hidden.y, 0), min(hidden.bottom, height)):
                x0, x1 = max(hidden.x, 0), min(hidden.right, width)
                at = y * self.stride
                pixels[at + 4 * x0:at + 4 * x1] = plain * (x1 - x0)
            self.pixels = bytes(pixels)

    def pixel(self, x, y):
        at = y * self.stride + 4 * x
        b, g, r = self.pixels[at:at + 3]
        return (r << 16) | (g << 8) | b

    def row(self, y, x0=0, x1=None):
        at = y * self.stride
        return self.pixels[at + 4 * x0:at + 4 * (self.width if x1 is None else x1)]

    def block(self, rect):
        """The pixels of rect, a row at a time, without the unused byte."""
        rows = []
        for y in range(rect.y, rect.bottom):
            raw = self.row(y, rect.x, rect.right)
            rows.append(bytes(b for i, b in enumerate(raw) if i % 4 != 3))
        return rows

    def bounds(self, matches):
        """The smallest rectangle around every pixel for which matches(row, x) holds."""
        area = self.area
        x0, y0, x1, y1 = area.right, area.bottom, -1, -1
        for y in range(area.y, area.bottom):
            row = self.row(y, area.x, area.right)
            xs = matches(row)
            if xs:
                first, last = xs[0] + area.x, xs[1] + area.x
                x0, x1 = min(x0, first), max(x1, last)
                y0 = min(y0, y)
                y1 = y
        if x1 < 0:
            return None
        return Rect(x0, y0, x1 - x0 + 1, y1 - y0 + 1)

    def bounds_of_colour(self, rgb):
        """The rectangle around every pixel of the colour rgb."""
        wanted = bytes([rgb & 0xFF, (rgb >> 8) & 0xFF, (rgb >> 16) & 0xFF])

        def matches(row):
            first = _find_pixel(row, wanted, forward=True)
            if first is None:
                return None
            return first, _find_pixel(row, wanted, forward=False)
        return self.bounds(matches)

    def bounds_not_of_colour(self, rgb):
        """The rectangle around every pixel of another colour than rgb."""
        plain = bytes([rgb & 0xFF, (rgb >> 8) & 0xFF, (rgb >> 16) & 0xFF])

        def matches(row):
            if row[3::4] == row[3:4] * (len(row) // 4) and row == row[:4] * (len(row) // 4) \
                    and row[:3] == plain:
                return None
            pixels = len(row) // 4
            first = next((x for x in range(pixels) if row[4 * x:4 * x + 3] != plain), None)
            if first is None:
                return None
            last = next(x for x in range(pixels - 1, -1, -1) if row[4 * x:4 * x + 3] != plain)
            return first, last
        return self.bounds(matches)

    def png(self, rect, path, clear=None):
        """Writes rect as a PNG, with the pixels of the colour clear transparent."""
        rows = []
        for row in self.block(rect):
            rgb = _rgb(row)
            rgba = bytearray(len(rgb) // 3 * 4)
            rgba[0::4], rgba[1::4], rgba[2::4] = rgb[0::3], rgb[1::3], rgb[2::3]
            rgba[3::4] = bytes(0 if clear is not None and (r << 16 | g << 8 | b) == clear else 255
                               for r, g, b in zip(rgb[0::3], rgb[1::3], rgb[2::3]))
            rows.append(b"\0" + bytes(rgba))
        raw = b"".join(rows)

        def chunk(kind, data):
            body = kind + data
            return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))
        with open(path, "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n")
            f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", rect.width, rect.height, 8, 6, 0, 0, 0)))
            f.write(chunk(b"IDAT", zlib.compress(raw, 9)))
            f.write(chunk(b"IEND", b""))


def _find_pixel(row, wanted, forward):
    """The index of the first (or last) whole pixel in row whose colour bytes are wanted."""
    at = row.find(wanted) if forward else row.rfind(wanted)
    while at >= 0 and at % 4:
        at = row.find(wanted, at + 1) if forward else row.rfind(wanted, 0, at + len(wanted) - 1)
    return None if at < 0 else at // 4


def _rgb(bgr_row):
    out = bytearray(len(bgr_row))
    out[0::3], out[1::3], out[2::3] = bgr_row[2::3], bgr_row[1::3], bgr_row[0::3]
    return out


def changed_region(before, after, within, cell=4):
    """The largest connected region where the two frames differ, in cells of cell × cell
    pixels, inside within; small changes elsewhere (a caret, a title's colour) are left out."""
    columns = (within.width + cell - 1) // cell
    rows = (within.height + cell - 1) // cell
    changed = set()
    for y in range(within.y, within.bottom):
        a = before.row(y, within.x, within.right)
        b = after.row(y, within.x, within.right)
        if a == b:
            continue
        for c in range(columns):
            at = 4 * cell * c
            if a[at:at + 4 * cell] != b[at:at + 4 * cell]:
                changed.add((c, (y - within.y) // cell))
    best = []
    seen = set()
    for start in changed:
        if start in seen:
            continue
        seen.add(start)
        group, todo = [], [start]
        while todo:
            c, r = todo.pop()
            group.append((c, r))
            for n in ((c + 1, r), (c - 1, r), (c, r + 1), (c, r - 1)):
                if n in changed and n not in seen:
                    seen.add(n)
                    todo.append(n)
        if len(group) > len(best):
            best = group
    if not best:
        return None
    c0 = min(c for c, _ in best)
    r0 = min(r for _, r in best)
    c1 = max(c for c, _ in best)
    r1 = max(r for _, r in best)
    return Rect(within.x + c0 * cell, within.y + r0 * cell,
                min((c1 - c0 + 1) * cell, within.right - within.x - c0 * cell),
                min((r1 - r0 + 1) * cell, within.bottom - within.y - r0 * cell))
