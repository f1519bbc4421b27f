#ifndef KESTREL_JPEG_ENCODER_H
#define KESTREL_JPEG_ENCODER_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace kestrel {

// A checked 24-bit DIB, read in place: BGR pixels, the bottom row first.
struct BgrPicture {
  uint32_t width = 0;
  uint32_t height = 0;
  size_t stride = 0;
  const uint8_t* bits = nullptr;

  const uint8_t* Row(uint32_t fromTop) const { return bits + size_t(height - 1 - fromTop) * stride; }
};

// Encodes the picture as JPEG into `out` with the options of `word`; a KESTREL_* result.
int32_t EncodeJpeg(FILE* out, const BgrPicture& picture, int32_t word);

}  // namespace kestrel

#endif
