// Small helpers shared by the test plug-ins: info texts and reading a source into memory.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#define SPI_PLUGIN
#include "spi_interface.h"

namespace testplugin {

// Copies `text` into the caller's buffer as GetPluginInfo does: at most length - 1 characters
// and a terminating zero; returns the number of characters written.
inline int32_t CopyInfoText(const char* text, char* buffer, int32_t length) {
  if (!text || !buffer || length <= 0) return 0;
  const size_t count = std::min(std::strlen(text), static_cast<size_t>(length - 1));
  std::memcpy(buffer, text, count);
  buffer[count] = '\0';
  return static_cast<int32_t>(count);
}

// The answer for info numbers 0 to 3 from a table of four texts; 0 for any other number.
inline int32_t InfoFromTable(const char* const (&table)[4], int32_t number, char* buffer, int32_t length) {
  if (number < 0 || number > 3) return 0;
  return CopyInfoText(table[number], buffer, length);
}

inline bool IsMemorySource(uint32_t flag) { return (flag & SPI_SOURCE_MASK) != 0; }

// The bytes of a source: a file from `len` on, or a memory image of `len` bytes. Nothing for a
// missing file, a negative length or offset, or more than `limit` bytes.
inline std::optional<std::vector<unsigned char>> ReadSource(const char* buf, intptr_t len, uint32_t flag,
                                                            size_t limit) {
  if (!buf || len < 0) return std::nullopt;
  if (IsMemorySource(flag)) {
    if (static_cast<uintmax_t>(len) > limit) return std::nullopt;
    const auto* bytes = reinterpret_cast<const unsigned char*>(buf);
    return std::vector<unsigned char>(bytes, bytes + len);
  }
  std::FILE* file = std::fopen(buf, "rbe");
  if (!file) return std::nullopt;
  std::vector<unsigned char> bytes;
  bool ok = std::fseek(file, static_cast<long>(len), SEEK_SET) == 0;
  unsigned char chunk[65536];
  for (size_t got; ok && (got = std::fread(chunk, 1, sizeof chunk, file)) > 0;) {
    ok = bytes.size() + got <= limit;
    if (ok) bytes.insert(bytes.end(), chunk, chunk + got);
  }
  ok = ok && !std::ferror(file);
  std::fclose(file);
  if (!ok) return std::nullopt;
  return bytes;
}

inline uint16_t ReadU16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t ReadU32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace testplugin
