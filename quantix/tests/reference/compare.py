"""Compares libquantix with the Python model in reference.py, byte for byte.

Every input picture is reduced by both, through the file entry (QuantixEx) and, for some, the
memory entry (QuantixMEx), for every palette style, quality and several colour counts; the result
codes, the target files or blocks and the sequences of progress calls must be identical. Some runs
stop the reduction from the progress callback at a chosen call.

    compare.py --quantix libquantix.so --platform libvistelle-platform.so --fixtures DIR [-k TEXT]
"""

import argparse
import ctypes
import functools
import os
import random
import struct
import sys
import tempfile

sys.dont_write_bytecode = True  # keep the source folder clean when run from it
import reference as ref  # noqa: E402

PROGRESS = ctypes.CFUNCTYPE(ctypes.c_int32, ctypes.c_int32, ctypes.c_int32, ctypes.c_int32)


READ_HEADER = ctypes.CFUNCTYPE(ctypes.c_int32, ctypes.c_void_p, ctypes.c_void_p)
READ_LINE = ctypes.CFUNCTYPE(ctypes.c_int32, ctypes.c_void_p, ctypes.c_int32, ctypes.c_int32,
                             ctypes.c_int32, ctypes.c_void_p)
WRITE_HEADER = READ_HEADER
WRITE_LINE = READ_LINE
KIND_OWN = 2
SOURCE_HANDLE, TARGET_HANDLE = 0x5A11, 0x7A26


class SplitDib(ctypes.Structure):
    _fields_ = [("header", ctypes.c_void_p), ("bits", ctypes.c_void_p)]


class QuantixRequest(ctypes.Structure):
    _fields_ = [("sourceKind", ctypes.c_uint16), ("targetKind", ctypes.c_uint16),
                ("paletteStyle", ctypes.c_uint16), ("gridLevel", ctypes.c_uint16),
                ("colorCount", ctypes.c_uint16), ("readHeader", READ_HEADER),
                ("readLine", READ_LINE), ("writeHeader", WRITE_HEADER),
                ("writeLine", WRITE_LINE), ("progress", PROGRESS)]


# --- input pictures -----------------------------------------------------------------------------

def bmp24(width, height, pixel, bit_count=24, pixel_offset=54, extra=b"", fields=(0, 0, 0, 0, 0)):
    """A bottom-up BMP file; pixel(x, y) gives (red, green, blue), y = 0 at the top.
    fields: biCompression, biXPelsPerMeter, biYPelsPerMeter, biClrUsed, biClrImportant."""
    stride = (width * 3 + 3) & ~3
    rows = []
    for y in range(height - 1, -1, -1):
        row = bytearray()
        for x in range(width):
            r, g, b = pixel(x, y)
            row += bytes((b, g, r))
        rows.append(bytes(row) + bytes(stride - len(row)))
    pixels = b"".join(rows)
    compression, xres, yres, used, important = fields
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, bit_count, compression,
                       len(pixels), xres, yres, used, important)
    size = 14 + len(info) + len(extra) + len(pixels)
    return struct.pack("<HIHHI", 0x4D42, size, 0, 0, pixel_offset) + info + extra + pixels


def crop(path, left, top, width, height):
    with open(path, "rb") as f:
        data = f.read()
    offset = struct.unpack_from("<I", data, 10)[0]
    full_width, full_height = struct.unpack_from("<ii", data, 18)
    assert struct.unpack_from("<H", data, 28)[0] == 24 and full_height > 0
    stride = (full_width * 3 + 3) & ~3

    def pixel(x, y):
        at = offset + stride * (full_height - 1 - (top + y)) + 3 * (left + x)
        b, g, r = data[at:at + 3]
        return r, g, b

    return bmp24(width, height, pixel)


def whole_file(path):
    with open(path, "rb") as f:
        return f.read()


def mostly_flat(x, y):
    """One colour on more pixels than a grid cell can count, beside a patch of a gradient and
    a smaller flat patch."""
    if 100 <= x < 140 and 50 <= y < 90:
        return (x - 100) * 6, (y - 50) * 6, 128
    if 200 <= x < 220 and 150 <= y < 170:
        return 200, 20, 90
    return 10, 200, 30


def noise(seed, palette=None):
    rng = random.Random(seed)
    cache = {}

    def pixel(x, y):
        if (x, y) not in cache:
            cache[x, y] = (rng.choice(palette) if palette
                           else (rng.randrange(256), rng.randrange(256), rng.randrange(256)))
        return cache[x, y]

    return pixel


def gradient(width, height):
    return lambda x, y: (x * 255 // max(1, width - 1), y * 255 // max(1, height - 1),
                         (x + y) * 255 // max(1, width + height - 2))


def halftone_colour(i):
    rgb = ref.HALFTONE_RGB[i]
    return rgb >> 16, (rgb >> 8) & 0xFF, rgb & 0xFF


def pictures(fixtures):
    rng = random.Random(7)
    few = [tuple(rng.randrange(256) for _ in range(3)) for _ in range(5)]
    unusual_header = (3, 2835, 1234, 7, 3)
    chelsea = os.path.join(fixtures, "bmp24", "chelsea-451x300.bmp")
    friends = os.path.join(fixtures, "bmp24", "friends-320x480.bmp")
    return [
        ("gradient-37x23", bmp24(37, 23, gradient(37, 23))),
        ("noise-29x17", bmp24(29, 17, noise(1))),
        ("few-colours-21x13", bmp24(21, 13, noise(2, few))),
        ("one-colour-5x3", bmp24(5, 3, lambda x, y: (100, 150, 200))),
        ("black-white-8x8", bmp24(8, 8, lambda x, y: (255,) * 3 if (x + y) % 2 else (0,) * 3)),
        ("column-1x40", bmp24(1, 40, lambda x, y: (y * 6, 255 - y * 6, (y * 37) % 256))),
        ("row-50x1", bmp24(50, 1, lambda x, y: (x * 5, 128, 255 - x * 5))),
        ("halftone-colours-16x8", bmp24(16, 8, lambda x, y: halftone_colour((x * 8 + y * 31) % 256))),
        ("extremes-19x11", bmp24(19, 11, noise(3, [(r, g, b) for r in (0, 255)
                                                  for g in (0, 255) for b in (0, 255)]))),
        ("unusual-header-13x7", bmp24(13, 7, gradient(13, 7), fields=unusual_header)),
        ("pixels-after-a-gap-11x5", bmp24(11, 5, gradient(11, 5), pixel_offset=58,
                                          extra=b"\x10\x80\xf0\x7f")),
        ("chelsea-64x48-at-0-0", crop(chelsea, 0, 0, 64, 48)),
        ("chelsea-61x45-at-200-120", crop(chelsea, 200, 120, 61, 45)),
        ("friends-64x48-at-100-200", crop(friends, 100, 200, 64, 48)),
        ("friends-128x96-at-150-300", crop(friends, 150, 300, 128, 96)),
        ("flat-beyond-the-count-limit-300x240", bmp24(300, 240, mostly_flat)),
        ("chelsea-451x300", whole_file(chelsea)),
        ("friends-320x480", whole_file(friends)),
    ]


def damaged_pictures():
    whole = bmp24(37, 23, gradient(37, 23))
    return [
        ("truncated-37x23", whole[:54 + 112 * 10 + 5]),
        ("shorter-than-a-header", whole[:50]),
        ("8-bit", bmp24(4, 4, lambda x, y: (0, 0, 0), bit_count=8)),
        ("no-lines-7x0", bmp24(7, 0, gradient(7, 1))),
        ("top-down-4x-3", header_only(4, -3) + bytes(range(36))),
        # Around the largest picture accepted: an 8-bit row of 2^31 - 1078 bytes at most, and a
        # line of (width + 2) x 6 bytes below 2^31.
        ("too-wide-357913940x1", header_only(357913940, 1) + bytes(64)),
        ("too-high-1x536870643", header_only(1, 536870643) + bytes(64)),
        ("highest-1x536870642", header_only(1, 536870642) + bytes(64)),
    ]


def header_only(width, height):
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 24, 0, 0, 0, 0, 0, 0)
    return struct.pack("<HIHHI", 0x4D42, 0, 0, 0, 54) + info


def flag_words():
    words = []
    for quality in (0, 1, 2):
        q = quality << 10
        words += [q | count for count in (1, 2, 3, 16, 255, 0)]
        words += [q | 0x100 | (0x10 if quality == 1 else 0), q | 0x200]
    return words + [0xFFFFF000 | 0x0410]  # bits 12-31 mean nothing


# --- the two sides ----------------------------------------------------------------------------

class Recorder:
    """A progress callback that logs its calls and answers 0 at call number stop_at."""

    def __init__(self, stop_at=None):
        self.calls = []
        self.stop_at = stop_at

    def __call__(self, phase, current, total):
        self.calls.append((phase, current, total))
        return 0 if len(self.calls) - 1 == self.stop_at else 1


class OwnPicture:
    """A caller's own source and target: serves the lines of a BMP file, keeps what is written,
    logs every call in order, and fails the read or write call numbered fail_at."""

    def __init__(self, source, fail_at=None):
        self.source = source
        self.fail_at = fail_at
        self.log = []

    def answer(self, entry, value):
        self.log.append(entry)
        return None if len(self.log) - 1 == self.fail_at else value

    def read_header(self):
        return self.answer(("readHeader",), self.source[14:54])

    def read_line(self, line, height, width):
        stride = (width * 3 + 3) & ~3
        start = 54 + stride * (height - line)
        data = self.source[start:start + 3 * width]
        ok = 1 <= line <= height and len(data) == 3 * width
        return self.answer(("readLine", line, height, width), data if ok else None)

    def write_header(self, block):
        return self.answer(("writeHeader", bytes(block)), True)

    def write_line(self, line, height, width, indices):
        return self.answer(("writeLine", line, height, width, bytes(indices)), True)


def own_callbacks(picture):
    """The C side of an OwnPicture; a wrong handle shows in its log."""

    def checked(handle, expected):
        if handle != expected:
            picture.log.append(("wrong handle", handle))

    def read_header(handle, out):
        checked(handle, SOURCE_HANDLE)
        data = picture.read_header()
        if data is not None:
            ctypes.memmove(out, data, len(data))
        return int(data is not None)

    def read_line(handle, line, height, width, buffer):
        checked(handle, SOURCE_HANDLE)
        data = picture.read_line(line, height, width)
        if data is not None:
            ctypes.memmove(buffer, data, len(data))
        return int(data is not None)

    def write_header(handle, block):
        checked(handle, TARGET_HANDLE)
        return int(bool(picture.write_header(ctypes.string_at(block, ref.TARGET_BLOCK_SIZE))))

    def write_line(handle, line, height, width, indices):
        checked(handle, TARGET_HANDLE)
        written = ctypes.string_at(indices, max(0, width))
        return int(bool(picture.write_line(line, height, width, written)))

    return (READ_HEADER(read_header), READ_LINE(read_line), WRITE_HEADER(write_header),
            WRITE_LINE(write_line))


class Library:
    def __init__(self, quantix_path, platform_path, work):
        self.platform = ctypes.CDLL(platform_path)
        self.lib = ctypes.CDLL(quantix_path)
        self.work = work
        self.lib.QuantixEx.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_uint32, PROGRESS]
        self.lib.QuantixEx.restype = ctypes.c_int32
        dib = ctypes.POINTER(SplitDib)
        self.lib.QuantixMEx.argtypes = [dib, dib, ctypes.c_uint32, PROGRESS]
        self.lib.QuantixMEx.restype = ctypes.c_int32
        self.lib.QuantixMain.argtypes = [ctypes.c_void_p, ctypes.c_void_p,
                                         ctypes.POINTER(QuantixRequest)]
        self.lib.QuantixMain.restype = ctypes.c_int32
        self.platform.GlobalFree.argtypes = [ctypes.c_void_p]
        self.platform.GlobalFree.restype = ctypes.c_void_p

    def reduce_file(self, source, flags, recorder):
        source_path = os.path.join(self.work, "source.bmp")
        target_path = os.path.join(self.work, "target.bmp")
        with open(source_path, "wb") as f:
            f.write(source)
        if os.path.exists(target_path):
            os.remove(target_path)
        result = self.lib.QuantixEx(source_path.encode(), target_path.encode(), flags,
                                    PROGRESS(recorder))
        if not os.path.exists(target_path):
            return result, None
        with open(target_path, "rb") as f:
            return result, f.read()

    def reduce_memory(self, header, bits, flags, recorder):
        header_block = ctypes.create_string_buffer(header, len(header))
        bits_block = None if bits is None else ctypes.create_string_buffer(bits, len(bits))
        source = SplitDib(ctypes.cast(header_block, ctypes.c_void_p),
                          None if bits is None else ctypes.cast(bits_block, ctypes.c_void_p))
        target = SplitDib(None, None)
        result = self.lib.QuantixMEx(ctypes.byref(source), ctypes.byref(target), flags,
                                     PROGRESS(recorder))
        width, height = struct.unpack_from("<ii", header, 4)
        out_header = self.take(target.header, ref.TARGET_BLOCK_SIZE)
        out_bits = self.take(target.bits, ((width + 3) & ~3) * height)
        return result, out_header, out_bits

    def reduce_own(self, picture, style, grid_level, color_count, recorder):
        callbacks = own_callbacks(picture)
        request = QuantixRequest(KIND_OWN, KIND_OWN, style, grid_level, color_count, *callbacks,
                                 PROGRESS(recorder))
        return self.lib.QuantixMain(SOURCE_HANDLE, TARGET_HANDLE, ctypes.byref(request))

    def take(self, address, size):
        if not address:
            return None
        data = ctypes.string_at(address, size)
        self.platform.GlobalFree(address)
        return data


# --- reporting --------------------------------------------------------------------------------

INFO_FIELDS = [(0, "biSize"), (4, "biWidth"), (8, "biHeight"), (12, "biPlanes"),
               (14, "biBitCount"), (16, "biCompression"), (20, "biSizeImage"),
               (24, "biXPelsPerMeter"), (28, "biYPelsPerMeter"), (32, "biClrUsed"),
               (36, "biClrImportant")]


def place_in_block(offset, width, height):
    """Names the byte at offset of a 1064-byte target block followed by the 8-bit rows."""
    if offset < ref.INFO_HEADER_SIZE:
        return [name for start, name in INFO_FIELDS if start <= offset][-1]
    if offset < ref.TARGET_BLOCK_SIZE:
        entry, channel = divmod(offset - ref.INFO_HEADER_SIZE, 4)
        return "colour table entry %d (%s)" % (entry, "bgrx"[channel])
    row, column = divmod(offset - ref.TARGET_BLOCK_SIZE, max(1, (width + 3) & ~3))
    return "picture line %d, column %d" % (height - row, column + 1)


def describe_bytes(ours, theirs, skip, width, height):
    """The first difference of two outputs whose 1064-byte block starts at byte skip (14 in a
    file, 0 in a header block, -1064 in a bits block)."""
    if ours is None or theirs is None:
        return "reference %s, library %s" % (
            "none" if ours is None else "%d bytes" % len(ours),
            "none" if theirs is None else "%d bytes" % len(theirs))
    if len(ours) != len(theirs):
        return "length: reference %d, library %d" % (len(ours), len(theirs))
    differing = [i for i in range(len(ours)) if ours[i] != theirs[i]]
    first = differing[0]
    where = ("file header byte %d" % first if first < skip
             else place_in_block(first - skip, width, height))
    return "%d bytes differ, first at %d (%s): reference %d, library %d" % (
        len(differing), first, where, ours[first], theirs[first])


def describe_calls(ours, theirs, what="progress call"):
    for i, (a, b) in enumerate(zip(ours, theirs)):
        if a != b:
            if a[0] == b[0] and a[0].startswith("write"):
                return "%s %d (%s %s): written bytes differ" % (what, i, a[0], a[1:-1])
            return "%s %d: reference %s, library %s" % (what, i, a[:4], b[:4])
    return "%ss: reference %d, library %d" % (what, len(ours), len(theirs))


def size_of(source):
    return struct.unpack_from("<ii", source, 18) if len(source) >= 26 else (0, 0)


# --- comparisons: each returns the list of differences ------------------------------------------

def compare_file(source, flags, stop_at, library):
    mine, theirs = Recorder(stop_at), Recorder(stop_at)
    expected = ref.reduce_file(source, flags, mine)
    actual = library.reduce_file(source, flags, theirs)
    problems = []
    if expected[0] != actual[0]:
        problems.append("result: reference %d, library %d" % (expected[0], actual[0]))
    if expected[1] != actual[1]:
        problems.append("target file: " + describe_bytes(expected[1], actual[1], 14,
                                                         *size_of(source)))
    if mine.calls != theirs.calls:
        problems.append(describe_calls(mine.calls, theirs.calls))
    return problems


def compare_memory(source, flags, stop_at, library):
    """source: a BMP file, or only its 54 bytes of headers for a picture without bits."""
    header = source[14:54]
    bits = source[54:] if len(source) > 54 else None
    mine, theirs = Recorder(stop_at), Recorder(stop_at)
    expected = ref.reduce_memory(header, bits, flags, mine)
    actual = library.reduce_memory(header, bits, flags, theirs)
    problems = []
    if expected[0] != actual[0]:
        problems.append("result: reference %d, library %d" % (expected[0], actual[0]))
    for label, skip, ours, others in (("header block", 0, expected[1], actual[1]),
                                      ("bits block", -ref.TARGET_BLOCK_SIZE, expected[2],
                                       actual[2])):
        if ours != others:
            problems.append(label + ": " + describe_bytes(ours, others, skip, *size_of(source)))
    if mine.calls != theirs.calls:
        problems.append(describe_calls(mine.calls, theirs.calls))
    return problems


def compare_own(source, request, fail_at, library):
    """request: (palette style, grid level, colour count) of a QuantixMain call with the
    caller's own callbacks; compares every callback call, in order, and the result."""
    mine, theirs = OwnPicture(source, fail_at), OwnPicture(source, fail_at)
    my_progress, their_progress = Recorder(), Recorder()
    expected = ref.reduce_request(mine, mine, *request, my_progress)
    actual = library.reduce_own(theirs, *request, their_progress)
    problems = []
    if expected != actual:
        problems.append("result: reference %d, library %d" % (expected, actual))
    if mine.log != theirs.log:
        problems.append(describe_calls(mine.log, theirs.log, "callback call"))
    if my_progress.calls != their_progress.calls:
        problems.append(describe_calls(my_progress.calls, their_progress.calls))
    return problems


def stop_points(source, flags):
    """Call numbers at which to cancel: the first and a middle call of every phase reached."""
    recorder = Recorder()
    ref.reduce_file(source, flags, recorder)
    by_phase = {}
    for i, (phase, _, _) in enumerate(recorder.calls):
        by_phase.setdefault(phase, []).append(i)
    points = []
    for calls in by_phase.values():
        points += sorted({calls[0], calls[len(calls) // 2]})
    return points


def runs(fixtures):
    """(title, comparison taking the library) of every run."""
    inputs = pictures(fixtures)
    gradient_source = inputs[0][1]
    for name, source in inputs + damaged_pictures():
        for flags in flag_words():
            yield ("%s flags=0x%04X" % (name, flags),
                   functools.partial(compare_file, source, flags, None))
    for flags in (0x0C00, 0x0300):
        yield ("gradient flags=0x%04X" % flags,
               functools.partial(compare_file, gradient_source, flags, None))
    for name, source in (inputs[0], inputs[5], inputs[11]):
        for flags in (0x0010, 0x0500, 0x0A00):
            for stop in stop_points(source, flags):
                yield ("%s flags=0x%04X stop at call %d" % (name, flags, stop),
                       functools.partial(compare_file, source, flags, stop))
    for name, source in (inputs[0], inputs[1], inputs[2], inputs[11]):
        for grid_level in range(5):
            for request in [(0, grid_level, count) for count in (1, 7, 256)] + [(1, grid_level, 0)]:
                yield ("own callbacks %s request=%s" % (name, request),
                       functools.partial(compare_own, source, request, None))
    for request in ((2, 0, 0), (3, 3, 16), (0, 5, 16), (0, 3, 0), (0, 3, 257), (1, 3, 257)):
        yield ("own callbacks request=%s" % (request,),
               functools.partial(compare_own, gradient_source, request, None))
    for fail_at in (0, 1, 23, 24, 25, 26, 40, 48):
        for request in ((0, 3, 16), (1, 2, 0), (2, 1, 0)):
            yield ("own callbacks request=%s failing call %d" % (request, fail_at),
                   functools.partial(compare_own, gradient_source, request, fail_at))
    for name, source in inputs:
        if name.startswith("pixels-after"):
            continue  # a memory picture has no gap before its rows
        for flags in (0x0010, 0x0800, 0x0500, 0x0200):
            yield ("memory %s flags=0x%04X" % (name, flags),
                   functools.partial(compare_memory, source, flags, None))
    for flags in (0x0010, 0x0100):
        yield ("memory without bits flags=0x%04X" % flags,
               functools.partial(compare_memory, gradient_source[:54], flags, None))
    for stop in stop_points(gradient_source, 0x0010)[-2:]:
        yield ("memory %s flags=0x0010 stop at call %d" % (inputs[0][0], stop),
               functools.partial(compare_memory, gradient_source, 0x0010, stop))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quantix", required=True)
    parser.add_argument("--platform", required=True)
    parser.add_argument("--fixtures", required=True)
    parser.add_argument("-k", dest="only", default="", help="run only runs whose title has this")
    args = parser.parse_args()
    passed = failed = 0
    with tempfile.TemporaryDirectory() as work:
        library = Library(args.quantix, args.platform, work)
        for title, compare in runs(args.fixtures):
            if args.only not in title:
                continue
            problems = compare(library)
            if problems:
                failed += 1
                print("DIFFERENT %s: %s" % (title, "; ".join(problems)))
            else:
                passed += 1
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed or not passed else 0


if __name__ == "__main__":
    sys.exit(main())
