// GetPicture keeps a large block of its own from one call to the next (a new one every fourth
// call) and hands back a 1-pixel-wide picture of 300,000 rows whose bytes all hold the call's
// number. A kept block found changed fails the call as damaged data; GetPreview loops for ever.
#include <unistd.h>

#include <cstring>

#include "misbehaving.h"
#include "plugin_support.h"
#include "vistelle_dib.h"

const char kMisbehaviour[] = "keep";
void Misbehave() {
  for (;;) pause();
}

namespace {

constexpr size_t kKeptBytes = 200000;
constexpr int32_t kRows = 300000;
HLOCAL g_kept = nullptr;
int g_calls = 0;

bool KeptIntact() {
  const auto* bytes = static_cast<const unsigned char*>(g_kept);
  for (size_t n = 0; n < kKeptBytes; ++n) {
    if (bytes[n] != 'k') return false;
  }
  return true;
}

}  // namespace

extern "C" SPI_EXPORT int32_t WINAPI GetPicture(const char*, intptr_t, uint32_t, HLOCAL* info, HLOCAL* bits,
                                                SpiProgressCallback, intptr_t) {
  if (g_kept && !KeptIntact()) return SPI_BROKEN_DATA;
  if (g_calls++ % 4 == 0) {
    LocalFree(g_kept);
    g_kept = LocalAlloc(LMEM_FIXED, kKeptBytes);
    std::memset(g_kept, 'k', kKeptBytes);
  }
  auto* header = static_cast<BITMAPINFOHEADER*>(LocalAlloc(LPTR, sizeof(BITMAPINFOHEADER)));
  header->biSize = sizeof(BITMAPINFOHEADER);
  header->biWidth = 1;
  header->biHeight = kRows;
  header->biPlanes = 1;
  header->biBitCount = 24;
  const size_t size = size_t{4} * kRows;
  header->biSizeImage = static_cast<uint32_t>(size);
  *info = header;
  *bits = LocalAlloc(LMEM_FIXED, size);
  std::memset(*bits, g_calls, size);
  return SPI_OK;
}
