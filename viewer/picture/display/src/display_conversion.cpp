#include "display_conversion.h"

#include <QGuiApplication>
#include <QScreen>

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <exception>
#include <thread>
#include <utility>
#include <vector>

#include "vistelle_platform.h"

namespace vistelle {
namespace {

constexpr int64_t kMaxPixels = int64_t{1} << 28;
constexpr int kMaxSide = 1 << 16;

struct ChannelMask {
  uint32_t mask = 0;
  int shift = 0;
  int width = 0;

  explicit ChannelMask(uint32_t m) : mask(m) {
    if (!m) return;
    shift = std::countr_zero(m);
    width = std::popcount(m >> shift);
  }
  // The channel scaled to 8 bits.
  uint8_t read(uint32_t pixel) const {
    if (!width) return 0;
    const uint32_t value = (pixel & mask) >> shift;
    if (width >= 8) return static_cast<uint8_t>(value >> (width - 8));
    const uint32_t top = (1u << width) - 1;
    return static_cast<uint8_t>((value * 255 + top / 2) / top);
  }
};

struct DibLayout {
  int width = 0;
  int height = 0;
  bool top_down = false;
  int bits = 0;
  uint32_t compression = BI_RGB;
  qsizetype stride = 0;
  const uint8_t* extra = nullptr;  // what follows the info header: masks or colour table
  size_t extra_bytes = SIZE_MAX;   // known length of that, or SIZE_MAX when unknown
};

std::optional<DibLayout> readLayout(const SplitDib& dib) {
  if (!dib.header || !dib.bits) return std::nullopt;
  BITMAPINFOHEADER header;
  // Blocks of the platform layer, fixed or locked moveable ones, know their size; other memory
  // is read as far as the header says.
  const size_t header_block = VpBlockSize(dib.header);
  const bool header_known = header_block != VP_BLOCK_SIZE_UNKNOWN;
  if (header_known && header_block < sizeof header) return std::nullopt;
  std::memcpy(&header, dib.header, sizeof header);
  if (header.biSize < sizeof header || (header_known && header.biSize > header_block)) return std::nullopt;

  DibLayout layout;
  layout.width = header.biWidth;
  layout.top_down = header.biHeight < 0;
  layout.bits = header.biBitCount;
  layout.compression = header.biCompression;
  if (header.biWidth <= 0 || header.biWidth > kMaxSide || header.biHeight == 0 ||
      header.biHeight < -kMaxSide || header.biHeight > kMaxSide)
    return std::nullopt;
  layout.height = header.biHeight < 0 ? -header.biHeight : header.biHeight;
  if (int64_t{layout.width} * layout.height > kMaxPixels) return std::nullopt;
  switch (layout.bits) {
    case 1: case 4: case 8: case 24:
      if (layout.compression != BI_RGB) return std::nullopt;
      break;
    case 16: case 32:
      if (layout.compression != BI_RGB && layout.compression != BI_BITFIELDS) return std::nullopt;
      break;
    default:
      return std::nullopt;
  }
  layout.stride = static_cast<qsizetype>((int64_t{layout.width} * layout.bits + 31) / 32 * 4);
  const size_t bits_block = VpBlockSize(dib.bits);
  if (bits_block != VP_BLOCK_SIZE_UNKNOWN && bits_block < static_cast<size_t>(layout.stride) * layout.height)
    return std::nullopt;

  layout.extra = static_cast<const uint8_t*>(dib.header) + header.biSize;
  if (header_known) layout.extra_bytes = header_block - header.biSize;
  return layout;
}

const uint8_t* sourceRow(const SplitDib& dib, const DibLayout& layout, int y) {
  const int stored = layout.top_down ? y : layout.height - 1 - y;
  return static_cast<const uint8_t*>(dib.bits) + static_cast<qsizetype>(stored) * layout.stride;
}

// The colour table as far as the header block holds it; the remaining entries stay black.
QList<QRgb> colourTable(const DibLayout& layout, uint32_t colours_used) {
  const int entries = 1 << layout.bits;
  QList<QRgb> table(entries, qRgb(0, 0, 0));
  size_t available = colours_used != 0 && colours_used < static_cast<uint32_t>(entries) ? colours_used : entries;
  if (layout.extra_bytes != SIZE_MAX) available = std::min(available, layout.extra_bytes / 4);
  for (size_t i = 0; i < available; ++i) {
    const uint8_t* quad = layout.extra + 4 * i;
    table[static_cast<qsizetype>(i)] = qRgb(quad[2], quad[1], quad[0]);
  }
  return table;
}

QImage indexedImage(const SplitDib& dib, const DibLayout& layout, const QList<QRgb>& table) {
  QImage image(layout.width, layout.height, QImage::Format_Indexed8);
  if (image.isNull()) return image;
  image.setColorTable(table);
  const int per_byte = 8 / layout.bits;
  const int mask = (1 << layout.bits) - 1;
  for (int y = 0; y < layout.height; ++y) {
    const uint8_t* in = sourceRow(dib, layout, y);
    uint8_t* out = image.scanLine(y);
    if (layout.bits == 8) {
      std::memcpy(out, in, static_cast<size_t>(layout.width));
      continue;
    }
    for (int x = 0; x < layout.width; ++x) {
      const int shift = 8 - layout.bits * (x % per_byte + 1);
      out[x] = static_cast<uint8_t>((in[x / per_byte] >> shift) & mask);
    }
  }
  return image;
}

QImage copiedRows(const SplitDib& dib, const DibLayout& layout, QImage::Format format, int bytes_per_pixel) {
  QImage image(layout.width, layout.height, format);
  if (image.isNull()) return image;
  const size_t row_bytes = static_cast<size_t>(layout.width) * bytes_per_pixel;
  for (int y = 0; y < layout.height; ++y) std::memcpy(image.scanLine(y), sourceRow(dib, layout, y), row_bytes);
  return image;
}

// 24-bit rows widened into the screen's 32-bit format by Qt's own vectorised converter, then
// turned upright in place, so that making the pixmap needs no further pass over the picture.
QImage expandedRows(const SplitDib& dib, const DibLayout& layout) {
  const QImage stored(static_cast<const uchar*>(dib.bits), layout.width, layout.height, layout.stride,
                      QImage::Format_BGR888);
  QImage image = stored.convertToFormat(QImage::Format_RGB32);
  if (image.isNull() || layout.top_down) return image;
  return std::move(image).mirrored(false, true);
}

// 16 and 32-bit pixels described by three channel masks.
QImage maskedImage(const SplitDib& dib, const DibLayout& layout, uint32_t red, uint32_t green, uint32_t blue) {
  QImage image(layout.width, layout.height, QImage::Format_RGB32);
  if (image.isNull()) return image;
  const ChannelMask r(red), g(green), b(blue);
  const int bytes = layout.bits / 8;
  for (int y = 0; y < layout.height; ++y) {
    const uint8_t* in = sourceRow(dib, layout, y);
    auto* out = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < layout.width; ++x) {
      uint32_t pixel = 0;
      std::memcpy(&pixel, in + static_cast<size_t>(x) * bytes, static_cast<size_t>(bytes));
      out[x] = qRgb(r.read(pixel), g.read(pixel), b.read(pixel));
    }
  }
  return image;
}

QImage fullColourImage(const SplitDib& dib, const DibLayout& layout) {
  if (layout.compression == BI_BITFIELDS) {
    if (layout.extra_bytes != SIZE_MAX && layout.extra_bytes < 12) return {};
    uint32_t masks[3];
    std::memcpy(masks, layout.extra, sizeof masks);
    return maskedImage(dib, layout, masks[0], masks[1], masks[2]);
  }
  switch (layout.bits) {
    case 16: return copiedRows(dib, layout, QImage::Format_RGB555, 2);
    case 24: return expandedRows(dib, layout);
    default: {
      // The fourth byte is not alpha on a device bitmap: show every pixel opaque.
      QImage image = copiedRows(dib, layout, QImage::Format_RGB32, 4);
      for (int y = 0; y < image.height(); ++y) {
        auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) row[x] |= 0xFF000000u;
      }
      return image;
    }
  }
}

void freeBlock(void* handle) { LocalFree(handle); }

// Swaps the stored rows `from` to `to` (exclusive) of the upper half for their partners in the
// lower half.
void swapRows(uint8_t* bits, const DibLayout& layout, int from, int to) {
  std::vector<uint8_t> spare(static_cast<size_t>(layout.stride));
  for (int top = from; top < to; ++top) {
    uint8_t* upper = bits + static_cast<qsizetype>(top) * layout.stride;
    uint8_t* lower = bits + static_cast<qsizetype>(layout.height - 1 - top) * layout.stride;
    std::memcpy(spare.data(), upper, spare.size());
    std::memcpy(upper, lower, spare.size());
    std::memcpy(lower, spare.data(), spare.size());
  }
}

// From this size on a picture is turned by several threads: the turn only moves memory, and
// one core moves a photo's rows in about a quarter of the time the machine can.
constexpr qsizetype kSharedTurnBytes = qsizetype{4} << 20;
constexpr unsigned kMostTurnThreads = 4;

// Swaps the stored rows top for bottom, in the block itself.
void turnUpright(uint8_t* bits, const DibLayout& layout) {
  const int pairs = layout.height / 2;
  const bool shared = static_cast<qsizetype>(layout.stride) * layout.height >= kSharedTurnBytes;
  const unsigned parts = shared ? std::clamp(std::thread::hardware_concurrency(), 1u, kMostTurnThreads) : 1u;
  auto first = [&](unsigned part) { return static_cast<int>(int64_t{pairs} * part / parts); };
  std::vector<std::thread> helpers;
  unsigned handed = 1;
  try {
    for (; handed < parts; ++handed) helpers.emplace_back(swapRows, bits, std::cref(layout), first(handed), first(handed + 1));
  } catch (const std::exception&) {
    // No thread to spare: this one turns the rest.
  }
  swapRows(bits, layout, 0, first(1));
  swapRows(bits, layout, first(handed), pairs);
  for (std::thread& helper : helpers) helper.join();
}

}  // namespace

bool TurnTopDown(const SplitDib& dib) {
  const std::optional<DibLayout> layout = readLayout(dib);
  if (!layout || layout->bits != 24 || layout->compression != BI_RGB || layout->top_down) return false;
  turnUpright(static_cast<uint8_t*>(dib.bits), *layout);
  auto* header = static_cast<BITMAPINFOHEADER*>(dib.header);
  header->biHeight = -header->biHeight;
  return true;
}

QImage AdoptDibBitmap(SplitDib& handles, QList<QRgb>& palette) {
  const SplitDib taken = std::exchange(handles, SplitDib{});
  const SplitDib dib{LocalLock(taken.header), LocalLock(taken.bits)};
  const std::optional<DibLayout> layout = readLayout(dib);
  QImage image;
  if (layout && layout->bits == 24 && layout->compression == BI_RGB) {
    auto* bits = static_cast<uint8_t*>(dib.bits);
    if (!layout->top_down) turnUpright(bits, *layout);
    image = QImage(bits, layout->width, layout->height, layout->stride, QImage::Format_BGR888, freeBlock, taken.bits);
    if (image.isNull()) LocalFree(taken.bits);
  } else {
    image = CreateDibBitmap(dib, palette);
    LocalFree(taken.bits);
  }
  LocalFree(taken.header);
  return image;
}

QImage CreateDibBitmap(const SplitDib& dib, QList<QRgb>& palette) {
  const std::optional<DibLayout> layout = readLayout(dib);
  if (!layout) return {};
  if (layout->bits > 8) return fullColourImage(dib, *layout);
  const auto* header = static_cast<const BITMAPINFOHEADER*>(dib.header);
  const QList<QRgb> table = colourTable(*layout, header->biClrUsed);
  QImage image = indexedImage(dib, *layout, table);
  if (!image.isNull() && layout->bits >= 4) palette = table;
  return image;
}

// A picture that reads its DIB's own block stays in that format: converting it to the screen's
// would make the full-size copy it was kept to avoid; only the part on screen is converted
// when it is drawn.
QPixmap CreatePictureObject(QImage bitmap) {
  const Qt::ImageConversionFlags flags =
      bitmap.format() == QImage::Format_BGR888 ? Qt::NoFormatConversion : Qt::AutoColor;
  return QPixmap::fromImage(std::move(bitmap), flags);
}

int DibToPicture(const SplitDib& dib, QPixmap& picture) {
  QList<QRgb> palette;
  QImage bitmap = CreateDibBitmap(dib, palette);
  if (bitmap.isNull()) return 0;
  QPixmap made = CreatePictureObject(std::move(bitmap));
  if (!made.isNull()) picture = made;
  return 0;
}

int GetScreenColorBits() {
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return -1;
  const QScreen* screen = QGuiApplication::primaryScreen();
  return screen ? screen->depth() : -1;
}

}  // namespace vistelle
