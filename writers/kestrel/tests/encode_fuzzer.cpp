// Feeds arbitrary pictures to EncodeJPEGFile2. Input: the 32-bit quality word, the 40-byte info
// header, the rest of the header block with its colour table, then the pixel rows. Both
// blocks are handed over in buffers of exactly the size the header promises, so that any
// read past them is caught.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kestrel.h"
#include "vistelle_dib.h"

namespace {

const std::string& Target() {
  static const std::string target = [] {
    std::string folder = "/tmp/kestrel-fuzz-XXXXXX";
    if (!mkdtemp(folder.data())) abort();
    return folder + "/out.jpg";
  }();
  static const bool cleanup_registered = [] {
    return std::atexit([] {
      unlink(Target().c_str());
      rmdir(Target().substr(0, Target().rfind('/')).c_str());
    }) == 0;
  }();
  (void)cleanup_registered;
  return target;
}

size_t HeaderBlockSize(const BITMAPINFOHEADER& info) {
  if (info.biSize < sizeof info || info.biSize > 124) return sizeof info;
  size_t entries = 0;
  if (info.biBitCount <= 8) {
    const uint32_t full = 1u << info.biBitCount;
    entries = info.biClrUsed == 0 || info.biClrUsed > full ? full : info.biClrUsed;
  }
  return info.biSize + 4 * entries;
}

// The rows' size for a picture the writer may read; the rest of the input otherwise.
size_t BitsBlockSize(const BITMAPINFOHEADER& info, size_t rest) {
  if (info.biWidth <= 0 || info.biHeight <= 0 || info.biWidth > KESTREL_MAX_DIMENSION ||
      info.biHeight > KESTREL_MAX_DIMENSION || info.biBitCount > 32) {
    return rest;
  }
  const uint64_t stride = (uint64_t(info.biWidth) * info.biBitCount + 31) / 32 * 4;
  const uint64_t bytes = stride * uint64_t(info.biHeight);
  return bytes <= rest ? size_t(bytes) : SIZE_MAX;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int32_t word;
  BITMAPINFOHEADER info;
  if (size < sizeof word + sizeof info) return 0;
  std::memcpy(&word, data, sizeof word);
  std::memcpy(&info, data + sizeof word, sizeof info);
  data += sizeof word;
  size -= sizeof word;
  const size_t header_size = HeaderBlockSize(info);
  if (header_size > size) return 0;
  const size_t bits_size = BitsBlockSize(info, size - header_size);
  if (bits_size == SIZE_MAX) return 0;
  const std::vector<uint8_t> header(data, data + header_size);
  const std::vector<uint8_t> bits(data + header_size, data + header_size + bits_size);
  EncodeJPEGFile2(header.data(), bits.empty() ? header.data() : bits.data(), Target().c_str(), word);
  return 0;
}
