// Private helpers shared by the bmpkit exports: file layout, sizes and C stream handling.
#ifndef BMPKIT_BMP_LAYOUT_H
#define BMPKIT_BMP_LAYOUT_H

#include <bit>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "bmpkit.h"

namespace bmpkit {

// The records are read and written as they lie in memory.
static_assert(std::endian::native == std::endian::little, "BMP records are little-endian");

constexpr uint16_t kBmpType = 0x4D42;  // "BM"
constexpr uint32_t kFileHeaderSize = sizeof(BITMAPFILEHEADER);
constexpr uint32_t kInfoHeaderSize = sizeof(BITMAPINFOHEADER);
constexpr uint32_t kHeadersSize = kFileHeaderSize + kInfoHeaderSize;
constexpr uint32_t kMaxColorTableSize = 256 * sizeof(RGBQUAD);

// Bytes of colour table that a picture of this many bits per pixel carries: 2, 16 or 256
// entries for 1, 4 and 8 bits, none otherwise.
uint32_t colorTableSize(uint64_t bits_per_pixel);

// Bytes of one pixel row, padded to a multiple of 4.
uint64_t rowStride(uint64_t width, uint64_t bits_per_pixel);

// stride x height, or false when the product does not fit 64 bits.
bool pixelSize(uint64_t stride, uint64_t height, uint64_t* bytes);

// The validation result of a pair of headers (BMPKIT_NOT_REAL or (compression << 16) | bits).
int32_t validationResult(const BITMAPFILEHEADER& file_header, const BITMAPINFOHEADER& info);

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Opens `path` for binary reading; null for a null path, a file that cannot be opened, or
// anything but a regular file (a named pipe would block the caller, a folder reads nothing).
File openForReading(const char* path);

// Reads exactly `bytes` bytes; false on a short read.
bool readWhole(std::FILE* file, void* buffer, uint64_t bytes);

}  // namespace bmpkit

#endif  // BMPKIT_BMP_LAYOUT_H
