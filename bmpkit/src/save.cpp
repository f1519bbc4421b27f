// Saving a SplitDib as a BMP file.
#include <algorithm>
#include <cstring>
#include <memory>

#include "bmp_layout.h"
#include "vistelle_staging.h"

using namespace bmpkit;

namespace {

struct SaveLayout {
  uint32_t table_size = 0;    // bytes of colour table the file carries
  uint32_t table_held = 0;    // bytes of it the header block holds; the rest is written as zeros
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

// How much of the colour table the header block holds: a block of the platform layer says
// so itself (plug-ins hand back tables of biClrUsed entries); for any other memory the
// header's own count is all there is to go by.
uint32_t tableHeld(const SplitDib& dib, const BITMAPINFOHEADER& info, uint32_t table_size) {
  if (const size_t block = VpBlockSize(dib.header); block != VP_BLOCK_SIZE_UNKNOWN) {
    return static_cast<uint32_t>(std::min<size_t>(block - kInfoHeaderSize, table_size));
  }
  if (info.biClrUsed == 0) return table_size;
  return static_cast<uint32_t>(std::min<uint64_t>(uint64_t{info.biClrUsed} * sizeof(RGBQUAD), table_size));
}

// False when a block of the platform layer is smaller than the header says: reading on would
// copy whatever lies behind it into the file.
bool blocksHoldThePicture(const SplitDib& dib, const SaveLayout& layout) {
  const size_t header_block = VpBlockSize(dib.header);
  const size_t bits_block = VpBlockSize(dib.bits);
  return (header_block == VP_BLOCK_SIZE_UNKNOWN || header_block >= kInfoHeaderSize) &&
         (bits_block == VP_BLOCK_SIZE_UNKNOWN || bits_block >= layout.pixel_bytes);
}

bool writeWhole(std::FILE* file, const void* data, uint64_t bytes) {
  return bytes == 0 || std::fwrite(data, 1, bytes, file) == bytes;
}

bool writeFile(std::FILE* file, const SplitDib& dib, const BITMAPFILEHEADER& file_header,
               const SaveLayout& layout) {
  static constexpr uint8_t kMissingEntries[kMaxColorTableSize] = {};
  const auto* header = static_cast<const uint8_t*>(dib.header);
  return writeWhole(file, &file_header, kFileHeaderSize) && writeWhole(file, header, kInfoHeaderSize) &&
         writeWhole(file, header + kInfoHeaderSize, layout.table_held) &&
         writeWhole(file, kMissingEntries, layout.table_size - layout.table_held) &&
         writeWhole(file, dib.bits, layout.pixel_bytes);
}

struct Discard {
  void operator()(VpStagedFile* file) const { VpStageDiscard(file); }
};

}  // namespace

extern "C" BMPKIT_EXPORT int32_t WINAPI SaveBITMAPFILE(const char* path, const SplitDib* dib) {
  if (!dib || !dib->header || !dib->bits) return BMPKIT_SAVE_NO_PICTURE;
  if (const size_t block = VpBlockSize(dib->header); block != VP_BLOCK_SIZE_UNKNOWN && block < kInfoHeaderSize) {
    return BMPKIT_SAVE_NO_PICTURE;
  }
  BITMAPINFOHEADER info;
  std::memcpy(&info, dib->header, sizeof info);
  SaveLayout layout;
  if (!saveLayout(info, &layout) || !blocksHoldThePicture(*dib, layout)) return BMPKIT_SAVE_NO_PICTURE;
  layout.table_held = tableHeld(*dib, info, layout.table_size);

  BITMAPFILEHEADER file_header{};
  file_header.bfType = kBmpType;
  file_header.bfOffBits = kHeadersSize + layout.table_size;
  file_header.bfSize = static_cast<uint32_t>(file_header.bfOffBits + layout.pixel_bytes);

  // Written beside the target and renamed over it when whole: a failed save leaves an existing
  // file as it was, and a link at the target's name is replaced rather than written through.
  std::unique_ptr<VpStagedFile, Discard> staged(path ? VpStageOpen(path, "bmpkit") : nullptr);
  if (!staged) return BMPKIT_SAVE_CANNOT_CREATE;
  if (!writeFile(VpStageStream(staged.get()), *dib, file_header, layout)) return BMPKIT_SAVE_WRITE_FAILED;
  switch (VpStageCommit(staged.release())) {
    case VP_STAGE_DONE: return BMPKIT_SAVE_OK;
    case VP_STAGE_RENAME_FAILED: return BMPKIT_SAVE_CANNOT_CREATE;
    default: return BMPKIT_SAVE_WRITE_FAILED;
  }
}
