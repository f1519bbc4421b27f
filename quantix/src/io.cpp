// Built-in line readers and writers for pictures in memory and BMP files.
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "quantix_internal.h"
#include "vistelle_platform.h"

namespace quantix {
namespace {

constexpr long kSourcePixelOffset = 54;
constexpr long kTargetPixelOffset = 1078;
// The rows a file source reads ahead, or a file target gathers, in one call; wider rows go
// one by one. Small enough that filling it does not push a pass's tables and counts out of the
// processor's own caches.
constexpr uint64_t kWindowBytes = 128 << 10;

bool LineArgumentsValid(const void* handle, int32_t line, int32_t height, int32_t width,
                        const void* buffer) {
  return handle != nullptr && buffer != nullptr && line >= 1 && height >= 1 && width >= 1 &&
         line <= height;
}

// Row strides, computed wide so that no width can wrap them.
uint64_t Stride24(int32_t width) { return (static_cast<uint64_t>(width) * 3 + 3) & ~uint64_t{3}; }
uint64_t Stride8(int32_t width) { return (static_cast<uint64_t>(width) + 3) & ~uint64_t{3}; }

// Offset of line `line` (1 = top) in bottom-up rows.
uint64_t RowOffset(uint64_t stride, int32_t line, int32_t height) {
  return stride * static_cast<uint64_t>(height - line);
}

// Reads up to `bytes` bytes at `offset`; fewer only at the end of the file or on an error.
size_t ReadUpTo(int fd, uint8_t* buffer, size_t bytes, off_t offset) {
  size_t total = 0;
  while (total < bytes) {
    const ssize_t got = pread(fd, buffer + total, bytes - total, offset + static_cast<off_t>(total));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    total += static_cast<size_t>(got);
  }
  return total;
}

bool ReadWhole(int fd, uint8_t* buffer, size_t bytes, off_t offset) {
  return ReadUpTo(fd, buffer, bytes, offset) == bytes;
}

// Writes the parts whole at `offset`, going on after a short write.
bool WriteWhole(int fd, iovec* parts, int count, off_t offset) {
  while (count > 0) {
    if (parts->iov_len == 0) {
      ++parts;
      --count;
      continue;
    }
    const ssize_t put = pwritev(fd, parts, count, offset);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    offset += put;
    size_t left = static_cast<size_t>(put);
    while (count > 0 && left >= parts->iov_len) {
      left -= parts->iov_len;
      ++parts;
      --count;
    }
    if (count > 0) {
      parts->iov_base = static_cast<uint8_t*>(parts->iov_base) + left;
      parts->iov_len -= left;
    }
  }
  return true;
}

}  // namespace

int32_t WINAPI MemoryReadHeader(void* handle, BITMAPINFOHEADER* header) {
  const auto* dib = static_cast<const SplitDib*>(handle);
  if (dib == nullptr || header == nullptr || dib->header == nullptr) return 0;
  std::memcpy(header, dib->header, sizeof(BITMAPINFOHEADER));
  return 1;
}

int32_t WINAPI MemoryReadLine(void* handle, int32_t line, int32_t height, int32_t width,
                              uint8_t* buffer) {
  if (!LineArgumentsValid(handle, line, height, width, buffer)) return 0;
  const auto* dib = static_cast<const SplitDib*>(handle);
  if (dib->bits == nullptr) return 0;
  const auto* row = static_cast<const uint8_t*>(dib->bits) + RowOffset(Stride24(width), line, height);
  std::memcpy(buffer, row, static_cast<size_t>(width) * 3);
  return 1;
}

int32_t WINAPI FileReadHeader(void* handle, BITMAPINFOHEADER* header) {
  if (handle == nullptr || header == nullptr) return 0;
  FILE* file = static_cast<FileSource*>(handle)->file;
  BITMAPFILEHEADER fileHeader;
  if (std::fseek(file, 0, SEEK_SET) != 0) return 0;
  if (std::fread(&fileHeader, sizeof fileHeader, 1, file) != 1) return 0;
  return std::fread(header, sizeof *header, 1, file) == 1 ? 1 : 0;
}

// Lines are read and written at their offsets with positioned calls, past the stream's
// buffer: rows come in the order opposite to the file's, so the buffer could not help.
int32_t WINAPI FileReadLine(void* handle, int32_t line, int32_t height, int32_t width,
                            uint8_t* buffer) {
  if (!LineArgumentsValid(handle, line, height, width, buffer)) return 0;
  auto* source = static_cast<FileSource*>(handle);
  const uint64_t stride = Stride24(width);
  const uint64_t offset = kSourcePixelOffset + RowOffset(stride, line, height);
  const size_t bytes = static_cast<size_t>(width) * 3;
  if (offset > static_cast<uint64_t>(INT64_MAX) - bytes) return 0;
  const int fd = fileno(source->file);
  if (stride > kWindowBytes) return ReadWhole(fd, buffer, bytes, static_cast<off_t>(offset)) ? 1 : 0;
  if (offset < source->windowStart || offset + bytes > source->windowStart + source->windowBytes) {
    if (!source->window) source->window = AllocateBuffer(kWindowBytes);
    if (!source->window) return ReadWhole(fd, buffer, bytes, static_cast<off_t>(offset)) ? 1 : 0;
    // This row and as many of the rows below it (the next lines) as fit.
    const uint64_t rowsBelow = std::min<uint64_t>(kWindowBytes / stride - 1, static_cast<uint64_t>(height - line));
    source->windowStart = offset - rowsBelow * stride;
    source->windowBytes = ReadUpTo(fd, source->window.get(), static_cast<size_t>(offset + bytes - source->windowStart),
                                   static_cast<off_t>(source->windowStart));
    if (offset + bytes > source->windowStart + source->windowBytes) return 0;
  }
  std::memcpy(buffer, source->window.get() + (offset - source->windowStart), bytes);
  return 1;
}

int32_t WINAPI MemoryWriteHeader(void* handle, QuantixTargetHeader* header) {
  auto* dib = static_cast<SplitDib*>(handle);
  if (dib == nullptr || header == nullptr) return 0;
  void* block = GlobalAlloc(GMEM_ZEROINIT, sizeof *header);
  if (block == nullptr) return 0;
  dib->header = block;
  std::memcpy(block, header, sizeof *header);
  return 1;
}

int32_t WINAPI MemoryWriteLine(void* handle, int32_t line, int32_t height, int32_t width,
                               const uint8_t* indices) {
  if (!LineArgumentsValid(handle, line, height, width, indices)) return 0;
  auto* dib = static_cast<SplitDib*>(handle);
  const uint64_t stride = Stride8(width);
  if (dib->bits == nullptr) {
    dib->bits = GlobalAlloc(GMEM_ZEROINIT, static_cast<size_t>(stride * static_cast<uint64_t>(height)));
    if (dib->bits == nullptr) return 0;
  }
  std::memcpy(static_cast<uint8_t*>(dib->bits) + RowOffset(stride, line, height), indices,
              static_cast<size_t>(width));
  return 1;
}

int32_t WINAPI FileWriteHeader(void* handle, QuantixTargetHeader* header) {
  if (handle == nullptr || header == nullptr) return 0;
  FILE* file = static_cast<FileTarget*>(handle)->file;
  // 32-bit arithmetic, as the file's size field is 32-bit.
  const uint32_t stride = (static_cast<uint32_t>(header->info.biWidth) + 3) & ~3u;
  BITMAPFILEHEADER fileHeader{};
  fileHeader.bfType = 0x4D42;
  fileHeader.bfSize = stride * static_cast<uint32_t>(header->info.biHeight) + kTargetPixelOffset;
  fileHeader.bfOffBits = kTargetPixelOffset;
  if (std::fseek(file, 0, SEEK_SET) != 0) return 0;
  if (std::fwrite(&fileHeader, sizeof fileHeader, 1, file) != 1) return 0;
  if (std::fwrite(header, sizeof *header, 1, file) != 1) return 0;
  // On disk before the lines, which go past the stream's buffer.
  return std::fflush(file) == 0 ? 1 : 0;
}

int32_t WINAPI FileWriteLine(void* handle, int32_t line, int32_t height, int32_t width,
                             const uint8_t* indices) {
  if (!LineArgumentsValid(handle, line, height, width, indices)) return 0;
  auto* target = static_cast<FileTarget*>(handle);
  const uint64_t stride = Stride8(width);
  const uint64_t offset = kTargetPixelOffset + RowOffset(stride, line, height);
  if (offset > static_cast<uint64_t>(INT64_MAX)) return 0;
  const size_t bytes = static_cast<size_t>(width);
  const bool joins = target->pendingBytes > 0 && offset + stride == target->pendingStart &&
                     target->pendingBytes + stride <= kWindowBytes;
  if (!joins && !FlushFileTarget(*target)) return 0;
  if (stride > kWindowBytes) {
    static constexpr uint8_t kZeros[3] = {0, 0, 0};
    iovec parts[2] = {{const_cast<uint8_t*>(indices), bytes},
                      {const_cast<uint8_t*>(kZeros), static_cast<size_t>(stride) - bytes}};
    return WriteWhole(fileno(target->file), parts, 2, static_cast<off_t>(offset)) ? 1 : 0;
  }
  if (!target->window) target->window = AllocateBuffer(kWindowBytes);
  if (!target->window) return 0;
  target->pendingBytes += static_cast<size_t>(stride);
  target->pendingStart = offset;
  uint8_t* row = target->window.get() + kWindowBytes - target->pendingBytes;
  std::memcpy(row, indices, bytes);
  std::memset(row + bytes, 0, static_cast<size_t>(stride) - bytes);
  return 1;
}

bool FlushFileTarget(FileTarget& target) {
  if (target.pendingBytes == 0) return true;
  iovec part = {target.window.get() + kWindowBytes - target.pendingBytes, target.pendingBytes};
  target.pendingBytes = 0;
  return WriteWhole(fileno(target.file), &part, 1, static_cast<off_t>(target.pendingStart));
}

}  // namespace quantix
