#include "kestrel.h"

#include <cstring>

#include "jpeg_encoder.h"
#include "staged_file.h"
#include "vistelle_dib.h"

namespace {

// The largest info header in use (BITMAPV5HEADER).
constexpr uint32_t kMaxInfoSize = 124;

// With both sides capped, a row and the whole picture stay far inside size_t.
static_assert(uint64_t{KESTREL_MAX_DIMENSION} * 3 * KESTREL_MAX_DIMENSION < SIZE_MAX / 2);

// A block of the platform layer knows its size; other memory is read as far as the header says.
bool BlockHolds(const void* block, uint64_t bytes) {
  const size_t size = VpBlockSize(block);
  return size == VP_BLOCK_SIZE_UNKNOWN || size >= bytes;
}

int32_t ReadPicture(const void* header, const void* bits, kestrel::BgrPicture& picture) {
  if (!BlockHolds(header, sizeof(BITMAPINFOHEADER))) return KESTREL_ERR_HEADER;
  BITMAPINFOHEADER info;
  std::memcpy(&info, header, sizeof info);
  if (info.biSize < sizeof info || info.biSize > kMaxInfoSize) return KESTREL_ERR_HEADER;
  if (info.biWidth <= 0 || info.biHeight <= 0) return KESTREL_ERR_HEADER;
  if (info.biCompression != BI_RGB || info.biBitCount != 24) return KESTREL_ERR_FORMAT;
  if (info.biWidth > KESTREL_MAX_DIMENSION || info.biHeight > KESTREL_MAX_DIMENSION) {
    return KESTREL_ERR_TOO_LARGE;
  }
  picture.width = uint32_t(info.biWidth);
  picture.height = uint32_t(info.biHeight);
  picture.stride = (size_t(picture.width) * 3 + 3) / 4 * 4;
  picture.bits = static_cast<const uint8_t*>(bits);
  if (!BlockHolds(bits, uint64_t{picture.stride} * picture.height)) return KESTREL_ERR_HEADER;
  return KESTREL_OK;
}

int32_t WriteStaged(const kestrel::BgrPicture& picture, const char* target, int32_t word) {
  writers::StagedFile file(target, "kestrel");
  if (!file.Open()) return KESTREL_ERR_CREATE;
  const int32_t encoded = kestrel::EncodeJpeg(file.Stream(), picture, word);
  if (encoded != KESTREL_OK) return encoded;
  switch (file.Commit()) {
    case writers::StagedFile::Outcome::kDone: return KESTREL_OK;
    case writers::StagedFile::Outcome::kWriteFailed: return KESTREL_ERR_WRITE;
    case writers::StagedFile::Outcome::kRenameFailed: return KESTREL_ERR_REPLACE;
  }
  return KESTREL_ERR_WRITE;
}

}  // namespace

extern "C" KESTREL_EXPORT int32_t WINAPI EncodeJPEGFile2(const void* header, const void* bits,
                                                         const char* target, int32_t word) {
  if (!header || !bits || !target || !*target) return KESTREL_ERR_ARGUMENT;
  // Only allocation can throw here, and nothing may escape into a C caller.
  try {
    kestrel::BgrPicture picture;
    const int32_t checked = ReadPicture(header, bits, picture);
    if (checked != KESTREL_OK) return checked;
    return WriteStaged(picture, target, word);
  } catch (...) {
    return KESTREL_ERR_MEMORY;
  }
}
