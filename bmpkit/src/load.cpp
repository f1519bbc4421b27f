// Loading a real uncompressed BMP into a SplitDib.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "bmp_layout.h"
#include "vistelle_platform.h"

using namespace bmpkit;

namespace {

// The header block as read from the file, before it is copied into the block handed out.
union HeaderBlock {
  BITMAPINFOHEADER info;
  unsigned char bytes[kInfoHeaderSize + kMaxColorTableSize];
};

// What the second pass learnt from the file: everything needed to allocate and read.
struct Layout {
  HeaderBlock block{};
  uint32_t block_size = 0;
  uint32_t pixel_offset = 0;
  uint64_t pixel_bytes = 0;
};

bool fileLength(std::FILE* file, uint64_t* length) {
  struct stat status;
  if (fstat(fileno(file), &status) != 0 || status.st_size < 0) return false;
  *length = static_cast<uint64_t>(status.st_size);
  return true;
}

// Reads the headers and the colour table of an opened file and checks every size they give
// against the file's real length. The file may have changed since it was validated, so the
// headers read here are checked again and are the only ones sizes are taken from.
int32_t readLayout(std::FILE* file, Layout* layout) {
  BITMAPFILEHEADER file_header;
  if (!readWhole(file, &file_header, kFileHeaderSize)) return BMPKIT_LOAD_TRUNCATED;
  // Pixels that would start inside the headers cannot be told apart from them.
  if (file_header.bfOffBits < kHeadersSize) return BMPKIT_LOAD_NOT_LOADABLE;
  if (!readWhole(file, &layout->block.info, kInfoHeaderSize)) return BMPKIT_LOAD_TRUNCATED;
  const BITMAPINFOHEADER& info = layout->block.info;
  const int32_t kind = validationResult(file_header, info);
  if (kind < 1 || kind > 32) return BMPKIT_LOAD_NOT_LOADABLE;

  layout->block_size = kInfoHeaderSize + colorTableSize(info.biBitCount);
  layout->pixel_offset = file_header.bfOffBits;
  const uint32_t stored = file_header.bfOffBits - kFileHeaderSize;
  const uint32_t table_read = std::min(stored, layout->block_size) - kInfoHeaderSize;
  if (!readWhole(file, layout->block.bytes + kInfoHeaderSize, table_read)) return BMPKIT_LOAD_TRUNCATED;

  const uint64_t stride = rowStride(static_cast<uint64_t>(info.biWidth), info.biBitCount);
  uint64_t length = 0;
  if (!pixelSize(stride, static_cast<uint64_t>(info.biHeight), &layout->pixel_bytes) ||
      !fileLength(file, &length) || layout->pixel_offset > length ||
      layout->pixel_bytes > length - layout->pixel_offset)
    return BMPKIT_LOAD_TRUNCATED;
  // A gap or a longer colour table before the pixels is skipped, never read into the block.
  if (stored > layout->block_size && fseeko(file, layout->pixel_offset, SEEK_SET) != 0)
    return BMPKIT_LOAD_TRUNCATED;
  return BMPKIT_LOAD_OK;
}

int32_t loadOpened(std::FILE* file, SplitDib* dib) {
  Layout layout;
  if (const int32_t result = readLayout(file, &layout); result != BMPKIT_LOAD_OK) return result;
  void* header = GlobalAlloc(GMEM_FIXED | GMEM_ZEROINIT, layout.block_size);
  if (!header) return BMPKIT_LOAD_NO_MEMORY;
  std::memcpy(header, layout.block.bytes, layout.block_size);
  void* bits = GlobalAlloc(GMEM_FIXED | GMEM_ZEROINIT, layout.pixel_bytes);
  if (!bits) {
    GlobalFree(header);
    return BMPKIT_LOAD_NO_MEMORY;
  }
  if (!readWhole(file, bits, layout.pixel_bytes)) {
    GlobalFree(bits);
    GlobalFree(header);
    return BMPKIT_LOAD_TRUNCATED;
  }
  *dib = SplitDib{header, bits};
  return BMPKIT_LOAD_OK;
}

}  // namespace

extern "C" BMPKIT_EXPORT int32_t WINAPI LoadBITMAPFILE(const char* path, SplitDib* dib) {
  if (!dib) return BMPKIT_LOAD_NOT_LOADABLE;
  const int32_t kind = IsRealBITMAPFILE(path);
  if (kind < 1 || kind > 32) return BMPKIT_LOAD_NOT_LOADABLE;
  File file = openForReading(path);
  if (!file) return BMPKIT_LOAD_CANNOT_OPEN;
  return loadOpened(file.get(), dib);
}
