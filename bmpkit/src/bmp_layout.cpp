#include "bmp_layout.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace bmpkit {

namespace {

bool isSupportedBitCount(uint32_t bits) {
  return bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32;
}

// The result carries the compression code in its high 16 bits as a non-negative number, so a
// code that does not fit in 15 bits would be truncated or read as "not real".
constexpr uint32_t kMaxCompressionCode = 0x7FFF;

}  // namespace

uint32_t colorTableSize(uint64_t bits_per_pixel) {
  switch (bits_per_pixel) {
    case 1:
      return 2 * sizeof(RGBQUAD);
    case 4:
      return 16 * sizeof(RGBQUAD);
    case 8:
      return 256 * sizeof(RGBQUAD);
    default:
      return 0;
  }
}

uint64_t rowStride(uint64_t width, uint64_t bits_per_pixel) {
  return ((width * bits_per_pixel + 31) & ~uint64_t{31}) / 8;
}

bool pixelSize(uint64_t stride, uint64_t height, uint64_t* bytes) {
  return !__builtin_mul_overflow(stride, height, bytes);
}

int32_t validationResult(const BITMAPFILEHEADER& file_header, const BITMAPINFOHEADER& info) {
  const bool real = file_header.bfType == kBmpType && info.biSize == kInfoHeaderSize &&
                    info.biHeight > 0 && info.biWidth > 0 && info.biPlanes == 1 &&
                    isSupportedBitCount(info.biBitCount) &&
                    (info.biCompression == BI_RGB || info.biSizeImage != 0) &&
                    info.biCompression <= kMaxCompressionCode;
  if (!real) return BMPKIT_NOT_REAL;
  return static_cast<int32_t>((info.biCompression << 16) | info.biBitCount);
}

File openForReading(const char* path) {
  if (!path) return nullptr;
  // Without O_NONBLOCK the open of a named pipe would wait for a writer.
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    close(fd);
    return nullptr;
  }
  File file(fdopen(fd, "rb"));
  if (!file) close(fd);
  return file;
}

bool readWhole(std::FILE* file, void* buffer, uint64_t bytes) {
  return bytes == 0 || std::fread(buffer, 1, bytes, file) == bytes;
}

}  // namespace bmpkit
