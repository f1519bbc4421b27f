// Lists an archive held in memory and extracts its first members to memory, as the viewer's
// memory road does: the image is a fixed local block, a member is found at image + position.
// Then the same through the file road, members in their order, as the viewer's extraction
// takes them: the input is a memory file named through /proc, so no file is left behind.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#define SPI_PLUGIN
#include "spi_interface.h"

namespace {
// Keeps each run short: members larger than this are listed but not extracted.
constexpr uint32_t kLargestExtracted = 16u << 20;
constexpr size_t kMembersExtracted = 8;


void extractThroughFile(const uint8_t* data, size_t size) {
  const int fd = memfd_create("fuzz-archive", MFD_CLOEXEC);
  if (fd < 0) return;
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  HLOCAL list = nullptr;
  if (write(fd, data, size) == static_cast<ssize_t>(size) &&
      GetArchiveInfo(path.c_str(), 0, SPI_SOURCE_FILE, &list) == SPI_OK) {
    const auto* members = static_cast<const SpiFileInfo*>(LocalLock(list));
    const size_t count = LocalSize(list) / sizeof(SpiFileInfo);
    for (size_t i = 0; i < count && i < kMembersExtracted && members[i].method[0]; ++i) {
      if (members[i].original_size > kLargestExtracted) continue;
      HLOCAL member = nullptr;
      GetFile(path.c_str(), members[i].position, reinterpret_cast<char*>(&member), SPI_DEST_MEMORY, nullptr, 0);
      if (member) LocalFree(member);
    }
    LocalUnlock(list);
    LocalFree(list);
  }
  close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  HLOCAL image = LocalAlloc(LMEM_FIXED, size);
  if (!image) return 0;
  std::memcpy(image, data, size);
  const char* source = static_cast<const char*>(image);
  HLOCAL list = nullptr;
  if (GetArchiveInfo(source, static_cast<intptr_t>(size), SPI_SOURCE_MEMORY, &list) == SPI_OK) {
    const auto* members = static_cast<const SpiFileInfo*>(LocalLock(list));
    const size_t count = LocalSize(list) / sizeof(SpiFileInfo);
    for (size_t i = 0; i < count && i < kMembersExtracted && members[i].method[0]; ++i) {
      if (members[i].original_size > kLargestExtracted) continue;
      HLOCAL member = nullptr;
      GetFile(source + members[i].position, members[i].compressed_size, reinterpret_cast<char*>(&member),
              SPI_DEST_MEMORY | SPI_SOURCE_MEMORY, nullptr, 0);
      if (member) LocalFree(member);
    }
    if (count > 1) {
      SpiFileInfo found{};
      GetFileInfo(source, static_cast<intptr_t>(size), members[0].filename, 0x87, &found);
    }
    LocalUnlock(list);
    LocalFree(list);
  }
  LocalFree(image);
  extractThroughFile(data, size);
  return 0;
}
