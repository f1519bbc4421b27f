// A well-behaved picture plug-in for the tiny "VTPX" format (see README.md): 24-bit pictures
// from a file (at an offset) or a memory image, with progress and cancel.
#include <cstring>

#include "plugin_support.h"
#include "vistelle_dib.h"

namespace {

constexpr size_t kHeaderBytes = 8;
constexpr uint32_t kMaxSide = 4096;
constexpr size_t kMaxImageBytes = kHeaderBytes + size_t{kMaxSide} * kMaxSide * 3;

const char* const kInfo[4] = {"00IN", "Vistelle test plug-in: VTPX pictures", "*.vtp", "VTPX test pictures"};

struct Picture {
  uint32_t width = 0;
  uint32_t height = 0;
  const unsigned char* rgb = nullptr;  // top-down rows of width * 3 bytes
};

bool HasSignature(const unsigned char* head) { return std::memcmp(head, "VTPX", 4) == 0; }

// The picture inside `bytes`, checked against its size; nothing for anything else.
std::optional<Picture> Parse(const std::vector<unsigned char>& bytes) {
  if (bytes.size() < kHeaderBytes || !HasSignature(bytes.data())) return std::nullopt;
  Picture picture{testplugin::ReadU16(bytes.data() + 4), testplugin::ReadU16(bytes.data() + 6),
                  bytes.data() + kHeaderBytes};
  if (picture.width == 0 || picture.height == 0 || picture.width > kMaxSide || picture.height > kMaxSide)
    return std::nullopt;
  if (bytes.size() - kHeaderBytes < size_t{picture.width} * picture.height * 3) return std::nullopt;
  return picture;
}

HLOCAL MakeHeader(const Picture& picture, size_t row_bytes) {
  HLOCAL handle = LocalAlloc(LHND, sizeof(BITMAPINFOHEADER));
  auto* header = static_cast<BITMAPINFOHEADER*>(LocalLock(handle));
  if (!header) {
    LocalFree(handle);
    return nullptr;
  }
  header->biSize = sizeof(BITMAPINFOHEADER);
  header->biWidth = static_cast<int32_t>(picture.width);
  header->biHeight = static_cast<int32_t>(picture.height);
  header->biPlanes = 1;
  header->biBitCount = 24;
  header->biCompression = BI_RGB;
  header->biSizeImage = static_cast<uint32_t>(row_bytes * picture.height);
  LocalUnlock(handle);
  return handle;
}

// Fills the bottom-up BGR rows; false when the callback asked to stop.
bool FillBits(const Picture& picture, size_t row_bytes, unsigned char* bits, SpiProgressCallback progress,
              intptr_t user_value) {
  const auto height = static_cast<int32_t>(picture.height);
  for (uint32_t y = 0; y < picture.height; ++y) {
    if (progress && progress(static_cast<int32_t>(y), height, user_value) != 0) return false;
    const unsigned char* source = picture.rgb + size_t{y} * picture.width * 3;
    unsigned char* target = bits + (picture.height - 1 - y) * row_bytes;
    for (uint32_t x = 0; x < picture.width; ++x, source += 3, target += 3) {
      target[0] = source[2];
      target[1] = source[1];
      target[2] = source[0];
    }
  }
  return !progress || progress(height, height, user_value) == 0;
}

int32_t Decode(const char* buf, intptr_t len, uint32_t flag, HLOCAL* info_handle, HLOCAL* bits_handle,
               SpiProgressCallback progress, intptr_t user_value) {
  const auto bytes = testplugin::ReadSource(buf, len, flag, kMaxImageBytes);
  if (!bytes) return SPI_FILE_READ_ERROR;
  const auto picture = Parse(*bytes);
  if (!picture) return SPI_UNKNOWN_FORMAT;
  const size_t row_bytes = (size_t{picture->width} * 3 + 3) & ~size_t{3};
  HLOCAL header = MakeHeader(*picture, row_bytes);
  HLOCAL bits = LocalAlloc(LHND, row_bytes * picture->height);
  auto* pixels = static_cast<unsigned char*>(LocalLock(bits));
  if (!header || !pixels) {
    LocalFree(header);
    LocalFree(bits);
    return SPI_NO_MEMORY;
  }
  const bool finished = FillBits(*picture, row_bytes, pixels, progress, user_value);
  LocalUnlock(bits);
  if (!finished) {
    LocalFree(header);
    LocalFree(bits);
    return SPI_ABORTED;
  }
  *info_handle = header;
  *bits_handle = bits;
  return SPI_OK;
}

bool FileHasSignature(const char* file_name) {
  unsigned char head[4] = {};
  std::FILE* file = std::fopen(file_name, "rbe");
  if (!file) return false;
  const bool read = std::fread(head, 1, sizeof head, file) == sizeof head;
  std::fclose(file);
  return read && HasSignature(head);
}

}  // namespace

extern "C" {

SPI_EXPORT int32_t WINAPI GetPluginInfo(int32_t info_number, char* buffer, int32_t buffer_length) {
  return testplugin::InfoFromTable(kInfo, info_number, buffer, buffer_length);
}

SPI_EXPORT int32_t WINAPI IsSupported(const char* file_name, void* head) {
  if (reinterpret_cast<uintptr_t>(head) >= 0x10000u) return HasSignature(static_cast<unsigned char*>(head));
  return file_name && FileHasSignature(file_name);
}

SPI_EXPORT int32_t WINAPI GetPictureInfo(const char* buf, intptr_t len, uint32_t flag, SpiPictureInfo* info) {
  const auto bytes = testplugin::ReadSource(buf, len, flag, kMaxImageBytes);
  if (!bytes) return SPI_FILE_READ_ERROR;
  const auto picture = Parse(*bytes);
  if (!picture) return SPI_UNKNOWN_FORMAT;
  *info = SpiPictureInfo{};
  info->width = static_cast<int32_t>(picture->width);
  info->height = static_cast<int32_t>(picture->height);
  info->color_depth = 24;
  return SPI_OK;
}

SPI_EXPORT int32_t WINAPI GetPicture(const char* buf, intptr_t len, uint32_t flag, HLOCAL* info_handle,
                                     HLOCAL* bits_handle, SpiProgressCallback progress, intptr_t user_value) {
  return Decode(buf, len, flag, info_handle, bits_handle, progress, user_value);
}

SPI_EXPORT int32_t WINAPI GetPreview(const char* buf, intptr_t len, uint32_t flag, HLOCAL* info_handle,
                                     HLOCAL* bits_handle, SpiProgressCallback progress, intptr_t user_value) {
  return Decode(buf, len, flag, info_handle, bits_handle, progress, user_value);
}

}  // extern "C"
