#include "dib_view.h"

#include <algorithm>
#include <cstring>

#include "plover.h"
#include "vistelle_dib.h"
#include "vistelle_platform.h"

namespace plover {
namespace {

// The largest info header in use (BITMAPV5HEADER); the colour table follows the header,
// so a larger biSize would send the table read far past it.
constexpr uint32_t kMaxInfoSize = 124;

// With both sides capped, rows of up to 32 bits per pixel and the whole picture stay far
// inside size_t, so the sizes below need no further overflow checks.
static_assert(uint64_t{PLOVER_MAX_DIMENSION} * 4 * PLOVER_MAX_DIMENSION < SIZE_MAX / 2);

bool IsSupportedDepth(unsigned bitCount) {
  switch (bitCount) {
    case 1: case 4: case 8: case 16: case 24: case 32: return true;
    default: return false;
  }
}

unsigned TableEntries(const BITMAPINFOHEADER& info) {
  if (info.biBitCount > 8) return 0;
  const unsigned full = 1u << info.biBitCount;
  return info.biClrUsed == 0 || info.biClrUsed > full ? full : info.biClrUsed;
}

}  // namespace

int32_t ReadDib(const void* header, const void* bits, DibView& view) {
  // A block of the platform layer knows its size (plug-ins hand back colour tables of biClrUsed
  // entries); other memory is read as far as the header says.
  const size_t header_block = VpBlockSize(header);
  const bool header_known = header_block != VP_BLOCK_SIZE_UNKNOWN;
  if (header_known && header_block < sizeof(BITMAPINFOHEADER)) return PLOVER_ERR_HEADER;
  BITMAPINFOHEADER info;
  std::memcpy(&info, header, sizeof info);
  if (info.biSize < sizeof info || info.biSize > kMaxInfoSize) return PLOVER_ERR_HEADER;
  if (header_known && info.biSize > header_block) return PLOVER_ERR_HEADER;
  if (info.biWidth <= 0 || info.biHeight <= 0) return PLOVER_ERR_HEADER;
  if (info.biCompression != BI_RGB || !IsSupportedDepth(info.biBitCount)) return PLOVER_ERR_FORMAT;
  if (info.biWidth > PLOVER_MAX_DIMENSION || info.biHeight > PLOVER_MAX_DIMENSION) {
    return PLOVER_ERR_TOO_LARGE;
  }
  view.width = uint32_t(info.biWidth);
  view.height = uint32_t(info.biHeight);
  view.bitCount = info.biBitCount;
  view.stride = (size_t(view.width) * view.bitCount + 31) / 32 * 4;
  view.bits = static_cast<const uint8_t*>(bits);
  const size_t bits_block = VpBlockSize(bits);
  if (bits_block != VP_BLOCK_SIZE_UNKNOWN && bits_block / view.stride < view.height) return PLOVER_ERR_HEADER;
  view.table = static_cast<const uint8_t*>(header) + info.biSize;
  view.tableEntries = TableEntries(info);
  if (header_known) view.tableEntries = unsigned(std::min<size_t>(view.tableEntries, (header_block - info.biSize) / 4));
  return PLOVER_OK;
}

}  // namespace plover
