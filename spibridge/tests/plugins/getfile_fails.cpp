// An archive plug-in with one member, "member.txt", whose GetFile fails after it has already
// handed out a memory handle (holding "partial") or written the file into the folder.
#include <string>

#include "plugin_support.h"

namespace {

const char* const kInfo[4] = {"00AM", "Vistelle test plug-in: failing GetFile", "*.badget", "failing archives"};
constexpr char kPartial[] = "partial";

SpiFileInfo Member() {
  SpiFileInfo info{};
  std::memcpy(info.method, "STORE", 5);
  info.position = 0;
  info.compressed_size = info.original_size = sizeof kPartial - 1;
  std::memcpy(info.filename, "member.txt", 10);
  return info;
}

void WritePartial(char* dest, uint32_t flag) {
  if (flag & SPI_DEST_MASK) {
    HLOCAL handle = LocalAlloc(LPTR, sizeof kPartial - 1);
    if (!handle) return;
    std::memcpy(handle, kPartial, sizeof kPartial - 1);
    *reinterpret_cast<HLOCAL*>(dest) = handle;
    return;
  }
  const std::string target = std::string(dest) + "/member.txt";
  if (std::FILE* file = std::fopen(target.c_str(), "wbe")) {
    std::fwrite(kPartial, 1, sizeof kPartial - 1, file);
    std::fclose(file);
  }
}

}  // namespace

extern "C" {

SPI_EXPORT int32_t WINAPI GetPluginInfo(int32_t info_number, char* buffer, int32_t buffer_length) {
  return testplugin::InfoFromTable(kInfo, info_number, buffer, buffer_length);
}

SPI_EXPORT int32_t WINAPI IsSupported(const char*, void*) { return 1; }

SPI_EXPORT int32_t WINAPI GetArchiveInfo(const char*, intptr_t, uint32_t, HLOCAL* list_handle) {
  HLOCAL handle = LocalAlloc(LPTR, 2 * sizeof(SpiFileInfo));
  if (!handle) return SPI_NO_MEMORY;
  *static_cast<SpiFileInfo*>(handle) = Member();
  *list_handle = handle;
  return SPI_OK;
}

SPI_EXPORT int32_t WINAPI GetFileInfo(const char*, intptr_t, const char*, uint32_t, SpiFileInfo* info) {
  *info = Member();
  return SPI_OK;
}

SPI_EXPORT int32_t WINAPI GetFile(const char*, intptr_t, char* dest, uint32_t flag, SpiProgressCallback,
                                  intptr_t) {
  WritePartial(dest, flag);
  return SPI_BROKEN_DATA;
}

}  // extern "C"
