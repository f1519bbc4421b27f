"""A second, deliberately plain model of quantix's colour reduction, in Python.

It reduces a 24-bit picture to an 8-bit one exactly as the library must, so that the two can be
compared byte for byte: the same flags word, the same progress calls, the same result codes, the
same BMP file or memory blocks. It favours clarity over speed, except where a literal transcription
would make the test too slow; each such shortcut says why it gives the same answer.

Entry points: reduce_file() models QuantixEx on the bytes of a source file, reduce_memory() models
QuantixMEx on a header block and a bits block.
"""

import struct

OK, NOT_24BIT, OUT_OF_MEMORY, READ_FAILED, WRITE_FAILED, INVALID_ARGUMENT = 0, 1, 2, 3, 4, 6
CANCELLED = -1

PHASE_COUNTING, PHASE_PALETTE, PHASE_MAPPING, PHASE_GREY = 16, 17, 256, 257

STYLE_ADAPTIVE, STYLE_HALFTONE, STYLE_GREY = 0, 1, 2

FILE_HEADER_SIZE = 14
INFO_HEADER_SIZE = 40
TARGET_BLOCK_SIZE = INFO_HEADER_SIZE + 256 * 4  # info header and 256 RGBQUADs
TARGET_PIXEL_OFFSET = FILE_HEADER_SIZE + TARGET_BLOCK_SIZE  # 1078
SOURCE_PIXEL_OFFSET = FILE_HEADER_SIZE + INFO_HEADER_SIZE  # 54, whatever bfOffBits says

LARGEST_BLOCK = 2 ** 31 - 1  # the widest line buffer and the whole 8-bit picture stay below
COUNT_LIMIT = 0xFFFF
NO_INDEX = 0xFFFF
U32 = 0xFFFFFFFF
U16 = 0xFFFF

RED, GREEN, BLUE = 0, 1, 2

HALFTONE_RGB = [
    0x000000, 0x800000, 0x008000, 0x808000, 0x000080, 0x800080, 0x008080, 0xC0C0C0,
    0xC0DCC0, 0xA6CAF0, 0x040404, 0x080808, 0x0C0C0C, 0x111111, 0x161616, 0x1C1C1C,
    0x222222, 0x292929, 0x555555, 0x4D4D4D, 0x424242, 0x393939, 0xFF7C80, 0xFF5050,
    0xD60093, 0xCCECFF, 0xEFD6C6, 0xE7E7D6, 0xADA990, 0x330000, 0x660000, 0x990000,
    0xCC0000, 0x003300, 0x333300, 0x663300, 0x993300, 0xCC3300, 0xFF3300, 0x006600,
    0x336600, 0x666600, 0x996600, 0xCC6600, 0xFF6600, 0x009900, 0x339900, 0x669900,
    0x999900, 0xCC9900, 0xFF9900, 0x00CC00, 0x33CC00, 0x66CC00, 0x99CC00, 0xCCCC00,
    0xFFCC00, 0x66FF00, 0x99FF00, 0xCCFF00, 0x000033, 0x330033, 0x660033, 0x990033,
    0xCC0033, 0xFF0033, 0x003333, 0x333333, 0x663333, 0x993333, 0xCC3333, 0xFF3333,
    0x006633, 0x336633, 0x666633, 0x996633, 0xCC6633, 0xFF6633, 0x009933, 0x339933,
    0x669933, 0x999933, 0xCC9933, 0xFF9933, 0x00CC33, 0x33CC33, 0x66CC33, 0x99CC33,
    0xCCCC33, 0xFFCC33, 0x33FF33, 0x66FF33, 0x99FF33, 0xCCFF33, 0xFFFF33, 0x000066,
    0x330066, 0x660066, 0x990066, 0xCC0066, 0xFF0066, 0x003366, 0x333366, 0x663366,
    0x993366, 0xCC3366, 0xFF3366, 0x006666, 0x336666, 0x666666, 0x996666, 0xCC6666,
    0x009966, 0x339966, 0x669966, 0x999966, 0xCC9966, 0xFF9966, 0x00CC66, 0x33CC66,
    0x99CC66, 0xCCCC66, 0xFFCC66, 0x00FF66, 0x33FF66, 0x99FF66, 0xCCFF66, 0xFF00CC,
    0xCC00FF, 0x009999, 0x993399, 0x990099, 0xCC0099, 0x000099, 0x333399, 0x660099,
    0xCC3399, 0xFF0099, 0x006699, 0x336699, 0x663399, 0x996699, 0xCC6699, 0xFF3399,
    0x339999, 0x669999, 0x999999, 0xCC9999, 0xFF9999, 0x00CC99, 0x33CC99, 0x66CC66,
    0x99CC99, 0xCCCC99, 0xFFCC99, 0x00FF99, 0x33FF99, 0x66CC99, 0x99FF99, 0xCCFF99,
    0xFFFF99, 0x0000CC, 0x330099, 0x6600CC, 0x9900CC, 0xCC00CC, 0x003399, 0x3333CC,
    0x6633CC, 0x9933CC, 0xCC33CC, 0xFF33CC, 0x0066CC, 0x3366CC, 0x666699, 0x9966CC,
    0xCC66CC, 0xFF6699, 0x0099CC, 0x3399CC, 0x6699CC, 0x9999CC, 0xCC99CC, 0xFF99CC,
    0x00CCCC, 0x33CCCC, 0x66CCCC, 0x99CCCC, 0xCCCCCC, 0xFFCCCC, 0x00FFCC, 0x33FFCC,
    0x66FF99, 0x99FFCC, 0xCCFFCC, 0xFFFFCC, 0x3300CC, 0x6600FF, 0x9900FF, 0x0033CC,
    0x3333FF, 0x6633FF, 0x9933FF, 0xCC33FF, 0xFF33FF, 0x0066FF, 0x3366FF, 0x6666CC,
    0x9966FF, 0xCC66FF, 0xFF66CC, 0x0099FF, 0x3399FF, 0x6699FF, 0x9999FF, 0xCC99FF,
    0xFF99FF, 0x00CCFF, 0x33CCFF, 0x66CCFF, 0x99CCFF, 0xCCCCFF, 0xFFCCFF, 0x33FFFF,
    0x66FFCC, 0x99FFFF, 0xCCFFFF, 0xFF6666, 0x66FF66, 0xFFFF66, 0x6666FF, 0xFF66FF,
    0x66FFFF, 0xA50021, 0x5F5F5F, 0x777777, 0x868686, 0x969696, 0xCBCBCB, 0xB2B2B2,
    0xD7D7D7, 0xDDDDDD, 0xE3E3E3, 0xEAEAEA, 0xF1F1F1, 0xF8F8F8, 0xFFFBF0, 0xA0A0A4,
    0x808080, 0xFF0000, 0x00FF00, 0xFFFF00, 0x0000FF, 0xFF00FF, 0x00FFFF, 0xFFFFFF,
]


class Cancelled(Exception):
    """The progress callback asked the reduction to stop."""


class PassFailed(Exception):
    def __init__(self, result):
        super().__init__(result)
        self.result = result


def request_from_flags(flags):
    """(style, grid level, colour count) of a flags word, or None for an invalid one."""
    quality = (flags >> 10) & 3
    style = (flags >> 8) & 3
    if quality == 3 or style == 3:
        return None
    count = flags & 0xFF or 256
    if style != STYLE_ADAPTIVE:
        count = 256
    return style, 3 - quality, count


class Grid:
    """The colour grid of one grid level: channel levels, level values and cell indices."""

    def __init__(self, grid_level):
        k = grid_level + 3
        self.steps = 1 << k
        self.axis = self.steps + 1
        self.level = [(v + (1 << (7 - k))) >> (8 - k) for v in range(256)]
        self.value = [min(255, l << (8 - k)) for l in range(self.steps + 1)]

    def cell(self, red, green, blue):
        level = self.level
        return (level[red] * self.axis + level[green]) * self.axis + level[blue]


# --- the adaptive palette ---------------------------------------------------------------------

class Box:
    """A box of the grid: inclusive level bounds per axis (red, green, blue) and the counted
    cells inside it as (red level, green level, blue level, count)."""

    def __init__(self):
        self.low = [0, 0, 0]
        self.high = [0, 0, 0]
        self.members = []
        self.pixels = 0
        self.cells = 0
        self.extent = 0

    def copy(self):
        other = Box()
        other.low = list(self.low)
        other.high = list(self.high)
        other.members = list(self.members)
        other.pixels, other.cells, other.extent = self.pixels, self.cells, self.extent
        return other

    def is_single_cell(self):
        return self.low == self.high

    def shrink(self):
        # Moving a bound inwards only ever passes faces without counted cells, so the members
        # never change, and each of the six steps ends at the members' smallest or largest
        # level on its axis; walking the faces one by one would reach the same bounds. An empty
        # box collapses onto its upper corner.
        if not self.members:
            self.low = list(self.high)
            return
        for axis in (RED, GREEN, BLUE):
            levels = [m[axis] for m in self.members]
            self.low[axis] = min(levels)
            self.high[axis] = max(levels)

    def recount(self):
        return sum(m[3] for m in self.members) & U32, len(self.members)

    def measure_extent(self):
        self.extent = sum((h - l) ** 2 for l, h in zip(self.low, self.high)) & U32


def split_axis(box):
    d_red, d_green, d_blue = (h - l for l, h in zip(box.low, box.high))
    if d_green >= d_red and d_green >= d_blue:
        return GREEN
    if d_blue >= d_red:
        return BLUE
    return RED


def split(boxes, i, j):
    """Halves box i into boxes i and j; False when box i is a single cell."""
    box = boxes[i]
    if box.is_single_cell():
        return False
    upper = box.copy()
    boxes[j] = upper
    axis = split_axis(box)
    mid = box.low[axis] + (box.high[axis] - box.low[axis]) // 2
    box.high[axis] = mid
    upper.low[axis] = mid + 1
    old_pixels, old_cells = box.pixels, box.cells
    box.members = [m for m in box.members if m[axis] <= mid]
    upper.members = [m for m in upper.members if m[axis] > mid]
    box.shrink()
    upper.shrink()
    box.pixels, box.cells = box.recount()
    upper.pixels = (old_pixels - box.pixels) & U32
    upper.cells = (old_cells - box.cells) & U32
    box.measure_extent()
    upper.measure_extent()
    return True


def box_to_split(boxes, n, color_count):
    by_extent = 2 * n < color_count
    chosen, best = 0, 0
    for index in range(n + 1):
        box = boxes[index]
        if box.is_single_cell():
            continue
        value = box.extent if by_extent else box.cells
        if value > best:
            chosen, best = index, value
    return chosen


def build_boxes(counts, grid, color_count, progress):
    boxes = [Box() for _ in range(256)]
    first = boxes[0]
    first.high = [grid.steps] * 3
    first.members = [(c[0], c[1], c[2], count) for c, count in counts.items()]
    first.shrink()
    first.measure_extent()
    first.pixels, first.cells = first.recount()
    n = 0
    while n < color_count - 1:
        i = box_to_split(boxes, n, color_count)
        if not split(boxes, i, n + 1):
            break
        if boxes[i].pixels == 0:
            boxes[i] = boxes[n + 1].copy()
            n = (n - 1) & U16
        elif boxes[n + 1].pixels == 0:
            n = (n - 1) & U16
        progress(PHASE_PALETTE, n, color_count)
        n = (n + 1) & U16
    return boxes


def mean_colour(box, grid):
    """(blue, green, red) of a box: the count-weighted mean of its cells' level values."""
    total = sum(m[3] for m in box.members)
    channels = []
    for axis in (BLUE, GREEN, RED):
        if total > 0:
            weighted = sum(m[3] * grid.value[m[axis]] for m in box.members)
            channels.append((weighted + total // 2) // total)
        else:
            channels.append(grid.value[(box.low[axis] + box.high[axis]) // 2])
    return tuple(channels)


def adaptive_palette(counts, grid, color_count, progress):
    boxes = build_boxes(counts, grid, color_count, progress)
    ranked = sorted(boxes[:color_count], key=lambda b: b.pixels, reverse=True)  # stable
    table = [mean_colour(box, grid) for box in ranked]
    progress(PHASE_PALETTE, color_count, color_count)
    return table + [(0, 0, 0)] * (256 - len(table))


def halftone_palette():
    return [(rgb & 0xFF, (rgb >> 8) & 0xFF, rgb >> 16) for rgb in HALFTONE_RGB]


def grey_palette():
    return [(i, i, i) for i in range(256)]


# --- the passes over the picture ----------------------------------------------------------------

def fits(width, height):
    return ((width + 2) * 6 <= LARGEST_BLOCK
            and ((width + 3) & ~3) * height + TARGET_PIXEL_OFFSET <= LARGEST_BLOCK)


def reserve(*sizes):
    """A pass allocates its line buffers before it reads; a size below 0 cannot be had."""
    if any(size < 0 for size in sizes):
        raise PassFailed(OUT_OF_MEMORY)


def read_line(source, line, height, width):
    data = source.read_line(line, height, width)
    if data is None:
        raise PassFailed(READ_FAILED)
    return data


def write_line(target, line, height, width, indices):
    if not target.write_line(line, height, width, indices):
        raise PassFailed(WRITE_FAILED)


def report(progress, phase, line, height):
    if progress(phase, line, height) == 0:
        raise Cancelled()


def count_colours(source, width, height, grid, progress):
    reserve(3 * width)
    counts = {}
    level = grid.level
    for line in range(1, height + 1):
        data = read_line(source, line, height, width)
        for x in range(0, 3 * width, 3):
            cell = (level[data[x + 2]], level[data[x + 1]], level[data[x]])
            if counts.get(cell, 0) < COUNT_LIMIT:
                counts[cell] = counts.get(cell, 0) + 1
        report(progress, PHASE_COUNTING, line, height)
    return counts


def nearest(palette, color_count, blue, green, red):
    best, found = 0x7FFFFFFF, 0
    for i in range(color_count):
        pb, pg, pr = palette[i]
        d = (blue - pb) ** 2
        if d >= best:
            continue
        d += (green - pg) ** 2
        if d >= best:
            continue
        d += (red - pr) ** 2
        if d < best:
            best, found = d, i
    return found


def share(error, sixteenths):
    """sixteenths/16 of error, truncated towards zero."""
    product = sixteenths * error
    return product // 16 if product >= 0 else -((-product) // 16)


def clamp(value):
    return 0 if value < 0 else 255 if value > 255 else value


def map_pixels(source, target, width, height, grid, palette, color_count, progress):
    reserve(3 * width + 3, 6 * (width + 2), 6 * (width + 2), width + 3)
    # Per channel (0 blue, 1 green, 2 red), columns 0 and width + 1 are margins.
    work = [[0] * (width + 2) for _ in range(3)]
    carried = [[0] * (width + 2) for _ in range(3)]
    cache = {}
    indices = bytearray(width + 2)
    for line in range(1, height + 1):
        data = read_line(source, line, height, width)
        for c in range(3):
            for x in range(1, width + 1):
                work[c][x] = data[3 * (x - 1) + c] + carried[c][x]
            carried[c] = [0] * (width + 2)
        if line % 2 == 1:
            columns, step = range(width, 0, -1), -1
        else:
            columns, step = range(1, width + 1), 1
        for x in columns:
            wanted = [clamp(work[c][x]) for c in range(3)]
            cell = grid.cell(wanted[2], wanted[1], wanted[0])
            index = cache.get(cell, NO_INDEX)
            if index == NO_INDEX:
                index = nearest(palette, color_count, *wanted)
                cache[cell] = index
            indices[x] = index
            for c in range(3):
                e = wanted[c] - palette[index][c]
                work[c][x + step] += share(e, 8)
                carried[c][x - 1] += share(e, 2)
                carried[c][x] += share(e, 4)
                carried[c][x + 1] += share(e, 1)
        write_line(target, line, height, width, bytes(indices[1:width + 1]))
        report(progress, PHASE_MAPPING, line, height)


def grey_pixels(source, target, width, height, progress):
    reserve(3 * width + 3, width)
    for line in range(1, height + 1):
        data = read_line(source, line, height, width)
        indices = bytes((299 * data[x + 2] + 587 * data[x + 1] + 114 * data[x]) // 1000
                        for x in range(0, 3 * width, 3))
        write_line(target, line, height, width, indices)
        report(progress, PHASE_GREY, line, height)


# --- the frame --------------------------------------------------------------------------------

def target_block(source_header, palette):
    header = bytearray(source_header)
    width, height = struct.unpack_from("<ii", header, 4)
    struct.pack_into("<HHII", header, 12, 1, 8, 0, (((width + 3) & ~3) * height) & U32)
    struct.pack_into("<II", header, 32, 0, 0)
    table = b"".join(bytes((b, g, r, 0)) for b, g, r in palette)
    return bytes(header) + table


def reduce(source, target, flags, progress):
    request = request_from_flags(flags)
    if request is None:
        return INVALID_ARGUMENT
    return reduce_request(source, target, *request, progress or always_go_on)


def reduce_request(source, target, style, grid_level, color_count, progress):
    """Models QuantixMain once its source and target are open: source has read_header() and
    read_line(), target write_header() and write_line(), as a caller's own callbacks would."""
    if style not in (STYLE_ADAPTIVE, STYLE_HALFTONE, STYLE_GREY) or grid_level > 4:
        return INVALID_ARGUMENT
    if style != STYLE_ADAPTIVE:
        color_count = 256
    elif not 1 <= color_count <= 256:
        return INVALID_ARGUMENT
    header = source.read_header()
    if header is None:
        return READ_FAILED
    if struct.unpack_from("<H", header, 14)[0] != 24:
        return NOT_24BIT
    width, height = struct.unpack_from("<ii", header, 4)
    if not fits(width, height):
        return OUT_OF_MEMORY
    grid = Grid(grid_level)
    try:
        if style == STYLE_ADAPTIVE:
            counts = count_colours(source, width, height, grid, progress)
            palette = adaptive_palette(counts, grid, color_count, progress)
        else:
            palette = halftone_palette() if style == STYLE_HALFTONE else grey_palette()
        if not target.write_header(target_block(header, palette)):
            return WRITE_FAILED
        if style == STYLE_GREY:
            grey_pixels(source, target, width, height, progress)
        else:
            map_pixels(source, target, width, height, grid, palette, color_count, progress)
    except PassFailed as failure:
        return failure.result
    except Cancelled:
        return CANCELLED
    return OK


def lines_in_range(line, height, width):
    return width >= 1 and height >= 1 and 1 <= line <= height


class FileSource:
    def __init__(self, data):
        self.data = data

    def read_header(self):
        if len(self.data) < SOURCE_PIXEL_OFFSET:
            return None
        return self.data[FILE_HEADER_SIZE:SOURCE_PIXEL_OFFSET]

    def read_line(self, line, height, width):
        if not lines_in_range(line, height, width):
            return None
        stride = ((width * 24 + 31) & ~31) // 8
        start = SOURCE_PIXEL_OFFSET + stride * (height - line)
        data = self.data[start:start + 3 * width]
        return data if len(data) == 3 * width else None


class FileTarget:
    """The bytes of the target file, grown with zeros where a write lands past its end."""

    def __init__(self):
        self.data = bytearray()

    def put(self, offset, chunk):
        if len(self.data) < offset:
            self.data.extend(bytes(offset - len(self.data)))
        self.data[offset:offset + len(chunk)] = chunk

    def write_header(self, block):
        width, height = struct.unpack_from("<ii", block, 4)
        stride = ((width * 8 + 31) & ~31) // 8
        size = (stride * height + TARGET_PIXEL_OFFSET) & U32
        self.put(0, struct.pack("<HIHHI", 0x4D42, size, 0, 0, TARGET_PIXEL_OFFSET) + block)
        return True

    def write_line(self, line, height, width, indices):
        if not lines_in_range(line, height, width):
            return False
        stride = ((width * 8 + 31) & ~31) // 8
        row = bytes(indices) + bytes(stride - width)
        self.put(TARGET_PIXEL_OFFSET + stride * (height - line), row)
        return True


class MemorySource:
    def __init__(self, header, bits):
        self.header, self.bits = header, bits

    def read_header(self):
        return self.header[:INFO_HEADER_SIZE] if self.header is not None else None

    def read_line(self, line, height, width):
        if not lines_in_range(line, height, width) or self.bits is None:
            return None
        stride = (width * 3 + 3) & ~3
        start = stride * (height - line)
        return self.bits[start:start + 3 * width]


class MemoryTarget:
    def __init__(self):
        self.header = None
        self.bits = None

    def write_header(self, block):
        self.header = bytes(block)
        return True

    def write_line(self, line, height, width, indices):
        if not lines_in_range(line, height, width):
            return False
        stride = (width + 3) & ~3
        if self.bits is None:
            self.bits = bytearray(stride * height)
        start = stride * (height - line)
        self.bits[start:start + width] = indices
        return True


def always_go_on(phase, current, total):
    return 1


def reduce_file(source_bytes, flags, progress=None):
    """Models QuantixEx on an existing source file: (result, target file bytes or None when the
    target file is never created)."""
    if request_from_flags(flags) is None:
        return INVALID_ARGUMENT, None
    target = FileTarget()
    result = reduce(FileSource(source_bytes), target, flags, progress)
    # The target is written under a temporary name that takes the target's place only when
    # the reduction succeeds.
    return result, bytes(target.data) if result == OK else None


def reduce_memory(header, bits, flags, progress=None):
    """Models QuantixMEx: (result, header block or None, bits block or None)."""
    target = MemoryTarget()
    result = reduce(MemorySource(header, bits), target, flags, progress)
    return result, target.header, None if target.bits is None else bytes(target.bits)
