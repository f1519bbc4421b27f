// Fuzz body shared by the picture plug-ins: the input is a memory image, described and then
// decoded. A decoded picture must be self-consistent, or the run stops.
#define SPI_PLUGIN
#include <cstdint>
#include <cstdlib>

#include "spi_interface.h"
#include "vistelle_dib.h"

namespace {

int32_t WINAPI keepGoing(int32_t, int32_t, intptr_t) { return 0; }

void checkPicture(const SpiPictureInfo& info, int32_t info_result, HLOCAL header_handle, HLOCAL bits_handle) {
  const auto* header = static_cast<const BITMAPINFOHEADER*>(LocalLock(header_handle));
  if (!header || LocalSize(header_handle) < sizeof(BITMAPINFOHEADER) + header->biClrUsed * sizeof(RGBQUAD)) {
    std::abort();
  }
  const uint16_t depth = header->biBitCount;
  if ((depth != 8 && depth != 24 && depth != 32) || header->biWidth <= 0 || header->biHeight <= 0) std::abort();
  if (depth == 8 && (header->biClrUsed < 1 || header->biClrUsed > 256)) std::abort();
  const size_t stride = ((static_cast<size_t>(header->biWidth) * depth + 31) / 32) * 4;
  if (LocalSize(bits_handle) < stride * static_cast<size_t>(header->biHeight)) std::abort();
  if (info_result == SPI_OK && (info.width != header->biWidth || info.height != header->biHeight)) std::abort();
  LocalUnlock(header_handle);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* image = reinterpret_cast<const char*>(data);
  const auto length = static_cast<intptr_t>(size);
  SpiPictureInfo info{};
  const int32_t info_result = GetPictureInfo(image, length, SPI_SOURCE_MEMORY, &info);
  HLOCAL header = nullptr, bits = nullptr;
  if (GetPicture(image, length, SPI_SOURCE_MEMORY, &header, &bits, keepGoing, 0) == SPI_OK) {
    checkPicture(info, info_result, header, bits);
  } else if (header || bits) {
    std::abort();
  }
  if (header) LocalFree(header);
  if (bits) LocalFree(bits);
  return 0;
}
