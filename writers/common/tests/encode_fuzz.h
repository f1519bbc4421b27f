// The writers' shared fuzz body. Input: the 32-bit option word, the 40-byte info header, the
// rest of the header block with its colour table, then the pixel rows. Both blocks are handed
// over in buffers of exactly the size the header promises, so that any read past them is caught.
#ifndef VISTELLE_WRITERS_ENCODE_FUZZ_H
#define VISTELLE_WRITERS_ENCODE_FUZZ_H

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vistelle_dib.h"
#include "vistelle_platform.h"

namespace writers_fuzz {

inline const std::string& Target(const char* extension) {
  static const std::string target = [extension] {
    std::string folder = "/tmp/vistelle-writer-fuzz-XXXXXX";
    if (!mkdtemp(folder.data())) abort();
    return folder + "/out" + extension;
  }();
  static const bool cleanup_registered = [] {
    return std::atexit([] {
      const std::string& target = Target(nullptr);
      unlink(target.c_str());
      rmdir(target.substr(0, target.rfind('/')).c_str());
    }) == 0;
  }();
  (void)cleanup_registered;
  return target;
}

inline size_t HeaderBlockSize(const BITMAPINFOHEADER& info) {
  if (info.biSize < sizeof info || info.biSize > 124) return sizeof info;
  size_t entries = 0;
  if (info.biBitCount <= 8) {
    const uint32_t full = 1u << info.biBitCount;
    entries = info.biClrUsed == 0 || info.biClrUsed > full ? full : info.biClrUsed;
  }
  return info.biSize + 4 * entries;
}

// The rows' size for a picture the writer may read; the rest of the input otherwise.
inline size_t BitsBlockSize(const BITMAPINFOHEADER& info, size_t rest, int32_t max_dimension) {
  if (info.biWidth <= 0 || info.biHeight <= 0 || info.biWidth > max_dimension ||
      info.biHeight > max_dimension || info.biBitCount > 32) {
    return rest;
  }
  const uint64_t stride = (uint64_t(info.biWidth) * info.biBitCount + 31) / 32 * 4;
  const uint64_t bytes = stride * uint64_t(info.biHeight);
  return bytes <= rest ? size_t(bytes) : SIZE_MAX;
}

}  // namespace writers_fuzz

namespace writers_fuzz {

using EncodeFn = int32_t(WINAPI*)(const void* header, const void* bits, const char* target, int32_t options);

inline int EncodeOneInput(const uint8_t* data, size_t size, EncodeFn encode, const char* extension,
                          int32_t max_dimension) {
  int32_t options;
  BITMAPINFOHEADER info;
  if (size < sizeof options + sizeof info) return 0;
  std::memcpy(&options, data, sizeof options);
  std::memcpy(&info, data + sizeof options, sizeof info);
  data += sizeof options;
  size -= sizeof options;
  const size_t header_size = HeaderBlockSize(info);
  if (header_size > size) return 0;
  const size_t bits_size = BitsBlockSize(info, size - header_size, max_dimension);
  if (bits_size == SIZE_MAX) return 0;
  const std::vector<uint8_t> header(data, data + header_size);
  const std::vector<uint8_t> bits(data + header_size, data + header_size + bits_size);
  encode(header.data(), bits.empty() ? header.data() : bits.data(), Target(extension).c_str(), options);
  return 0;
}

}  // namespace writers_fuzz

#endif
