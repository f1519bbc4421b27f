// Saving a SplitDib as a BMP file.
#include <cstring>

#include "bmp_layout.h"

using namespace bmpkit;

namespace {

struct SaveLayout {
  uint32_t table_size = 0;
  uint64_t pixel_bytes = 0;
};

// Sizes from the caller's info header. A negative width or height, or a file too long for the
// 32-bit size field, describes nothing that can be written.
bool saveLayout(const BITMAPINFOHEADER& info, SaveLayout* layout) {
  if (info.biWidth < 0 || info.biHeight < 0) return false;
  const uint64_t bits_per_pixel = uint64_t{info.biBitCount} * info.biPlanes;
  layout->table_size = colorTableSize(bits_per_pixel);
  const uint64_t stride = rowStride(static_cast<uint64_t>(info.biWidth), bits_per_pixel);
  return pixelSize(stride, static_cast<uint64_t>(info.biHeight), &layout->pixel_bytes) &&
         layout->pixel_bytes <= UINT32_MAX - kHeadersSize - layout->table_size;
}

bool writeWhole(std::FILE* file, const void* data, uint64_t bytes) {
  return bytes == 0 || std::fwrite(data, 1, bytes, file) == bytes;
}

}  // namespace

extern "C" BMPKIT_EXPORT int32_t WINAPI SaveBITMAPFILE(const char* path, const SplitDib* dib) {
  if (!dib || !dib->header || !dib->bits) return BMPKIT_SAVE_NO_PICTURE;
  BITMAPINFOHEADER info;
  std::memcpy(&info, dib->header, sizeof info);
  SaveLayout layout;
  if (!saveLayout(info, &layout)) return BMPKIT_SAVE_NO_PICTURE;

  BITMAPFILEHEADER file_header{};
  file_header.bfType = kBmpType;
  file_header.bfOffBits = kHeadersSize + layout.table_size;
  file_header.bfSize = static_cast<uint32_t>(file_header.bfOffBits + layout.pixel_bytes);

  std::FILE* file = path ? std::fopen(path, "wb") : nullptr;
  if (!file) return BMPKIT_SAVE_CANNOT_CREATE;
  const bool written = writeWhole(file, &file_header, kFileHeaderSize) &&
                       writeWhole(file, dib->header, kInfoHeaderSize + layout.table_size) &&
                       writeWhole(file, dib->bits, layout.pixel_bytes);
  // Buffered bytes reach the disk only at close, so a failing close is a failed write too.
  const bool closed = std::fclose(file) == 0;
  return written && closed ? BMPKIT_SAVE_OK : BMPKIT_SAVE_WRITE_FAILED;
}
