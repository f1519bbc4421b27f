// An archive plug-in that extracts only into folders: every file is an archive of one member,
// "member.bin", holding the text "from the folder"; GetFile to memory is not implemented.
#define SPI_PLUGIN
#include <cstdio>
#include <cstring>
#include <string>

#include "spi_interface.h"

namespace {

constexpr char kMember[] = "member.bin";
constexpr char kContent[] = "from the folder";

int32_t Answer(char* buffer, int32_t length, const char* text) {
  if (length <= 0) return 0;
  const auto written = static_cast<int32_t>(std::min<std::size_t>(std::strlen(text), static_cast<std::size_t>(length - 1)));
  std::memcpy(buffer, text, static_cast<std::size_t>(written));
  buffer[written] = '\0';
  return written;
}

void FillRecord(SpiFileInfo& info) {
  info = SpiFileInfo{};
  std::memcpy(info.method, "STORE", 5);
  info.compressed_size = info.original_size = sizeof kContent - 1;
  std::memcpy(info.filename, kMember, sizeof kMember);
}

}  // namespace

int32_t WINAPI GetPluginInfo(int32_t info_number, char* buffer, int32_t buffer_length) {
  const char* const answers[] = {"00AM", "Folder-only archive plug-in", "*.fold", "folder-only archives"};
  return info_number >= 0 && info_number < 4 ? Answer(buffer, buffer_length, answers[info_number]) : 0;
}

int32_t WINAPI IsSupported(const char*, void*) { return 1; }

int32_t WINAPI GetArchiveInfo(const char*, intptr_t, uint32_t, HLOCAL* list_handle) {
  HLOCAL list = LocalAlloc(LMEM_FIXED | LMEM_ZEROINIT, 2 * sizeof(SpiFileInfo));
  if (!list) return SPI_NO_MEMORY;
  FillRecord(*static_cast<SpiFileInfo*>(list));
  *list_handle = list;
  return SPI_OK;
}

int32_t WINAPI GetFileInfo(const char*, intptr_t, const char* member_name, uint32_t, SpiFileInfo* info) {
  if (strcasecmp(member_name, kMember) != 0) return SPI_UNKNOWN_FORMAT;
  FillRecord(*info);
  return SPI_OK;
}

int32_t WINAPI GetFile(const char*, intptr_t, char* dest, uint32_t flag, SpiProgressCallback, intptr_t) {
  if ((flag & SPI_DEST_MASK) != SPI_DEST_FOLDER) return SPI_NOT_IMPLEMENTED;
  std::string path(dest);
  if (!path.empty() && path.back() != '/') path += '/';
  FILE* file = std::fopen((path + kMember).c_str(), "wb");
  if (!file) return SPI_FILE_READ_ERROR;
  const bool written = std::fwrite(kContent, 1, sizeof kContent - 1, file) == sizeof kContent - 1;
  return std::fclose(file) == 0 && written ? SPI_OK : SPI_FILE_READ_ERROR;
}
