#ifndef PLOVER_PICTURE_DATA_H
#define PLOVER_PICTURE_DATA_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace plover {

// The threads one PNG's picture data is compressed on: VISTELLE_PNG_THREADS when it holds a
// number from 1 to 256 (a batch converter running N processes sets it to its cores / N), else
// the cores this process may run on.
unsigned PictureDataThreads();

// The rows of a picture (or of one pass of an interlaced one) in PNG byte order, one at a time:
// fills `out` with the `rowBytes` bytes of row y (0 = top).
using RowMaker = std::function<void(uint32_t y, uint8_t* out)>;

struct PictureRows {
  uint32_t height = 0;
  size_t rowBytes = 0;
  unsigned pixelBytes = 1;  // bytes of one whole pixel, at least 1: the filters' left neighbour
  bool filtered = true;     // false: every row keeps filter type 0
  RowMaker make;
};

// The zlib stream of the filtered rows of the images one after the other (one picture, or the
// seven passes of an interlaced one), compressed at `level` on `threads` threads.
// Each row is filtered as the smallest sum of absolute byte values picks (the first of equal
// filters); the rows are deflated in slices, each primed with the 32 KiB before it and ended with
// a sync flush, so the slices join into one stream. The bytes do not depend on `threads`.
std::vector<uint8_t> CompressPictureData(const std::vector<PictureRows>& images, int level, unsigned threads);

}  // namespace plover

#endif
