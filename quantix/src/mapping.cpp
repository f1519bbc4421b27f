// The mapping pass: each pixel takes the nearest colour of the table, looked up through a cache
// on the colour grid, and its error is diffused to the pixels still to come, in serpentine
// order (odd lines right to left, even lines left to right).
#include <algorithm>
#include <climits>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "quantix_internal.h"
#include "read_ahead.h"

namespace quantix {
namespace {

// A colour as three signed 16-bit channels: blue, green, red.
struct Triple {
  int16_t channel[3];
};

// The palette laid out for the search, four entries to a group: blue and green side by side,
// then red beside a zero, so that one multiply-add of 16-bit differences gives two channels'
// squared distance. Entries beyond the colour count are pushed so far away that they never win.
class SearchPalette {
 public:
  SearchPalette(const Triple* palette, int colorCount) : groups_((colorCount + 2 * kGroup - 1) / (2 * kGroup) * 2) {
    // Far enough never to win, near enough that its key (distance times 256) fits 32 bits.
    constexpr int16_t kOutOfReach = 1000;
    for (int i = 0; i < 256; ++i) {
      const bool used = i < colorCount;
      int16_t* blueGreen = blueGreen_[i / kGroup] + 2 * (i % kGroup);
      int16_t* redZero = redZero_[i / kGroup] + 2 * (i % kGroup);
      blueGreen[0] = used ? palette[i].channel[0] : kOutOfReach;
      blueGreen[1] = used ? palette[i].channel[1] : kOutOfReach;
      redZero[0] = used ? palette[i].channel[2] : kOutOfReach;
      redZero[1] = 0;
    }
  }

  // The first entry of the smallest squared RGB distance. Each entry's distance and index
  // make one key, distance above index, so that the smallest key is the nearest entry and,
  // among equally near ones, the first.
  uint8_t Nearest(int blue, int green, int red) const {
#if defined(__SSE2__)
    const __m128i queryBlueGreen = _mm_set1_epi32(static_cast<int32_t>(uint32_t(green) << 16 | uint32_t(blue)));
    const __m128i queryRed = _mm_set1_epi32(red);
    // Two groups a round into two minima, so that each comparison need not wait for the last.
    __m128i index = _mm_setr_epi32(0, 1, 2, 3);
    const __m128i step = _mm_set1_epi32(kGroup);
    __m128i even = _mm_set1_epi32(INT32_MAX), odd = even;
    for (int group = 0; group < groups_; group += 2) {
      even = Smaller(even, Key(group, queryBlueGreen, queryRed, index));
      index = _mm_add_epi32(index, step);
      odd = Smaller(odd, Key(group + 1, queryBlueGreen, queryRed, index));
      index = _mm_add_epi32(index, step);
    }
    alignas(16) int32_t keys[kGroup];
    _mm_store_si128(reinterpret_cast<__m128i*>(keys), Smaller(even, odd));
    return static_cast<uint8_t>(*std::min_element(keys, keys + kGroup) & 0xFF);
#else
    int32_t best = INT32_MAX;
    for (int i = 0; i < groups_ * kGroup; ++i) {
      const int32_t db = blueGreen_[i / kGroup][2 * (i % kGroup)] - blue;
      const int32_t dg = blueGreen_[i / kGroup][2 * (i % kGroup) + 1] - green;
      const int32_t dr = redZero_[i / kGroup][2 * (i % kGroup)] - red;
      best = std::min(best, (db * db + dg * dg + dr * dr) << 8 | i);
    }
    return static_cast<uint8_t>(best & 0xFF);
#endif
  }

 private:
  static constexpr int kGroup = 4;

#if defined(__SSE2__)
  // The keys of one group's four entries.
  __m128i Key(int group, __m128i queryBlueGreen, __m128i queryRed, __m128i index) const {
    const __m128i dbg = _mm_sub_epi16(Load(blueGreen_[group]), queryBlueGreen);
    const __m128i drz = _mm_sub_epi16(Load(redZero_[group]), queryRed);
    const __m128i distance = _mm_add_epi32(_mm_madd_epi16(dbg, dbg), _mm_madd_epi16(drz, drz));
    return _mm_or_si128(_mm_slli_epi32(distance, 8), index);
  }

  static __m128i Smaller(__m128i a, __m128i b) {
    const __m128i less = _mm_cmplt_epi32(a, b);
    return _mm_or_si128(_mm_and_si128(less, a), _mm_andnot_si128(less, b));
  }

  static __m128i Load(const int16_t* group) { return _mm_load_si128(reinterpret_cast<const __m128i*>(group)); }
#endif

  int groups_;
  alignas(16) int16_t blueGreen_[256 / kGroup][2 * kGroup];
  alignas(16) int16_t redZero_[256 / kGroup][2 * kGroup];
};

// The buffers of one pass, column x of a line at index x (columns 0 and width + 1 are margins
// that take diffused error and are never read). One line of triples serves both as the work
// line and as the error line: a column's work value is read just before the error for the line
// below is stored in the column behind it, which the line has already passed. Between lines it
// holds the error for the next line (offset by kErrorBias), which the next line's pixels are
// then added to.
struct PassBuffers {
  PassBuffers(size_t columns, uint32_t cells)
      : work(AllocateBuffer((columns + 2) * sizeof(Triple))),
        cache(AllocateBuffer(size_t{cells} * sizeof(uint32_t))),
        columns(columns) {}

  bool Allocated() const { return work && cache; }

  Buffer work;
  Buffer cache;
  size_t columns;
};

// Bounds of a work value: a pixel, plus the error from the line above (at most 2/16 + 4/16 +
// 1/16 of 255 from three pixels: 109), plus the share carried along the line (8/16 of 255: 127).
constexpr int kLowestWork = -(31 + 63 + 15) - 127;
constexpr int kHighestWork = 255 + (31 + 63 + 15) + 127;

// The loop looks work values up doubled: twice the pixel and the error from above, plus the
// error e of the pixel before, plus 1 when e is negative. Halving that, rounded down, gives the
// work value with e's half truncated towards zero, so the half needs no division on the chain.
constexpr int kLowestDoubled = 2 * kLowestWork;
constexpr int kHighestDoubled = 2 * kHighestWork + 1;

// The error a line leaves for the line below is stored offset by this, so that a finished
// column is the low 16 bits of the running sum as they stand (see TakeShares).
constexpr uint16_t kErrorBias = 0x8000;

inline int16_t Unbiased(int16_t stored) { return static_cast<int16_t>(static_cast<uint16_t>(stored) ^ kErrorBias); }

// Per error value e (-255 to 255), the shares of the line below as the 16-bit digits of one
// integer: the column behind the pixel, its own column (4/16), the column ahead. Left of the
// pixel goes 2/16 and right of it 1/16, whichever way the line runs. The column behind, which
// the pixel finishes, also takes kErrorBias.
template <int kAhead>
constexpr std::array<int64_t, 511> MakeBelowShares() {
  std::array<int64_t, 511> shares{};
  for (int e = -255; e <= 255; ++e) {
    const int64_t left = (2 * e) / 16, own = (4 * e) / 16, right = e / 16;
    const int64_t behind = kAhead > 0 ? left : right;
    const int64_t ahead = kAhead > 0 ? right : left;
    shares[e + 255] = behind + kErrorBias + own * 65536 + ahead * 65536 * 65536;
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

// A cache entry is four bytes: the index, then its blue, green and red, so that one cache line
// gives the pixel both its index and the colours its errors are measured against.
constexpr uint32_t kEntryBytes = 4;

class Mapper {
 public:
  Mapper(Context& context, PassBuffers& buffers)
      : grid_(Grid(context.request.gridLevel)),
        cache_(buffers.cache.get()),
        buffers_(buffers),
        work_(reinterpret_cast<int16_t*>(buffers.work.get())),
        palette_(CopyPalette(context.target)),
        search_(palette_.data(), context.request.colorCount) {
    const uint32_t tiles = TilesPerAxis(grid_);
    for (int doubled = kLowestDoubled; doubled <= kHighestDoubled; ++doubled) {
      const int v = std::clamp(doubled >> 1, 0, 255);
      const uint32_t level = grid_.level[v];
      const uint32_t tile = level / kTileSide;
      const uint32_t within = level % kTileSide;
      const size_t i = doubled - kLowestDoubled;
      values_[i] = static_cast<uint8_t>(v);
      blueCells_[i] = cache_ + kEntryBytes * (tile * kTileCells + within);
      greenOffsets_[i] = kEntryBytes * (tile * tiles * kTileCells + within * kTileSide);
      redOffsets_[i] = kEntryBytes * (tile * tiles * tiles * kTileCells + within * kTileSide * kTileSide);
    }
    // Entry 0 with any colour but its own can never be a cell's real entry.
    const int16_t* first = palette_[0].channel;
    const uint8_t emptyBytes[kEntryBytes] = {0, static_cast<uint8_t>(~first[0]), static_cast<uint8_t>(~first[1]),
                                             static_cast<uint8_t>(~first[2])};
    std::memcpy(&empty_, emptyBytes, sizeof empty_);
    uint32_t* cells = reinterpret_cast<uint32_t*>(cache_);
    std::fill(cells, cells + CacheCells(grid_), empty_);
    // No error yet for the first line.
    std::fill(work_, work_ + 3 * (buffers.columns + 2), static_cast<int16_t>(kErrorBias));
  }

  // Maps a source line: odd lines right to left, even lines left to right. Each pixel is its
  // source value plus the error from the line above plus half the error of the pixel before it;
  // half goes ahead, 7/16 to the line below.
  void MapLine(int32_t lineNumber, const uint8_t* pixels, uint8_t* indices) {
    AddPixels(pixels);
    if (lineNumber % 2 == 1) {
      MapRun<-1>(indices);
    } else {
      MapRun<+1>(indices);
    }
  }

 private:
  // Adds the source line to the error the line above left in the work line, doubled for the
  // lookup.
  void AddPixels(const uint8_t* __restrict pixels) {
    const size_t values = buffers_.columns * 3;
    int16_t* __restrict work = work_ + 3;
    for (size_t i = 0; i < values; ++i) work[i] = static_cast<int16_t>(2 * (Unbiased(work[i]) + pixels[i]));
  }

  // The chain that runs through the whole line is error -> work value -> cell -> cache entry ->
  // next error; everything else (the line below, the index line) hangs off it, so the chain is
  // kept as short as it goes: one table load per channel gives its part of the cell's address
  // (blue's already holds the cache's), one addition joins green and red to it, and each
  // channel's palette colour is loaded from the entry itself, with no extraction.
  template <int kAhead>
  void MapRun(uint8_t* __restrict indices) {
    const ptrdiff_t width = static_cast<ptrdiff_t>(buffers_.columns);
    int16_t* __restrict work = work_;
    const uint32_t empty = empty_;
    const uint8_t* values = values_.data() - kLowestDoubled;
    uint8_t* const* blueCells = blueCells_.data() - kLowestDoubled;
    const uint32_t* greenOffsets = greenOffsets_.data() - kLowestDoubled;
    const uint32_t* redOffsets = redOffsets_.data() - kLowestDoubled;
    const int64_t* shares = (kAhead < 0 ? backwardShares_ : forwardShares_).data() + 255;
    int64_t belowBlue = 0, belowGreen = 0, belowRed = 0;
    ptrdiff_t x = kAhead < 0 ? width : 1;
    const ptrdiff_t end = kAhead < 0 ? 0 : width + 1;
    // The doubled work values of the pixel now mapped, with the error of the one before.
    ptrdiff_t blue = work[3 * x], green = work[3 * x + 1], red = work[3 * x + 2];
    for (; x != end; x += kAhead) {
      uint8_t* entry = blueCells[blue] + (greenOffsets[green] + redOffsets[red]);
      const size_t targetBlue = values[blue], targetGreen = values[green], targetRed = values[red];
      uint32_t word;
      std::memcpy(&word, entry, sizeof word);
      if (word == empty) [[unlikely]] Fill(entry, targetBlue, targetGreen, targetRed);
      indices[x] = entry[0];
      // The margin beyond the last pixel is read as its pixel ahead and never used.
      const int16_t* ahead = work + 3 * (x + kAhead);
      const Passed passedBlue = PassOn(targetBlue, entry[1], ahead[0]);
      const Passed passedGreen = PassOn(targetGreen, entry[2], ahead[1]);
      const Passed passedRed = PassOn(targetRed, entry[3], ahead[2]);
      blue = passedBlue.aheadWork;
      green = passedGreen.aheadWork;
      red = passedRed.aheadWork;
      int16_t* finished = work + 3 * (x - kAhead);
      finished[0] = TakeShares(belowBlue, shares[passedBlue.error]);
      finished[1] = TakeShares(belowGreen, shares[passedGreen.error]);
      finished[2] = TakeShares(belowRed, shares[passedRed.error]);
    }
    // The last column; the margin beyond it is never read.
    int16_t* last = work + 3 * (x - kAhead);
    last[0] = static_cast<int16_t>(belowBlue + kErrorBias);
    last[1] = static_cast<int16_t>(belowGreen + kErrorBias);
    last[2] = static_cast<int16_t>(belowRed + kErrorBias);
  }

  // The error e of one channel (target value minus palette value) and the doubled work value
  // of the pixel ahead with e passed on: plus e, plus 1 when e is negative, which is the borrow
  // of the subtraction itself.
  struct Passed {
    ptrdiff_t error;
    ptrdiff_t aheadWork;
  };
  static Passed PassOn(size_t target, size_t palette, int16_t aheadWork) {
    const auto error = static_cast<ptrdiff_t>(target - palette);
    return {error, aheadWork + error + (target < palette)};
  }

  // Searches the palette for the first pixel to reach a cell and gives the cell its entry.
  // Kept out of line: it runs once per cell, and inline it would take the loop's registers.
  [[gnu::noinline]] void Fill(uint8_t* entry, size_t blue, size_t green, size_t red) const {
    const uint8_t index = search_.Nearest(static_cast<int>(blue), static_cast<int>(green), static_cast<int>(red));
    const int16_t* color = palette_[index].channel;
    entry[0] = index;
    for (int channel = 0; channel < 3; ++channel) entry[1 + channel] = static_cast<uint8_t>(color[channel]);
  }

  // The error one channel leaves for the line below, gathered while a line runs: each column
  // takes shares from three pixels in a row and is stored once, when its last share is in.
  // The three open columns are the 16-bit digits of one signed integer (x - kAhead, x,
  // x + kAhead from the lowest digit up), so one addition takes all three shares of a pixel;
  // this returns the finished column x - kAhead and moves the window on. The bias that comes
  // with the finished column's last share keeps its digit between 0 and 65535: its low 16 bits
  // are the stored value as they stand, and the shift leaves the open columns exact.
  static int16_t TakeShares(int64_t& columns, int64_t pixelShares) {
    columns += pixelShares;
    const auto finished = static_cast<int16_t>(columns);
    columns >>= 16;
    return finished;
  }

  static std::array<Triple, 256> CopyPalette(const QuantixTargetHeader& target) {
    std::array<Triple, 256> palette;
    for (int i = 0; i < 256; ++i) {
      const RGBQUAD& color = target.colors[i];
      palette[i] = Triple{{color.rgbBlue, color.rgbGreen, color.rgbRed}};
    }
    return palette;
  }

  const GridTables& grid_;
  uint8_t* cache_;
  uint32_t empty_;
  PassBuffers& buffers_;
  int16_t* work_;
  std::array<Triple, 256> palette_;
  SearchPalette search_;
  // Per doubled work value (unclamped): its clamped value, and the byte offsets of that value's
  // level in the cache on each axis (blue's as the address in the cache, which the other two
  // are added to).
  static constexpr size_t kWorkValues = kHighestDoubled - kLowestDoubled + 1;
  std::array<uint8_t, kWorkValues> values_;
  std::array<uint8_t*, kWorkValues> blueCells_;
  std::array<uint32_t, kWorkValues> greenOffsets_;
  std::array<uint32_t, kWorkValues> redOffsets_;
  // Copies of the share tables beside the step tables, so that the loop reaches every table
  // from one base register.
  std::array<int64_t, 511> backwardShares_ = kBelowShares<-1>;
  std::array<int64_t, 511> forwardShares_ = kBelowShares<+1>;
};

}  // namespace

int32_t MappingPass(Context& context) {
  const QuantixRequest& request = context.request;
  const int32_t width = context.source.biWidth;
  const int32_t height = context.source.biHeight;
  PassBuffers buffers(Columns(width), CacheCells(Grid(request.gridLevel)));
  LineReader lines(context);
  LineWriter out(context);
  if (!buffers.Allocated() || !lines.Allocated() || !out.Allocated()) return QUANTIX_OUT_OF_MEMORY;
  Mapper mapper(context, buffers);
  for (int32_t y = 1; y <= height; ++y) {
    const uint8_t* pixels = lines.Take(y);
    if (!pixels) return QUANTIX_READ_FAILED;
    // The indices go from index 1 of their line; MapRun writes them at their columns.
    mapper.MapLine(y, pixels, out.Place(y));
    if (!out.Done(y)) return QUANTIX_WRITE_FAILED;
    if (!request.progress(QUANTIX_PHASE_MAPPING, y, height)) return QUANTIX_CANCELLED;
  }
  return out.Finish() ? QUANTIX_OK : QUANTIX_WRITE_FAILED;
}

}  // namespace quantix
