// A picture plug-in whose behaviour follows words in its own file name, so that a test makes
// the plug-in it needs by copying this one under a telling name:
//   nodecode   GetPicture and GetPreview answer 2 (accepts the file but cannot decode it)
//   noinfo     GetPictureInfo answers 2 at every offset
//   preview    GetPreview gives a 1 x 1 picture (otherwise it answers -1)
//   emptypat   the first pattern answer is empty
//   manypat    40 patterns in 20 answers
//   faultpat   every pattern request after the first faults
//   picpat     the only pattern is "*.pic"
// Otherwise the patterns are "*.vtp;*.png". It accepts VTPX pictures (see the bridge's test
// plug-ins) and files with the PNG signature (described by their IHDR as 24-bit pictures).
#define SPI_PLUGIN
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "spi_interface.h"
#include "vistelle_dib.h"

// How many pattern answers (info numbers 2, 4, ...) the plug-in was asked for.
extern "C" {
SPI_EXPORT int32_t probe_pattern_requests = 0;
}

namespace {

constexpr int32_t kMaxSide = 4096;

volatile int* volatile g_nowhere = nullptr;

// A fault the guard must catch (not a report of the undefined-behaviour checker).
__attribute__((no_sanitize("undefined"))) void WriteThroughNull() { *g_nowhere = 1; }

bool NameHas(const char* word) {
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(&NameHas), &info) || !info.dli_fname) return false;
  const char* slash = std::strrchr(info.dli_fname, '/');
  return std::strstr(slash ? slash + 1 : info.dli_fname, word) != nullptr;
}

int32_t Answer(char* buffer, int32_t length, const std::string& text) {
  if (length <= 0) return 0;
  const auto written = static_cast<int32_t>(std::min<std::size_t>(text.size(), static_cast<std::size_t>(length - 1)));
  std::memcpy(buffer, text.data(), static_cast<std::size_t>(written));
  buffer[written] = '\0';
  return written;
}

std::string PatternAnswer(int32_t n) {
  if (NameHas("emptypat")) return n == 1 ? "" : std::string();
  if (NameHas("manypat")) return n <= 20 ? "*.a" + std::to_string(n) + ";*.b" + std::to_string(n) : std::string();
  if (NameHas("picpat")) return n == 1 ? "*.pic" : std::string();
  return n == 1 ? "*.vtp;*.png;" : std::string();
}

uint32_t BigEndian32(const unsigned char* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// Width and height from the first bytes of a VTPX or PNG file; false for anything else.
bool ReadSize(const unsigned char* head, std::size_t size, int32_t& width, int32_t& height) {
  static const unsigned char kPng[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  if (size >= 8 && std::memcmp(head, "VTPX", 4) == 0) {
    width = head[4] | head[5] << 8;
    height = head[6] | head[7] << 8;
  } else if (size >= 24 && std::memcmp(head, kPng, 8) == 0) {
    width = static_cast<int32_t>(BigEndian32(head + 16));
    height = static_cast<int32_t>(BigEndian32(head + 20));
  } else {
    return false;
  }
  return width >= 1 && width <= kMaxSide && height >= 1 && height <= kMaxSide;
}

bool ReadSource(const char* buf, intptr_t len, uint32_t flag, int32_t& width, int32_t& height) {
  if ((flag & SPI_SOURCE_MASK) != SPI_SOURCE_FILE) {
    return ReadSize(reinterpret_cast<const unsigned char*>(buf), static_cast<std::size_t>(len), width, height);
  }
  FILE* file = std::fopen(buf, "rb");
  if (!file) return false;
  unsigned char head[24] = {};
  const bool ok = std::fseek(file, static_cast<long>(len), SEEK_SET) == 0 &&
                  ReadSize(head, std::fread(head, 1, sizeof head, file), width, height);
  std::fclose(file);
  return ok;
}

int32_t MakePicture(int32_t width, int32_t height, HLOCAL* info_handle, HLOCAL* bits_handle) {
  const std::size_t stride = (static_cast<std::size_t>(width) * 3 + 3) / 4 * 4;
  HLOCAL info = LocalAlloc(LMEM_MOVEABLE | LMEM_ZEROINIT, sizeof(BITMAPINFOHEADER));
  HLOCAL bits = LocalAlloc(LMEM_MOVEABLE | LMEM_ZEROINIT, stride * static_cast<std::size_t>(height));
  if (!info || !bits) {
    LocalFree(info);
    LocalFree(bits);
    return SPI_NO_MEMORY;
  }
  auto* header = static_cast<BITMAPINFOHEADER*>(LocalLock(info));
  header->biSize = sizeof(BITMAPINFOHEADER);
  header->biWidth = width;
  header->biHeight = height;
  header->biPlanes = 1;
  header->biBitCount = 24;
  header->biCompression = BI_RGB;
  LocalUnlock(info);
  std::memset(LocalLock(bits), 0xFF, stride * static_cast<std::size_t>(height));
  LocalUnlock(bits);
  *info_handle = info;
  *bits_handle = bits;
  return SPI_OK;
}

}  // namespace

int32_t WINAPI GetPluginInfo(int32_t info_number, char* buffer, int32_t buffer_length) {
  if (info_number == 0) return Answer(buffer, buffer_length, "00IN");
  if (info_number == 1) return Answer(buffer, buffer_length, "Probe plug-in");
  if (info_number % 2 != 0) return Answer(buffer, buffer_length, "probe pictures");
  ++probe_pattern_requests;
  if (info_number > 2 && NameHas("faultpat")) WriteThroughNull();
  return Answer(buffer, buffer_length, PatternAnswer(info_number / 2));
}

int32_t WINAPI IsSupported(const char*, void* head) {
  int32_t width = 0, height = 0;
  const auto word = reinterpret_cast<uintptr_t>(head);
  return word >= 0x10000 && ReadSize(static_cast<const unsigned char*>(head), 2048, width, height) ? 1 : 0;
}

int32_t WINAPI GetPictureInfo(const char* buf, intptr_t len, uint32_t flag, SpiPictureInfo* info) {
  int32_t width = 0, height = 0;
  if (NameHas("noinfo") || !ReadSource(buf, len, flag, width, height)) return SPI_UNKNOWN_FORMAT;
  *info = SpiPictureInfo{0, 0, width, height, 0, 0, 24, nullptr};
  return SPI_OK;
}

int32_t WINAPI GetPicture(const char* buf, intptr_t len, uint32_t flag, HLOCAL* info_handle, HLOCAL* bits_handle,
                          SpiProgressCallback, intptr_t) {
  int32_t width = 0, height = 0;
  if (NameHas("nodecode") || !ReadSource(buf, len, flag, width, height)) return SPI_UNKNOWN_FORMAT;
  return MakePicture(width, height, info_handle, bits_handle);
}

int32_t WINAPI GetPreview(const char*, intptr_t, uint32_t, HLOCAL* info_handle, HLOCAL* bits_handle,
                          SpiProgressCallback, intptr_t) {
  if (NameHas("nodecode")) return SPI_UNKNOWN_FORMAT;
  if (!NameHas("preview")) return SPI_NOT_IMPLEMENTED;
  return MakePicture(1, 1, info_handle, bits_handle);
}
