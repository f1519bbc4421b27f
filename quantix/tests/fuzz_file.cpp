// Fuzz target: any bytes as a BMP file source, reduced into memory. Two leading bytes choose
// the flags (count, style, quality); the rest is the file.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "quantix.h"
#include "vistelle_platform.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint32_t flags = data[0] | (static_cast<uint32_t>(data[1] & 0x0F) << 8);
  const int fd = memfd_create("quantix-fuzz", 0);
  if (fd < 0) return 0;
  if (write(fd, data + 2, size - 2) == static_cast<ssize_t>(size - 2)) {
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    SplitDib target{};
    QuantixRequest request{};
    request.sourceKind = QUANTIX_KIND_FILE;
    request.targetKind = QUANTIX_KIND_MEMORY;
    request.paletteStyle = static_cast<uint16_t>((flags >> 8) & 3);
    request.gridLevel = static_cast<uint16_t>(3 - ((flags >> 10) & 3) % 4);
    request.colorCount = static_cast<uint16_t>((flags & 0xFF) ? (flags & 0xFF) : 256);
    QuantixMain(path.c_str(), &target, &request);
    if (target.header) GlobalFree(target.header);
    if (target.bits) GlobalFree(target.bits);
  }
  close(fd);
  return 0;
}
