// The mapping pass: each pixel takes the nearest colour of the table, looked up through a cache
// on the colour grid, and its error is diffused to the pixels still to come, in serpentine
// order (odd lines right to left, even lines left to right).
#include <algorithm>
#include <cstring>

#include "quantix_internal.h"

namespace quantix {
namespace {

constexpr uint16_t kNoIndex = 0xFFFF;

constexpr std::array<int32_t, 256> MakeSquares() {
  std::array<int32_t, 256> squares{};
  for (int n = 0; n < 256; ++n) squares[n] = n * n;
  return squares;
}
constexpr std::array<int32_t, 256> kSquares = MakeSquares();

// A colour as three signed 16-bit channels: blue, green, red.
struct Triple {
  int16_t channel[3];
};

int32_t Square(int difference) { return kSquares[difference < 0 ? -difference : difference]; }

// The first entry of the smallest squared RGB distance; partial sums stop as soon as they
// reach the best distance so far, starting with blue.
uint8_t NearestEntry(const Triple* palette, int colorCount, const int target[3]) {
  int32_t best = 0x7FFFFFFF;
  int found = 0;
  for (int i = 0; i < colorCount; ++i) {
    const int16_t* entry = palette[i].channel;
    int32_t d = Square(target[0] - entry[0]);
    if (d >= best) continue;
    d += Square(target[1] - entry[1]);
    if (d >= best) continue;
    d += Square(target[2] - entry[2]);
    if (d < best) {
      best = d;
      found = i;
    }
  }
  return static_cast<uint8_t>(found);
}

// The buffers of one pass, column x of a line at index x (columns 0 and width + 1 are margins).
struct PassBuffers {
  explicit PassBuffers(size_t columns)
      : line(AllocateBuffer(columns * 3 + 3)),
        work(AllocateBuffer((columns + 2) * sizeof(Triple))),
        error(AllocateBuffer((columns + 2) * sizeof(Triple))),
        indices(AllocateBuffer(columns + 3)),
        columns(columns) {}

  bool Allocated() const { return line && work && error && indices; }
  Triple* Work() const { return reinterpret_cast<Triple*>(work.get()); }
  Triple* Error() const { return reinterpret_cast<Triple*>(error.get()); }

  Buffer line;
  Buffer work;
  Buffer error;
  Buffer indices;
  size_t columns;
};

class Mapper {
 public:
  Mapper(Context& context, const PassBuffers& buffers)
      : grid_(Grid(context.request.gridLevel)),
        cache_(context.grid),
        colorCount_(context.request.colorCount),
        buffers_(buffers) {
    std::fill(cache_, cache_ + grid_.cellCount, kNoIndex);
    for (int i = 0; i < 256; ++i) {
      const RGBQUAD& color = context.target.colors[i];
      palette_[i] = Triple{{color.rgbBlue, color.rgbGreen, color.rgbRed}};
    }
  }

  // Maps the source line now in the line buffer (odd lines run right to left).
  void MapLine(int32_t lineNumber) {
    const int32_t width = static_cast<int32_t>(buffers_.columns);
    Triple* work = buffers_.Work();
    Triple* error = buffers_.Error();
    const uint8_t* pixels = buffers_.line.get();
    for (int32_t x = 1; x <= width; ++x) {
      for (int c = 0; c < 3; ++c) {
        work[x].channel[c] = static_cast<int16_t>(pixels[3 * x + c] + error[x].channel[c]);
      }
    }
    std::memset(error, 0, (buffers_.columns + 2) * sizeof(Triple));
    if (lineNumber % 2 == 1) {
      for (int32_t x = width; x >= 1; --x) MapPixel(x, -1);
    } else {
      for (int32_t x = 1; x <= width; ++x) MapPixel(x, +1);
    }
  }

 private:
  void MapPixel(int32_t x, int ahead) {
    Triple* work = buffers_.Work();
    Triple* error = buffers_.Error();
    int target[3];
    for (int c = 0; c < 3; ++c) target[c] = std::clamp<int>(work[x].channel[c], 0, 255);
    uint16_t& cached = cache_[CellOf(grid_, target[0], target[1], target[2])];
    if (cached == kNoIndex) cached = NearestEntry(palette_, colorCount_, target);
    const uint8_t index = static_cast<uint8_t>(cached);
    buffers_.indices.get()[x] = index;
    for (int c = 0; c < 3; ++c) {
      const int e = target[c] - palette_[index].channel[c];
      work[x + ahead].channel[c] = static_cast<int16_t>(work[x + ahead].channel[c] + (8 * e) / 16);
      error[x - 1].channel[c] = static_cast<int16_t>(error[x - 1].channel[c] + (2 * e) / 16);
      error[x].channel[c] = static_cast<int16_t>(error[x].channel[c] + (4 * e) / 16);
      error[x + 1].channel[c] = static_cast<int16_t>(error[x + 1].channel[c] + e / 16);
    }
  }

  const GridTables& grid_;
  uint16_t* cache_;
  int colorCount_;
  const PassBuffers& buffers_;
  Triple palette_[256];
};

}  // namespace

int32_t MappingPass(Context& context) {
  const QuantixRequest& request = context.request;
  const int32_t width = context.source.biWidth;
  const int32_t height = context.source.biHeight;
  PassBuffers buffers(Columns(width));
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
