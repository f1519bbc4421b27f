// The mapping pass: each pixel takes the nearest colour of the table, looked up through a cache
// on the colour grid, and its error is diffused to the pixels still to come, in serpentine
// order (odd lines right to left, even lines left to right).
#include <algorithm>
#include <climits>
#include <cstring>

#include "quantix_internal.h"

namespace quantix {
namespace {

// A colour as three signed 16-bit channels: blue, green, red.
struct Triple {
  int16_t channel[3];
};

// The palette laid out for the search: one array per channel, entries beyond the colour
// count pushed so far away that they never win.
class SearchPalette {
 public:
  SearchPalette(const Triple* palette, int colorCount) : blocks_((colorCount + kBlock - 1) / kBlock) {
    // Far enough never to win, near enough that its key (distance times 256) fits 32 bits.
    constexpr int32_t kOutOfReach = 1000;
    for (int i = 0; i < 256; ++i) {
      const bool used = i < colorCount;
      blue_[i] = used ? palette[i].channel[0] : kOutOfReach;
      green_[i] = used ? palette[i].channel[1] : kOutOfReach;
      red_[i] = used ? palette[i].channel[2] : kOutOfReach;
    }
  }

  // The first entry of the smallest squared RGB distance. Each entry's distance and index
  // make one key, distance above index, so that the smallest key is the nearest entry and,
  // among equally near ones, the first; the keys of a block are computed side by side.
  uint8_t Nearest(int blue, int green, int red) const {
    int32_t best = INT32_MAX;
    for (int block = 0; block < blocks_; ++block) {
      for (int j = 0; j < kBlock; ++j) {
        const int i = block * kBlock + j;
        const int32_t db = blue_[i] - blue, dg = green_[i] - green, dr = red_[i] - red;
        best = std::min(best, (db * db + dg * dg + dr * dr) << 8 | i);
      }
    }
    return static_cast<uint8_t>(best & 0xFF);
  }

 private:
  static constexpr int kBlock = 8;

  int blocks_;
  alignas(64) int32_t blue_[256];
  alignas(64) int32_t green_[256];
  alignas(64) int32_t red_[256];
};

// The buffers of one pass, column x of a line at index x (columns 0 and width + 1 are margins
// that take diffused error and are never read). The error of the line above and the error
// collected for the next line trade places after every line.
struct PassBuffers {
  PassBuffers(size_t columns, uint32_t cells)
      : line(AllocateBuffer(columns * 3 + 3)),
        above(AllocateBuffer((columns + 2) * sizeof(Triple))),
        below(AllocateBuffer((columns + 2) * sizeof(Triple))),
        indices(AllocateBuffer(columns + 3)),
        cache(AllocateBuffer(size_t{cells} * sizeof(uint32_t))),
        columns(columns) {}

  bool Allocated() const { return line && above && below && indices && cache; }

  Buffer line;
  Buffer above;
  Buffer below;
  Buffer indices;
  Buffer cache;
  size_t columns;
};

// Bounds of a work value: a pixel, plus the error from the line above (at most 2/16 + 4/16 +
// 1/16 of 255 from three pixels: 109), plus the share carried along the line (8/16 of 255: 127).
constexpr int kLowestWork = -(31 + 63 + 15) - 127;
constexpr int kHighestWork = 255 + (31 + 63 + 15) + 127;

// Per error value e (-255 to 255), the shares of the line below as the 16-bit digits of one
// integer: the column behind the pixel, its own column (4/16), the column ahead. Left of the
// pixel goes 2/16 and right of it 1/16, whichever way the line runs.
template <int kAhead>
constexpr std::array<int64_t, 511> MakeBelowShares() {
  std::array<int64_t, 511> shares{};
  for (int e = -255; e <= 255; ++e) {
    const int64_t left = (2 * e) / 16, own = (4 * e) / 16, right = e / 16;
    const int64_t behind = kAhead > 0 ? left : right;
    const int64_t ahead = kAhead > 0 ? right : left;
    shares[e + 255] = behind + own * 65536 + ahead * 65536 * 65536;
  }
  return shares;
}
template <int kAhead>
constexpr std::array<int64_t, 511> kBelowShares = MakeBelowShares<kAhead>();

// The cache holds the grid's cells in tiles of 4 x 4 x 4, so that the near colours of
// neighbouring pixels share cache lines whatever axis they differ on.
constexpr uint32_t kTileSide = 4;
constexpr uint32_t kTileCells = kTileSide * kTileSide * kTileSide;

uint32_t TilesPerAxis(const GridTables& grid) {
  return (static_cast<uint32_t>(grid.cellsPerAxis) + kTileSide - 1) / kTileSide;
}

uint32_t CacheCells(const GridTables& grid) {
  const uint32_t tiles = TilesPerAxis(grid);
  return tiles * tiles * tiles * kTileCells;
}

// A share of the error, an integer division truncated towards zero.
template <int kSixteenths>
inline ptrdiff_t Share(ptrdiff_t error) {
  return (kSixteenths * error) / 16;
}

class Mapper {
 public:
  Mapper(Context& context, PassBuffers& buffers)
      : grid_(Grid(context.request.gridLevel)),
        cache_(reinterpret_cast<uint32_t*>(buffers.cache.get())),
        buffers_(buffers),
        above_(reinterpret_cast<Triple*>(buffers.above.get())),
        below_(reinterpret_cast<Triple*>(buffers.below.get())),
        palette_(CopyPalette(context.target)),
        search_(palette_.data(), context.request.colorCount) {
    for (int w = kLowestWork; w <= kHighestWork; ++w) {
      const int v = std::clamp(w, 0, 255);
      const uint32_t level = grid_.level[v];
      const uint32_t tile = level / kTileSide;
      const uint32_t within = level % kTileSide;
      const uint32_t tiles = TilesPerAxis(grid_);
      blueSteps_[w - kLowestWork] = tile * kTileCells + within;
      greenSteps_[w - kLowestWork] = tile * tiles * kTileCells + within * kTileSide;
      redSteps_[w - kLowestWork] = tile * tiles * tiles * kTileCells + within * kTileSide * kTileSide;
    }
    // Entry 0 with any colour but its own can never be a cell's real entry.
    empty_ = Pack(0) ^ 0xFFFFFF00u;
    std::fill(cache_, cache_ + CacheCells(grid_), empty_);
  }

  // Maps the source line now in the line buffer: odd lines right to left, even lines left to
  // right. Each pixel is its source value plus the error from the line above plus half the
  // error of the pixel before it; half goes ahead, 7/16 to the line below.
  void MapLine(int32_t lineNumber) {
    // Every column of the line below is stored whole, so it needs no clearing.
    std::swap(above_, below_);
    if (lineNumber % 2 == 1) {
      MapRun<-1>();
    } else {
      MapRun<+1>();
    }
  }

 private:
  // The error one channel leaves for the line below, gathered while a line runs: each column
  // takes shares from three pixels in a row and is stored once, when its last share is in.
  // The three open columns are the 16-bit digits of one signed integer (x - kAhead, x,
  // x + kAhead from the lowest digit up), so one addition takes all three shares of a pixel.
  template <int kAhead>
  struct BelowWindow {
    int64_t columns = 0;

    // Adds pixel x's error e and returns the finished column x - kAhead.
    int16_t Take(ptrdiff_t e) {
      columns += kBelowShares<kAhead>[e + 255];
      const auto finished = static_cast<int16_t>(columns);
      columns = (columns - finished) >> 16;
      return finished;
    }
    // The column of the last pixel, once the line is done.
    int16_t Last() const { return static_cast<int16_t>(columns); }
  };

  // The channels are written out one by one: the carried shares must stay in registers, as
  // they are the chain that runs through the whole line.
  template <int kAhead>
  void MapRun() {
    const int32_t width = static_cast<int32_t>(buffers_.columns);
    const uint8_t* pixels = buffers_.line.get();
    uint8_t* indices = buffers_.indices.get();
    const Triple* above = above_;
    Triple* below = below_;
    // Pointer-wide, so that the table lookups need no widening on the chain.
    ptrdiff_t carryBlue = 0, carryGreen = 0, carryRed = 0;
    BelowWindow<kAhead> belowBlue, belowGreen, belowRed;
    int32_t x = kAhead < 0 ? width : 1;
    for (int32_t n = 0; n < width; ++n, x += kAhead) {
      const uint8_t* pixel = pixels + 3 * x;
      const int16_t* error = above[x].channel;
      // The cell comes from the unclamped values, so that its lookups need not wait for the clamp.
      const ptrdiff_t rawBlue = ptrdiff_t{pixel[0]} + error[0] + carryBlue;
      const ptrdiff_t rawGreen = ptrdiff_t{pixel[1]} + error[1] + carryGreen;
      const ptrdiff_t rawRed = ptrdiff_t{pixel[2]} + error[2] + carryRed;
      const uint32_t cell = blueSteps_[rawBlue - kLowestWork] + greenSteps_[rawGreen - kLowestWork] +
                            redSteps_[rawRed - kLowestWork];
      const ptrdiff_t blue = std::clamp<ptrdiff_t>(rawBlue, 0, 255);
      const ptrdiff_t green = std::clamp<ptrdiff_t>(rawGreen, 0, 255);
      const ptrdiff_t red = std::clamp<ptrdiff_t>(rawRed, 0, 255);
      uint32_t entry = cache_[cell];
      if (entry == empty_) {
        entry = Pack(search_.Nearest(static_cast<int>(blue), static_cast<int>(green), static_cast<int>(red)));
        cache_[cell] = entry;
      }
      indices[x] = static_cast<uint8_t>(entry);
      const ptrdiff_t eBlue = blue - static_cast<ptrdiff_t>((entry >> 8) & 0xFF);
      const ptrdiff_t eGreen = green - static_cast<ptrdiff_t>((entry >> 16) & 0xFF);
      const ptrdiff_t eRed = red - static_cast<ptrdiff_t>(entry >> 24);
      carryBlue = Share<8>(eBlue);
      carryGreen = Share<8>(eGreen);
      carryRed = Share<8>(eRed);
      Store(below[x - kAhead], belowBlue.Take(eBlue), belowGreen.Take(eGreen), belowRed.Take(eRed));
    }
    // The last column; the margin beyond it is never read.
    Store(below[x - kAhead], belowBlue.Last(), belowGreen.Last(), belowRed.Last());
  }

  static void Store(Triple& column, int16_t blue, int16_t green, int16_t red) {
    column = Triple{{blue, green, red}};
  }

  static std::array<Triple, 256> CopyPalette(const QuantixTargetHeader& target) {
    std::array<Triple, 256> palette;
    for (int i = 0; i < 256; ++i) {
      const RGBQUAD& color = target.colors[i];
      palette[i] = Triple{{color.rgbBlue, color.rgbGreen, color.rgbRed}};
    }
    return palette;
  }

  // A cache entry: the index in the low byte, then its blue, green and red, so that one load
  // gives the pixel both its index and the colour its error is measured against.
  uint32_t Pack(uint8_t index) const {
    const int16_t* c = palette_[index].channel;
    return uint32_t{index} | uint32_t(c[0]) << 8 | uint32_t(c[1]) << 16 | uint32_t(c[2]) << 24;
  }

  const GridTables& grid_;
  uint32_t* cache_;
  uint32_t empty_;
  PassBuffers& buffers_;
  Triple* above_;
  Triple* below_;
  std::array<Triple, 256> palette_;
  SearchPalette search_;
  // Per work value (unclamped) the index steps of its clamped value on each axis.
  static constexpr size_t kWorkValues = kHighestWork - kLowestWork + 1;
  std::array<uint32_t, kWorkValues> blueSteps_;
  std::array<uint32_t, kWorkValues> greenSteps_;
  std::array<uint32_t, kWorkValues> redSteps_;
};

}  // namespace

int32_t MappingPass(Context& context) {
  const QuantixRequest& request = context.request;
  const int32_t width = context.source.biWidth;
  const int32_t height = context.source.biHeight;
  PassBuffers buffers(Columns(width), CacheCells(Grid(request.gridLevel)));
  if (!buffers.Allocated()) return QUANTIX_OUT_OF_MEMORY;
  Mapper mapper(context, buffers);
  for (int32_t y = 1; y <= height; ++y) {
    if (!request.readLine(context.sourceHandle, y, height, width, buffers.line.get() + 3)) {
      return QUANTIX_READ_FAILED;
    }
    mapper.MapLine(y);
    if (!request.writeLine(context.targetHandle, y, height, width, buffers.indices.get() + 1)) {
      return QUANTIX_WRITE_FAILED;
    }
    if (!request.progress(QUANTIX_PHASE_MAPPING, y, height)) return QUANTIX_CANCELLED;
  }
  return QUANTIX_OK;
}

}  // namespace quantix
