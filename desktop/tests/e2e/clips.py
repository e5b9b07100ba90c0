"""Media made at test time with ffmpeg (nothing binary is kept in the tree).

The film shows a running seconds counter and, across the picture, a
"time band": a blue strip in which a yellow bar grows from the left edge to
the right edge over the film's length. A screenshot thus tells where in the
film the player is (the yellow share of the band) without reading text; see
screen.py.
"""

import os
import subprocess

FILM_SECONDS = 120
FILM_SIZE = (640, 360)
# Where the band lies in the film's own picture (rows), below the counter.
BAND_TOP = 296
BAND_HEIGHT = 28
ADVERT_SECONDS = 4

FFMPEG = ["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-threads", "2"]


def make_film(path):
    """H.264 + AAC in mp4 with the index first (a player can start while the
    file downloads), at a constant 1.4 Mbit/s (x264 pads the simple picture
    with filler): some 22 MB, which the throttled peer needs over a minute
    to send, so a seek to three quarters lands well ahead of the download.
    A seek waits for the piece the engine is fetching to finish before the
    one at the new place comes (one connection per peer): some 20 s here."""
    width, height = FILM_SIZE
    seconds = FILM_SECONDS
    graph = ("[0:v]drawbox=x=0:y={top}:w={w}:h={h}:color=0x0000FF:t=fill[bg];"
             "color=c=0xFFFF00:s={w}x{h}:r=25:d={s}[bar];"
             "[bg][bar]overlay=x='-w+W*t/{s}':y={top}[v]").format(top=BAND_TOP, w=width, h=BAND_HEIGHT, s=seconds)
    subprocess.run(FFMPEG + [
        "-f", "lavfi", "-i", "testsrc=size=%dx%d:rate=25:duration=%d" % (width, height, seconds),
        "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=%d" % seconds,
        "-filter_complex", graph, "-map", "[v]", "-map", "1:a",
        "-c:v", "libx264", "-preset", "veryfast", "-b:v", "1400k", "-minrate", "1400k", "-maxrate", "1400k",
        "-bufsize", "1400k", "-x264-params", "nal-hrd=cbr", "-g", "25", "-pix_fmt", "yuv420p",
        "-c:a", "aac", "-b:a", "64k", "-movflags", "+faststart", "-shortest", path], check=True)
    return path


def make_advert(path):
    """The pre-roll's film: colour bars with a tone, a few seconds."""
    subprocess.run(FFMPEG + [
        "-f", "lavfi", "-i", "smptebars=size=640x360:rate=25:duration=%d" % ADVERT_SECONDS,
        "-f", "lavfi", "-i", "sine=frequency=880:sample_rate=44100:duration=%d" % ADVERT_SECONDS,
        "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "48k",
        "-movflags", "+faststart", "-shortest", path], check=True)
    return path


def make_banner(path):
    """The bottom banner's picture: 600 x 90, plain orange with a darker frame."""
    subprocess.run(FFMPEG + [
        "-f", "lavfi", "-i", "color=c=0xF08020:s=600x90",
        "-vf", "drawbox=x=0:y=0:w=600:h=90:color=0x803000:t=4", "-frames:v", "1", path], check=True)
    return path


def make_not_media(path, size=256 * 1024):
    """Text under a film's name: no container, no stream a player could show."""
    line = b"These are the minutes of a meeting, not a film.\n"
    with open(path, "wb") as out:
        out.write(line * (size // len(line)))
    return path


def size_of(path):
    return os.path.getsize(path)
