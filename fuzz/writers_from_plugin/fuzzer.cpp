// The step from a plug-in's picture to the writers: the picture's two local memory blocks,
// locked as the viewer locks them, go to the BMP, PNG and JPEG writers. The first input byte
// picks where the blocks come from:
//   bit 0 clear  the rest is a file that the BMP plug-in decodes (RLE, OS/2 and short colour
//                tables give blocks that hold fewer entries than 2^bits);
//   bit 0 set    the rest describes the blocks themselves, as any plug-in may hand them back:
//                16-bit header block size, the header block's bytes, 32-bit bits block size,
//                the bits; bit 1 makes them moveable blocks.
// A saved BMP must carry the colour table the block holds and zeros past it, never the bytes
// that lie behind the block.
#define SPI_PLUGIN
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bmpkit.h"
#include "kestrel.h"
#include "plover.h"
#include "spi_interface.h"
#include "vistelle_dib.h"

namespace {

constexpr size_t kLargestHeaderBlock = 40 + 1024 + 64;
constexpr size_t kLargestBitsBlock = size_t{1} << 20;
constexpr int64_t kLargestPixels = int64_t{1} << 20;

// A scratch folder of its own, removed at exit; never destroyed, so the exit handler can still
// name it.
const std::string& Folder() {
  static const std::string* folder = [] {
    auto* made = new std::string((std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") +
                                 std::string("/vistelle-writers-from-plugin-XXXXXX"));
    if (!mkdtemp(made->data())) std::abort();
    std::atexit([] {
      for (const char* name : {"/out.bmp", "/out.png", "/out.jpg"}) unlink((Folder() + name).c_str());
      rmdir(Folder().c_str());
    });
    return made;
  }();
  return *folder;
}

int32_t WINAPI KeepGoing(int32_t, int32_t, intptr_t) { return 0; }

uint32_t Little(const uint8_t* bytes, size_t count) {
  uint32_t value = 0;
  for (size_t i = 0; i < count; ++i) value |= uint32_t{bytes[i]} << (8 * i);
  return value;
}

// A block of exactly `size` bytes filled from the input (zeros once it runs out).
HLOCAL Block(bool moveable, size_t size, const uint8_t*& data, size_t& left) {
  HLOCAL block = LocalAlloc(moveable ? LHND : LPTR, size);
  if (!block) return nullptr;
  const size_t taken = std::min(size, left);
  std::memcpy(LocalLock(block), data, taken);
  LocalUnlock(block);
  data += taken;
  left -= taken;
  return block;
}

bool DescribedBlocks(const uint8_t* data, size_t size, bool moveable, HLOCAL& header, HLOCAL& bits) {
  if (size < 2) return false;
  const size_t header_size = Little(data, 2) % (kLargestHeaderBlock + 1);
  data += 2;
  size -= 2;
  header = Block(moveable, header_size, data, size);
  if (size < 4) return header != nullptr;
  const size_t bits_size = Little(data, 4) % (kLargestBitsBlock + 1);
  data += 4;
  size -= 4;
  bits = Block(moveable, bits_size, data, size);
  return header && bits;
}

bool DecodedBlocks(const uint8_t* data, size_t size, HLOCAL& header, HLOCAL& bits) {
  return GetPicture(reinterpret_cast<const char*>(data), static_cast<intptr_t>(size), SPI_SOURCE_MEMORY, &header,
                    &bits, KeepGoing, 0) == SPI_OK;
}

std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The colour table of a saved BMP: what the header block holds, then zeros.
void CheckSavedTable(const std::string& path, const uint8_t* header, size_t header_block) {
  const std::vector<uint8_t> file = ReadAll(path);
  if (file.size() < 54) std::abort();
  const uint32_t offset = Little(file.data() + 10, 4);
  if (offset < 54 || offset > file.size()) std::abort();
  const size_t table = offset - 54;
  const size_t held = std::min(header_block - 40, table);
  if (!std::equal(file.begin() + 54, file.begin() + 54 + held, header + 40)) std::abort();
  if (std::any_of(file.begin() + 54 + held, file.begin() + offset, [](uint8_t b) { return b != 0; })) std::abort();
}

// A picture the plug-in decoded from a few bytes of runs may be huge; writing it tests nothing
// a smaller one does not and would take the fuzzer's time.
bool SmallEnough(HLOCAL header_handle) {
  if (LocalSize(header_handle) < sizeof(BITMAPINFOHEADER)) return true;
  BITMAPINFOHEADER info;
  std::memcpy(&info, LocalLock(header_handle), sizeof info);
  LocalUnlock(header_handle);
  return int64_t{info.biWidth} * info.biHeight <= kLargestPixels;
}

void Write(HLOCAL header_handle, HLOCAL bits_handle) {
  if (!SmallEnough(header_handle)) return;
  const SplitDib dib{LocalLock(header_handle), LocalLock(bits_handle)};
  const std::string bmp = Folder() + "/out.bmp";
  if (SaveBITMAPFILE(bmp.c_str(), &dib) == BMPKIT_SAVE_OK) {
    CheckSavedTable(bmp, static_cast<const uint8_t*>(dib.header), LocalSize(header_handle));
  }
  EncodePNGFile2(dib.header, dib.bits, (Folder() + "/out.png").c_str(), 1);
  EncodeJPEGFile2(dib.header, dib.bits, (Folder() + "/out.jpg").c_str(), 50);
  LocalUnlock(header_handle);
  LocalUnlock(bits_handle);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t road = data[0];
  HLOCAL header = nullptr, bits = nullptr;
  const bool made = (road & 1) ? DescribedBlocks(data + 1, size - 1, (road & 2) != 0, header, bits)
                               : DecodedBlocks(data + 1, size - 1, header, bits);
  if (made) Write(header, bits);
  if (header) LocalFree(header);
  if (bits) LocalFree(bits);
  return 0;
}
