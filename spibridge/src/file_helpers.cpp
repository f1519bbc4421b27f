// Whole-file read, block write and the signature probe. They run unguarded and report
// failure only through their results.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "regular_file.h"
#include "spibridge.h"
#include "vistelle_staging.h"

namespace {

constexpr intptr_t kLoadFailed = -1;
constexpr int32_t kWritten = 0;
constexpr int32_t kNotCreatable = 1;
constexpr int32_t kNotWritten = 2;
constexpr size_t kSignatureBytes = 1024;

bool StartsWith(const unsigned char* head, const char* prefix, size_t length) {
  return std::memcmp(head, prefix, length) == 0;
}

bool IsLhaHeader(const unsigned char* head) {
  return head[2] == '-' && head[3] == 'l' && head[4] == 'h' && head[6] == '-';
}

int32_t TypeBySignature(const unsigned char* head) {
  if (StartsWith(head, "BM", 2)) return SPIBRIDGE_TYPE_BMP;
  if (StartsWith(head, "\x89PNG\r\n\x1a\n", 8)) return SPIBRIDGE_TYPE_PNG;
  if (StartsWith(head, "GIF", 3)) return SPIBRIDGE_TYPE_GIF;
  if (IsLhaHeader(head)) return SPIBRIDGE_TYPE_LHA;
  if (StartsWith(head, "PK\x03\x04", 4)) return SPIBRIDGE_TYPE_ZIP;
  return SPIBRIDGE_TYPE_UNKNOWN;
}

}  // namespace

extern "C" {

SPIBRIDGE_EXPORT intptr_t WINAPI LoadFile(const char* file_name) {
  spibridge::FilePtr file = spibridge::OpenRegularFile(file_name);
  if (!file) return kLoadFailed;
  const long long size = spibridge::FileSize(file.get());
  if (size <= 0 || static_cast<unsigned long long>(size) > SIZE_MAX) return kLoadFailed;
  const auto bytes = static_cast<size_t>(size);
  void* block = GlobalAlloc(GPTR, bytes);
  if (!block) return kLoadFailed;
  // A file that shrank while it was read would hand back zeros as data.
  if (spibridge::ReadUpTo(file.get(), block, bytes) != bytes) {
    GlobalFree(block);
    return kLoadFailed;
  }
  return reinterpret_cast<intptr_t>(block);
}

SPIBRIDGE_EXPORT int32_t WINAPI WriteToFile(const char* file_name, const void* data, size_t length) {
  if (!file_name || !*file_name) return kNotCreatable;
  // Written under a temporary name and renamed when whole: a link at the name is replaced, a
  // pipe is refused instead of waited on, and a failed write leaves an older file as it was.
  VpStagedFile* staged = VpStageOpen(file_name, "spibridge");
  if (!staged) return kNotCreatable;
  if (!data || length == 0) {
    // No item to write: the file is there, empty, and the result says nothing was written.
    return VpStageCommit(staged) == VP_STAGE_DONE ? kNotWritten : kNotCreatable;
  }
  if (std::fwrite(data, length, 1, VpStageStream(staged)) != 1) {
    VpStageDiscard(staged);
    return kNotWritten;
  }
  switch (VpStageCommit(staged)) {
    case VP_STAGE_DONE: return kWritten;
    case VP_STAGE_WRITE_FAILED: return kNotWritten;
    default: return kNotCreatable;
  }
}

SPIBRIDGE_EXPORT int32_t WINAPI GetFileInformation(const char* file_name) {
  unsigned char head[kSignatureBytes] = {};
  spibridge::FilePtr file = spibridge::OpenRegularFile(file_name);
  if (!file) return SPIBRIDGE_TYPE_UNKNOWN;
  spibridge::ReadUpTo(file.get(), head, sizeof head);
  file.reset();
  return TypeBySignature(head);
}

}  // extern "C"
