// A well-behaved archive plug-in for the tiny "VTAR" format (see README.md): lists, finds and
// extracts stored members, from a file (at an offset) or a memory image, to a folder or memory.
#include <string>
#include <strings.h>

#include "plugin_support.h"

namespace {

constexpr size_t kEntryHeaderBytes = 10;  // "VTEN", name length (u16), data length (u32)
constexpr size_t kMaxArchiveBytes = size_t{64} << 20;
constexpr size_t kMaxEntries = 4096;
constexpr size_t kNameField = sizeof(SpiFileInfo::filename);

const char* const kInfo[4] = {"00AM", "Vistelle test plug-in: VTAR archives", "*.vta", "VTAR test archives"};

struct Entry {
  size_t offset = 0;  // of the entry header, from the start of the archive data
  size_t record_bytes = 0;
  std::string name;  // path inside the archive, '/'-separated
  const unsigned char* data = nullptr;
  size_t data_bytes = 0;
};

bool IsSafeName(const std::string& name) {
  const size_t slash = name.rfind('/');
  const std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
  const size_t path_bytes = name.size() - base.size();
  return !base.empty() && base != "." && base != ".." && base.size() < kNameField && path_bytes < kNameField &&
         name.find('\0') == std::string::npos;
}

// The entry at `offset`, checked against the end of the data.
std::optional<Entry> ParseEntry(const unsigned char* bytes, size_t size, size_t offset) {
  if (size - offset < kEntryHeaderBytes || std::memcmp(bytes + offset, "VTEN", 4) != 0) return std::nullopt;
  const size_t name_bytes = testplugin::ReadU16(bytes + offset + 4);
  const size_t data_bytes = testplugin::ReadU32(bytes + offset + 6);
  const size_t room = size - offset - kEntryHeaderBytes;
  if (name_bytes > room || data_bytes > room - name_bytes) return std::nullopt;
  const auto* name = reinterpret_cast<const char*>(bytes + offset + kEntryHeaderBytes);
  Entry entry{offset, kEntryHeaderBytes + name_bytes + data_bytes, std::string(name, name_bytes),
              bytes + offset + kEntryHeaderBytes + name_bytes, data_bytes};
  if (!IsSafeName(entry.name)) return std::nullopt;
  return entry;
}

std::optional<std::vector<Entry>> ParseArchive(const std::vector<unsigned char>& bytes) {
  if (bytes.size() < 4 || std::memcmp(bytes.data(), "VTAR", 4) != 0) return std::nullopt;
  std::vector<Entry> entries;
  for (size_t offset = 4; offset < bytes.size(); offset += entries.back().record_bytes) {
    auto entry = ParseEntry(bytes.data(), bytes.size(), offset);
    if (!entry || entries.size() == kMaxEntries) return std::nullopt;
    entries.push_back(std::move(*entry));
  }
  return entries;
}

// `base` is added to the positions so that GetFile can find a member by its offset in the file.
SpiFileInfo Describe(const Entry& entry, size_t base) {
  SpiFileInfo info{};
  std::memcpy(info.method, "STORE", 5);
  info.position = static_cast<uint32_t>(base + entry.offset);
  info.compressed_size = static_cast<uint32_t>(entry.record_bytes);
  info.original_size = static_cast<uint32_t>(entry.data_bytes);
  const size_t slash = entry.name.rfind('/');
  const size_t path_bytes = slash == std::string::npos ? 0 : slash + 1;
  std::memcpy(info.path, entry.name.data(), path_bytes);
  std::memcpy(info.filename, entry.name.data() + path_bytes, entry.name.size() - path_bytes);
  return info;
}

size_t PositionBase(intptr_t len, uint32_t flag) {
  return testplugin::IsMemorySource(flag) ? 0 : static_cast<size_t>(len);
}

int32_t WriteMemberToFolder(const Entry& entry, const char* folder) {
  const size_t slash = entry.name.rfind('/');
  const std::string base = slash == std::string::npos ? entry.name : entry.name.substr(slash + 1);
  const std::string target = std::string(folder) + "/" + base;
  std::FILE* file = std::fopen(target.c_str(), "wbe");
  if (!file) return SPI_FILE_READ_ERROR;
  const bool written = entry.data_bytes == 0 || std::fwrite(entry.data, entry.data_bytes, 1, file) == 1;
  return std::fclose(file) == 0 && written ? SPI_OK : SPI_FILE_READ_ERROR;
}

int32_t WriteMemberToMemory(const Entry& entry, HLOCAL* slot) {
  HLOCAL handle = LocalAlloc(LHND, entry.data_bytes);
  void* block = LocalLock(handle);
  if (!block) {
    LocalFree(handle);
    return SPI_NO_MEMORY;
  }
  if (entry.data_bytes) std::memcpy(block, entry.data, entry.data_bytes);
  LocalUnlock(handle);
  *slot = handle;
  return SPI_OK;
}

// One member: a file source is read from offset `len` (the member's position); a memory
// source is the member's record itself, `len` bytes long.
std::optional<std::vector<unsigned char>> ReadMemberRecord(const char* src, intptr_t len, uint32_t flag) {
  return testplugin::ReadSource(src, len, flag, kMaxArchiveBytes);
}

}  // namespace

extern "C" {

SPI_EXPORT int32_t WINAPI GetPluginInfo(int32_t info_number, char* buffer, int32_t buffer_length) {
  return testplugin::InfoFromTable(kInfo, info_number, buffer, buffer_length);
}

SPI_EXPORT int32_t WINAPI IsSupported(const char* file_name, void* head) {
  if (reinterpret_cast<uintptr_t>(head) >= 0x10000u) return std::memcmp(head, "VTAR", 4) == 0;
  const auto bytes = testplugin::ReadSource(file_name, 0, SPI_SOURCE_FILE, kMaxArchiveBytes);
  return bytes && bytes->size() >= 4 && std::memcmp(bytes->data(), "VTAR", 4) == 0;
}

SPI_EXPORT int32_t WINAPI GetArchiveInfo(const char* buf, intptr_t len, uint32_t flag, HLOCAL* list_handle) {
  const auto bytes = testplugin::ReadSource(buf, len, flag, kMaxArchiveBytes);
  if (!bytes) return SPI_FILE_READ_ERROR;
  const auto entries = ParseArchive(*bytes);
  if (!entries) return SPI_UNKNOWN_FORMAT;
  HLOCAL handle = LocalAlloc(LHND, (entries->size() + 1) * sizeof(SpiFileInfo));
  auto* list = static_cast<SpiFileInfo*>(LocalLock(handle));
  if (!list) {
    LocalFree(handle);
    return SPI_NO_MEMORY;
  }
  for (size_t i = 0; i < entries->size(); ++i) list[i] = Describe((*entries)[i], PositionBase(len, flag));
  LocalUnlock(handle);
  *list_handle = handle;
  return SPI_OK;
}

SPI_EXPORT int32_t WINAPI GetFileInfo(const char* buf, intptr_t len, const char* member_name, uint32_t flag,
                                      SpiFileInfo* info) {
  const auto bytes = testplugin::ReadSource(buf, len, flag, kMaxArchiveBytes);
  if (!bytes) return SPI_FILE_READ_ERROR;
  const auto entries = ParseArchive(*bytes);
  if (!entries) return SPI_UNKNOWN_FORMAT;
  if (!member_name) return SPI_BROKEN_DATA;
  const bool ignore_case = (flag & SPI_IGNORE_CASE) != 0;
  for (const Entry& entry : *entries) {
    const char* name = entry.name.c_str();
    if (ignore_case ? strcasecmp(name, member_name) == 0 : std::strcmp(name, member_name) == 0) {
      *info = Describe(entry, PositionBase(len, flag));
      return SPI_OK;
    }
  }
  return SPI_BROKEN_DATA;
}

SPI_EXPORT int32_t WINAPI GetFile(const char* src, intptr_t len, char* dest, uint32_t flag,
                                  SpiProgressCallback progress, intptr_t user_value) {
  const auto record = ReadMemberRecord(src, len, flag);
  if (!record) return SPI_FILE_READ_ERROR;
  const auto entry = ParseEntry(record->data(), record->size(), 0);
  if (!entry) return SPI_BROKEN_DATA;
  const auto total = static_cast<int32_t>(entry->data_bytes);
  if (progress && progress(0, total, user_value) != 0) return SPI_ABORTED;
  const int32_t result = (flag & SPI_DEST_MASK) ? WriteMemberToMemory(*entry, reinterpret_cast<HLOCAL*>(dest))
                                                : WriteMemberToFolder(*entry, dest);
  if (result == SPI_OK && progress && progress(total, total, user_value) != 0) return SPI_ABORTED;
  return result;
}

}  // extern "C"
