// Small helpers for the bmpkit tests: a scratch folder and BMP files built byte by byte.
#ifndef BMPKIT_TEST_FILES_H
#define BMPKIT_TEST_FILES_H

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "bmpkit.h"

using Bytes = std::vector<uint8_t>;

// A folder of its own under the system temporary folder, removed with everything in it.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  std::string file(const std::string& name) const { return (root_ / name).string(); }

 private:
  std::filesystem::path root_;
};

Bytes readBytes(const std::string& path);
void writeBytes(const std::string& path, const Bytes& bytes);

// Describes a BMP file to build; the defaults give a real 2 x 2 24-bit picture.
struct BmpRecipe {
  uint16_t type = 0x4D42;
  int32_t width = 2;
  int32_t height = 2;
  uint16_t planes = 1;
  uint16_t bit_count = 24;
  uint32_t compression = BI_RGB;
  uint32_t image_size = 0;
  uint32_t info_size = 40;   // a larger value writes a longer info header, zero-padded
  int table_entries = -1;    // -1: as many as the bit count calls for
  uint32_t gap = 0;          // bytes of 0xEE between the colour table and the pixels
  int64_t offset = -1;       // -1: right after the colour table and the gap
  int64_t pixel_bytes = -1;  // -1: stride x height of the picture, whatever the signs
};

// Builds the file; colour-table entry i is (i, 2i, 3i, 0) and pixel byte i is (7i + 1) mod 256.
Bytes buildBmp(const BmpRecipe& recipe);

uint32_t strideOf(int32_t width, int bits_per_pixel);

// Frees both blocks of a loaded picture; each must be a live block of the platform layer.
void freeDib(SplitDib& dib);

#endif  // BMPKIT_TEST_FILES_H
