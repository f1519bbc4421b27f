// Palette construction: the colour grid, the adaptive palette built by halving boxes of the
// grid, the fixed halftone palette, and the whole grey style.
#include <algorithm>
#include "halftone.h"
#include "quantix_internal.h"

namespace quantix {
namespace {

constexpr GridTables MakeGrid(int gridLevel) {
  GridTables grid{};
  grid.bits = gridLevel + 3;
  grid.steps = 1 << grid.bits;
  grid.cellsPerAxis = grid.steps + 1;
  const uint32_t d = static_cast<uint32_t>(grid.cellsPerAxis);
  grid.cellCount = d * d * d;
  for (int v = 0; v < 256; ++v) {
    const int level = (v + (1 << (7 - grid.bits))) >> (8 - grid.bits);
    grid.level[v] = static_cast<uint8_t>(level);
    grid.greenStep[v] = static_cast<uint32_t>(level) * d;
    grid.redStep[v] = static_cast<uint32_t>(level) * d * d;
  }
  for (int level = 0; level <= grid.steps; ++level) {
    grid.value[level] = static_cast<uint8_t>(std::min(255, level << (8 - grid.bits)));
  }
  return grid;
}

constexpr std::array<GridTables, kMaxGridLevel + 1> kGrids = {MakeGrid(0), MakeGrid(1), MakeGrid(2),
                                                              MakeGrid(3), MakeGrid(4)};

// Channels of a box, in the order of its level fields.
enum Axis { kBlue = 0, kGreen = 1, kRed = 2 };

// One candidate palette entry: a box of grid cells with inclusive level bounds.
struct Box {
  uint32_t pixels;
  uint32_t cells;
  uint32_t extent;
  int16_t high[3];  // blue, green, red
  int16_t low[3];

  bool SingleCell() const {
    return low[kBlue] == high[kBlue] && low[kGreen] == high[kGreen] && low[kRed] == high[kRed];
  }
};

// The counts of the colour grid, seen through box bounds.
class CountGrid {
 public:
  CountGrid(const uint16_t* counts, const GridTables& grid)
      : counts_(counts), d_(static_cast<uint32_t>(grid.cellsPerAxis)), value_(grid.value) {}

  // Calls fn(count, red, green, blue) for every cell in the bounds whose count is not 0;
  // stops early when fn returns false.
  template <class Fn>
  void ForEachCounted(const int16_t low[3], const int16_t high[3], Fn&& fn) const {
    for (int red = low[kRed]; red <= high[kRed]; ++red) {
      for (int green = low[kGreen]; green <= high[kGreen]; ++green) {
        const uint16_t* row = counts_ + (static_cast<uint32_t>(red) * d_ + green) * d_;
        for (int blue = low[kBlue]; blue <= high[kBlue]; ++blue) {
          if (row[blue] != 0 && !fn(row[blue], red, green, blue)) return;
        }
      }
    }
  }

  bool FaceEmpty(const Box& box, Axis axis, int16_t level) const {
    int16_t low[3] = {box.low[0], box.low[1], box.low[2]};
    int16_t high[3] = {box.high[0], box.high[1], box.high[2]};
    low[axis] = high[axis] = level;
    bool empty = true;
    ForEachCounted(low, high, [&](uint16_t, int, int, int) { return empty = false; });
    return empty;
  }

  // Moves each bound inwards past faces without a counted cell: red, green, blue; low, high.
  void Shrink(Box& box) const {
    for (Axis axis : {kRed, kGreen, kBlue}) {
      while (box.low[axis] < box.high[axis] && FaceEmpty(box, axis, box.low[axis])) ++box.low[axis];
      while (box.low[axis] < box.high[axis] && FaceEmpty(box, axis, box.high[axis])) --box.high[axis];
    }
  }

  void Recount(Box& box) const {
    uint32_t pixels = 0;
    uint32_t cells = 0;
    ForEachCounted(box.low, box.high, [&](uint16_t count, int, int, int) {
      pixels += count;
      ++cells;
      return true;
    });
    box.pixels = pixels;
    box.cells = cells;
  }

  // The pixel-weighted mean colour of the box, rounded to nearest (halves upwards).
  RGBQUAD Mean(const Box& box) const {
    uint64_t n = 0;
    uint64_t w[3] = {0, 0, 0};
    ForEachCounted(box.low, box.high, [&](uint16_t count, int red, int green, int blue) {
      n += count;
      w[kRed] += uint64_t{count} * value_[red];
      w[kGreen] += uint64_t{count} * value_[green];
      w[kBlue] += uint64_t{count} * value_[blue];
      return true;
    });
    uint8_t channel[3];
    for (int axis = 0; axis < 3; ++axis) {
      channel[axis] = n > 0 ? static_cast<uint8_t>((w[axis] + n / 2) / n)
                            : value_[(box.low[axis] + box.high[axis]) / 2];
    }
    return RGBQUAD{channel[kBlue], channel[kGreen], channel[kRed], 0};
  }

 private:
  const uint16_t* counts_;
  uint32_t d_;
  const std::array<uint8_t, 129>& value_;
};

uint32_t Extent(const Box& box) {
  uint32_t extent = 0;
  for (int axis = 0; axis < 3; ++axis) {
    const uint32_t d = static_cast<uint32_t>(box.high[axis] - box.low[axis]);
    extent += d * d;
  }
  return extent;
}

// Halves box i along its longest axis into box i and box j; false for a single cell.
bool Split(const CountGrid& grid, Box* boxes, int i, int j) {
  Box& first = boxes[i];
  const int dRed = first.high[kRed] - first.low[kRed];
  const int dGreen = first.high[kGreen] - first.low[kGreen];
  const int dBlue = first.high[kBlue] - first.low[kBlue];
  if (dRed == 0 && dGreen == 0 && dBlue == 0) return false;
  Box& second = boxes[j];
  second = first;
  const Axis axis = (dGreen >= dRed && dGreen >= dBlue) ? kGreen : (dBlue >= dRed ? kBlue : kRed);
  const int16_t mid = static_cast<int16_t>(first.low[axis] + (first.high[axis] - first.low[axis]) / 2);
  first.high[axis] = mid;
  second.low[axis] = static_cast<int16_t>(mid + 1);
  grid.Shrink(first);
  grid.Shrink(second);
  const uint32_t oldPixels = first.pixels;
  const uint32_t oldCells = first.cells;
  grid.Recount(first);
  second.pixels = oldPixels - first.pixels;
  second.cells = oldCells - first.cells;
  first.extent = Extent(first);
  second.extent = Extent(second);
  return true;
}

// The box to split among boxes 0..last: the largest extent while few boxes exist, then the
// most counted cells; single cells and zero values never compete; box 0 when none does.
int ChooseBox(const Box* boxes, int last, bool byExtent) {
  int chosen = 0;
  uint32_t best = 0;
  for (int i = 0; i <= last; ++i) {
    if (boxes[i].SingleCell()) continue;
    const uint32_t value = byExtent ? boxes[i].extent : boxes[i].cells;
    if (value > best) {
      best = value;
      chosen = i;
    }
  }
  return chosen;
}

}  // namespace

const GridTables& Grid(int gridLevel) { return kGrids[gridLevel]; }

void BuildAdaptivePalette(Context& context) {
  const QuantixRequest& request = context.request;
  const GridTables& tables = Grid(request.gridLevel);
  const CountGrid grid(context.grid, tables);
  const int colorCount = request.colorCount;

  Box boxes[256] = {};
  const int16_t steps = static_cast<int16_t>(tables.steps);
  for (int axis = 0; axis < 3; ++axis) boxes[0].high[axis] = steps;
  grid.Shrink(boxes[0]);
  boxes[0].extent = Extent(boxes[0]);
  grid.Recount(boxes[0]);

  uint16_t n = 0;
  while (n < colorCount - 1) {
    const int chosen = ChooseBox(boxes, n, 2 * n < colorCount);
    const int added = n + 1;
    if (!Split(grid, boxes, chosen, added)) break;
    // A split that leaves one side empty does not count.
    if (boxes[chosen].pixels == 0) {
      boxes[chosen] = boxes[added];
      --n;
    } else if (boxes[added].pixels == 0) {
      --n;
    }
    request.progress(QUANTIX_PHASE_PALETTE, n, colorCount);
    ++n;
  }

  std::stable_sort(boxes, boxes + colorCount,
                   [](const Box& a, const Box& b) { return a.pixels > b.pixels; });
  for (int j = 0; j < colorCount; ++j) context.target.colors[j] = grid.Mean(boxes[j]);
  request.progress(QUANTIX_PHASE_PALETTE, colorCount, colorCount);
}

void CopyHalftonePalette(Context& context) {
  for (size_t i = 0; i < kHalftoneColors.size(); ++i) {
    const uint32_t rgb = kHalftoneColors[i];
    context.target.colors[i] = RGBQUAD{static_cast<uint8_t>(rgb), static_cast<uint8_t>(rgb >> 8),
                                       static_cast<uint8_t>(rgb >> 16), 0};
  }
}

void FillGreyPalette(Context& context) {
  for (int i = 0; i < 256; ++i) {
    const auto grey = static_cast<uint8_t>(i);
    context.target.colors[i] = RGBQUAD{grey, grey, grey, 0};
  }
}

int32_t GreyPass(Context& context) {
  const QuantixRequest& request = context.request;
  const int32_t width = context.source.biWidth;
  const int32_t height = context.source.biHeight;
  Buffer line = AllocateBuffer(Columns(width) * 3 + 3);
  Buffer indices = AllocateBuffer(Columns(width));
  if (!line || !indices) return QUANTIX_OUT_OF_MEMORY;
  for (int32_t y = 1; y <= height; ++y) {
    if (!request.readLine(context.sourceHandle, y, height, width, line.get())) {
      return QUANTIX_READ_FAILED;
    }
    const uint8_t* pixel = line.get();
    uint8_t* index = indices.get();
    for (int32_t x = 0; x < width; ++x, pixel += 3) {
      index[x] = static_cast<uint8_t>((299u * pixel[2] + 587u * pixel[1] + 114u * pixel[0]) / 1000u);
    }
    if (!request.writeLine(context.targetHandle, y, height, width, indices.get())) {
      return QUANTIX_WRITE_FAILED;
    }
    if (!request.progress(QUANTIX_PHASE_GREY, y, height)) return QUANTIX_CANCELLED;
  }
  return QUANTIX_OK;
}

}  // namespace quantix
