"""Screenshots of the Xvfb screen and what the tests read from them: where
the film's time band is and how far its bar has grown (clips.py), whether
the picture changed between two shots, and where a control of a given
colour is. Plain Python over ImageMagick's PPM output.
"""

import re
import subprocess

import clips


class Image:
    def __init__(self, width, height, data):
        self.width = width
        self.height = height
        self.data = data

    def pixel(self, x, y):
        at = (y * self.width + x) * 3
        return self.data[at], self.data[at + 1], self.data[at + 2]


def parse_ppm(raw):
    match = re.match(rb"P6\s+(\d+)\s+(\d+)\s+(\d+)\s", raw)
    if not match or match.group(3) != b"255":
        raise ValueError("not a binary PPM image of 8-bit samples")
    width, height = int(match.group(1)), int(match.group(2))
    return Image(width, height, raw[match.end():match.end() + width * height * 3])


def shoot(path=None):
    """The whole screen now; also saved as PNG at path when given."""
    raw = subprocess.run(["import", "-window", "root", "-depth", "8", "ppm:-"], check=True, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, timeout=60).stdout
    if path:
        subprocess.run(["convert", "ppm:-", path], input=raw, check=True, timeout=60)
    return parse_ppm(raw)


def save(image, path):
    header = b"P6\n%d %d\n255\n" % (image.width, image.height)
    subprocess.run(["convert", "ppm:-", path], input=header + image.data, check=True, timeout=60)


def load(path):
    raw = subprocess.run(["convert", path, "-depth", "8", "ppm:-"], check=True, stdout=subprocess.PIPE, timeout=60).stdout
    return parse_ppm(raw)


# ---------------------------------------------------------------- time band

def is_bar(r, g, b):
    return r > 170 and g > 170 and b < 110


def is_band(r, g, b):
    return r < 100 and g < 100 and b > 150


class Band:
    """The film's time band as shown on the screen: its rows and columns, and
    the share of it the bar covers (the position in the film, 0 to 1)."""

    def __init__(self, top, bottom, left, right, fraction):
        self.top, self.bottom, self.left, self.right = top, bottom, left, right
        self.fraction = fraction

    def picture(self):
        """The film's picture on the screen (left, top, right, bottom), from
        the band's place and size in the film's own picture."""
        vertical = (self.bottom - self.top + 1) / clips.BAND_HEIGHT
        top = int(round(self.top - clips.BAND_TOP * vertical))
        return self.left, top, self.right, int(round(top + clips.FILM_SIZE[1] * vertical))

    def __repr__(self):
        return "Band(rows %d-%d, columns %d-%d, at %.3f)" % (self.top, self.bottom, self.left, self.right,
                                                             self.fraction)


def bar_then_band_run(image, y, step):
    """The longest run of bar pixels followed by band pixels in row y, sampled
    every step pixels: (left, bar end, right) in pixels, or None."""
    codes = []
    for x in range(0, image.width, step):
        r, g, b = image.pixel(x, y)
        codes.append("Y" if is_bar(r, g, b) else "B" if is_band(r, g, b) else ".")
    best = None
    for match in re.finditer(r"Y*B*", "".join(codes)):
        if match.end() - match.start() > (best[2] - best[0] if best else 0):
            yellow = len(match.group(0)) - len(match.group(0).lstrip("Y"))
            best = (match.start(), match.start() + yellow, match.end())
    return tuple(v * step for v in best) if best else None


def find_band(image, min_width=300):
    """The time band, or None when no row shows it (the film is not on screen,
    or something covers its band)."""
    rows = []
    for y in range(image.height):
        run = bar_then_band_run(image, y, 4)
        if run and run[2] - run[0] >= min_width:
            rows.append((y, run))
    if not rows:
        return None
    # The band is the widest block of consecutive such rows; its middle row
    # gives the columns and the bar's end at full resolution.
    blocks, current = [], [rows[0]]
    for row in rows[1:]:
        if row[0] == current[-1][0] + 1:
            current.append(row)
        else:
            blocks.append(current)
            current = [row]
    blocks.append(current)
    block = max(blocks, key=len)
    middle = block[len(block) // 2][0]
    left, bar_end, right = bar_then_band_run(image, middle, 1)
    return Band(block[0][0], block[-1][0], left, right, (bar_end - left) / max(1, right - left))


# ---------------------------------------------------------------- changes

def changed_share(first, second, box, threshold=48):
    """The share of pixels in box (left, top, right, bottom) that differ
    between the two images by more than threshold in some colour."""
    left, top, right, bottom = box
    changed = total = 0
    for y in range(max(0, top), min(first.height, bottom), 2):
        for x in range(max(0, left), min(first.width, right), 2):
            a, b = first.pixel(x, y), second.pixel(x, y)
            total += 1
            if max(abs(a[0] - b[0]), abs(a[1] - b[1]), abs(a[2] - b[2])) > threshold:
                changed += 1
    return changed / max(1, total)


# ---------------------------------------------------------------- controls

def find_colour_blocks(image, colour, tolerance=20, box=None, step=2):
    """Bounding boxes (left, top, right, bottom) of the areas of one colour,
    top to bottom; areas closer than 6 pixels join."""
    left, top, right, bottom = box or (0, 0, image.width, image.height)
    points = []
    for y in range(top, bottom, step):
        for x in range(left, right, step):
            p = image.pixel(x, y)
            if all(abs(p[i] - colour[i]) <= tolerance for i in range(3)):
                points.append((x, y))
    blocks = []
    for x, y in points:
        for block in blocks:
            if block[0] - 6 <= x <= block[2] + 6 and block[1] - 6 <= y <= block[3] + 6:
                block[0], block[1] = min(block[0], x), min(block[1], y)
                block[2], block[3] = max(block[2], x), max(block[3], y)
                break
        else:
            blocks.append([x, y, x, y])
    return sorted((tuple(block) for block in blocks), key=lambda block: (block[1], block[0]))
