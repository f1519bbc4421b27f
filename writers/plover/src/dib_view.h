#ifndef PLOVER_DIB_VIEW_H
#define PLOVER_DIB_VIEW_H

#include <cstddef>
#include <cstdint>

namespace plover {

// A checked view of a SplitDib: the caller's blocks, read in place.
struct DibView {
  uint32_t width = 0;
  uint32_t height = 0;
  unsigned bitCount = 0;
  size_t stride = 0;                // bytes per row, padding included
  const uint8_t* bits = nullptr;    // the bottom row first
  const uint8_t* table = nullptr;   // RGBQUAD entries, for 1, 4 and 8 bits
  unsigned tableEntries = 0;

  const uint8_t* Row(uint32_t fromTop) const { return bits + size_t(height - 1 - fromTop) * stride; }
};

// Checks the info header and fills `view`; a PLOVER_* result.
int32_t ReadDib(const void* header, const void* bits, DibView& view);

// The palette index of pixel x of a row of 1, 4 or 8 bits.
inline unsigned IndexAt(const uint8_t* row, uint32_t x, unsigned bitCount) {
  const unsigned perByte = 8 / bitCount;
  const unsigned shift = 8 - bitCount * (x % perByte + 1);
  return (row[x / perByte] >> shift) & ((1u << bitCount) - 1);
}

}  // namespace plover

#endif
