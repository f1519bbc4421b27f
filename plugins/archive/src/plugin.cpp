// archive.spi: the archive plug-in of Vistelle, on libarchive.
//
// Positions. A member's position is its ordinal in libarchive's reading order (members.h).
//  - File source: GetArchiveInfo and GetFileInfo read the archive from `len` (0, or 128 past a
//    header); GetFile takes the member's position in `len`, so it finds the archive at offset 0,
//    or at 128 when nothing readable starts at 0.
//  - Memory source: GetArchiveInfo and GetFileInfo take the image's address and size. GetFile
//    takes the image's address plus the member's position (the caller adds them, and passes the
//    compressed size as `len`, which is not needed): the image must be a fixed block of the
//    platform layer, found as the live block that begins at most `position` bytes before `src`.
// The entry points below are the ones the interface header declares for plug-ins.
#define SPI_PLUGIN

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "members.h"
#include "reader_cache.h"
#include "sinks.h"
#include "signatures.h"

namespace archive_plugin {
namespace {

// Where the viewer looks for an archive behind a header.
constexpr int64_t kHeaderedOffset = 128;
constexpr size_t kHeadSize = 2048;
constexpr uintptr_t kLowestBufferAddress = 0x10000;

const char* const kPluginTexts[] = {
    "00AM",
    ("Vistelle archive plug-in 0.1 (libarchive): at most 65536 entries, 1 GiB a member to memory, "
     "4 GiB to a folder; positions are entry numbers"),
    "*.zip", "ZIP archive",
    "*.lzh;*.lha", "LZH/LHA archive",
    "*.7z", "7-Zip archive",
    "*.tar;*.tar.gz;*.tgz;*.tar.bz2;*.tbz2;*.tbz;*.tar.xz;*.txz", "tar archive",
    "*.cab", "Cabinet archive",
    "*.rar", "RAR archive",
    "*.cbz", "Comic book (ZIP)",
    "*.cbr", "Comic book (RAR)",
    "*.cb7", "Comic book (7-Zip)",
    "*.cbt", "Comic book (tar)",
};

bool isMemorySource(uint32_t flag) { return (flag & SPI_SOURCE_MASK) != 0; }

// Runs an entry point's body so that no C++ exception leaves the plug-in, with names read as UTF-8.
template <class Body>
int32_t shielded(Body&& body) {
  const Utf8NameLocale names;
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return SPI_NO_MEMORY;
  } catch (...) {
    return SPI_INTERNAL_ERROR;
  }
}

// Lists the archive named by the source arguments of GetArchiveInfo and GetFileInfo.
int listSource(const char* buf, intptr_t len, uint32_t flag, std::vector<SpiFileInfo>& members) {
  if (!buf) return SPI_FILE_READ_ERROR;
  if (isMemorySource(flag)) {
    if (len <= 0) return SPI_MEMORY_ERROR;
    ArchiveSource source(buf, static_cast<size_t>(len));
    return listMembers(source, members);
  }
  int status = SPI_OK;
  ArchiveSource source(buf, len, status);
  return status == SPI_OK ? listMembers(source, members) : status;
}

struct MemoryImage {
  const void* base;
  size_t size;
  uint32_t position;
};

std::optional<MemoryImage> locateImage(const void* src) {
  const uintptr_t address = reinterpret_cast<uintptr_t>(src);
  for (uint32_t position = 0; position < kMaxEntries && position < address; ++position) {
    void* candidate = reinterpret_cast<void*>(address - position);
    if (LocalFlags(candidate) == LMEM_INVALID_HANDLE) continue;
    void* data = LocalLock(candidate);
    LocalUnlock(candidate);
    if (data != candidate) continue;  // a moveable block's token, not an image
    const size_t size = LocalSize(candidate);
    // Blocks never overlap, so no block further back can hold src either.
    if (size <= position) return std::nullopt;
    return MemoryImage{candidate, size, position};
  }
  return std::nullopt;
}

// The archive file `name` read from `offset`, open at `ordinal` or before it: the one kept from
// the last extraction when that can still reach the member, else a new one.
int openForExtraction(const char* name, int64_t offset, uint32_t ordinal, FileIdentity& identity,
                      std::unique_ptr<OpenArchive>& archive) {
  struct stat info {};
  const int fd = openRegularFile(name, info);
  if (fd < 0) return SPI_FILE_READ_ERROR;
  identity = identityOf(info, offset);
  archive = takeKeptArchive(identity, ordinal);
  if (archive) {
    ::close(fd);
    return SPI_OK;
  }
  int status = SPI_OK;
  auto source = std::make_unique<ArchiveSource>(fd, info, offset, status);
  if (status != SPI_OK) return status;
  archive = std::make_unique<OpenArchive>(std::move(source));
  return archive->open();
}

int extractAt(const char* name, int64_t offset, uint32_t ordinal, MemberSink& sink, const Progress& progress) {
  FileIdentity identity;
  std::unique_ptr<OpenArchive> archive;
  if (const int status = openForExtraction(name, offset, ordinal, identity, archive); status != SPI_OK) {
    return status;
  }
  const int status = archive->extract(ordinal, sink, progress);
  // After a failure libarchive may be unable to read on; the next call starts afresh.
  if (status == SPI_OK) keepArchive(identity, std::move(archive));
  return status;
}

int extractFromFile(const char* name, intptr_t position, MemberSink& sink, const Progress& progress) {
  if (position < 0 || position >= static_cast<intptr_t>(kMaxEntries)) return SPI_BROKEN_DATA;
  const auto ordinal = static_cast<uint32_t>(position);
  const int status = extractAt(name, 0, ordinal, sink, progress);
  if (status != SPI_UNKNOWN_FORMAT) return status;
  const int behind_header = extractAt(name, kHeaderedOffset, ordinal, sink, progress);
  // A file too short to hold a header is simply not an archive.
  return behind_header == SPI_FILE_READ_ERROR ? SPI_UNKNOWN_FORMAT : behind_header;
}

int extract(const char* src, intptr_t len, uint32_t flag, MemberSink& sink, const Progress& progress) {
  if (!src) return SPI_FILE_READ_ERROR;
  if (!isMemorySource(flag)) return extractFromFile(src, len, sink, progress);
  const auto image = locateImage(src);
  if (!image) return SPI_MEMORY_ERROR;
  // Not kept for the next call: a freed block's address may come back holding other bytes.
  OpenArchive archive(std::make_unique<ArchiveSource>(image->base, image->size));
  if (const int status = archive.open(); status != SPI_OK) return status;
  return archive.extract(image->position, sink, progress);
}

// The first bytes of a file when the caller passed no head buffer.
std::vector<unsigned char> readHead(const char* file_name) {
  std::vector<unsigned char> head(kHeadSize, 0);
  struct stat info {};
  const int fd = openRegularFile(file_name, info);
  if (fd < 0) return {};
  const ssize_t got = ::pread(fd, head.data(), head.size(), 0);
  ::close(fd);
  return got > 0 ? head : std::vector<unsigned char>{};
}

}  // namespace
}  // namespace archive_plugin

using namespace archive_plugin;

extern "C" {

SPI_EXPORT int32_t WINAPI GetPluginInfo(int32_t info_number, char* buffer, int32_t buffer_length) {
  constexpr int32_t count = static_cast<int32_t>(std::size(kPluginTexts));
  if (info_number < 0 || info_number >= count || !buffer || buffer_length <= 0) return 0;
  const std::string_view text = kPluginTexts[info_number];
  const size_t written = std::min(text.size(), static_cast<size_t>(buffer_length) - 1);
  std::memcpy(buffer, text.data(), written);
  buffer[written] = '\0';
  return static_cast<int32_t>(written);
}

SPI_EXPORT int32_t WINAPI IsSupported(const char* file_name, void* head) {
  return shielded([&]() -> int32_t {
    if (reinterpret_cast<uintptr_t>(head) >= kLowestBufferAddress) {
      return looksLikeArchive(static_cast<const unsigned char*>(head), kHeadSize, file_name) ? 1 : 0;
    }
    if (!file_name) return 0;
    const std::vector<unsigned char> bytes = readHead(file_name);
    return !bytes.empty() && looksLikeArchive(bytes.data(), bytes.size(), file_name) ? 1 : 0;
  });
}

SPI_EXPORT int32_t WINAPI GetArchiveInfo(const char* buf, intptr_t len, uint32_t flag, HLOCAL* list_handle) {
  return shielded([&]() -> int32_t {
    if (!list_handle) return SPI_INTERNAL_ERROR;
    *list_handle = nullptr;
    std::vector<SpiFileInfo> members;
    if (const int status = listSource(buf, len, flag, members); status != SPI_OK) return status;
    // Nothing to list is no archive to show: libarchive takes any run of zero blocks for an
    // empty tar, and a caller that got a list would count the file as done.
    if (members.empty()) return SPI_UNKNOWN_FORMAT;
    // One zeroed record more ends the list.
    HLOCAL block = LocalAlloc(LPTR, (members.size() + 1) * sizeof(SpiFileInfo));
    if (!block) return SPI_NO_MEMORY;
    if (!members.empty()) std::memcpy(block, members.data(), members.size() * sizeof(SpiFileInfo));
    *list_handle = block;
    return SPI_OK;
  });
}

SPI_EXPORT int32_t WINAPI GetFileInfo(const char* buf, intptr_t len, const char* member_name, uint32_t flag,
                                      SpiFileInfo* info) {
  return shielded([&]() -> int32_t {
    if (!info || !member_name) return SPI_INTERNAL_ERROR;
    std::vector<SpiFileInfo> members;
    if (const int status = listSource(buf, len, flag, members); status != SPI_OK) return status;
    const SpiFileInfo* found = findMember(members, member_name, (flag & SPI_IGNORE_CASE) != 0);
    // The interface has no code for a missing member; it is reported as not readable.
    if (!found) return SPI_UNKNOWN_FORMAT;
    *info = *found;
    return SPI_OK;
  });
}

SPI_EXPORT int32_t WINAPI GetFile(const char* src, intptr_t len, char* dest, uint32_t flag,
                                  SpiProgressCallback progress, intptr_t user_value) {
  return shielded([&]() -> int32_t {
    if (!dest) return SPI_INTERNAL_ERROR;
    const Progress reporter{progress, user_value};
    if ((flag & SPI_DEST_MASK) == SPI_DEST_FOLDER) {
      FolderSink sink(dest);
      return extract(src, len, flag, sink, reporter);
    }
    HLOCAL* slot = reinterpret_cast<HLOCAL*>(dest);
    *slot = nullptr;
    MemorySink sink;
    const int status = extract(src, len, flag, sink, reporter);
    if (status == SPI_OK) *slot = sink.release();
    return status;
  });
}

}  // extern "C"
