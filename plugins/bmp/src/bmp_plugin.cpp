// BMP picture plug-in on Qt's BMP reader, for the BMP files the viewer does not load itself:
// run-length encoded, bit-field, OS/2 1.x and newer headers, top-down rows, 32 bits a pixel.
// Palettised pictures come back as 8-bit DIBs with their colour table, opaque colour as 24-bit,
// pictures with alpha as 32-bit.
#define SPI_PLUGIN
#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QImageReader>
#include <QPixelFormat>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "spi_interface.h"
#include "spi_picture.h"

static_assert(Q_BYTE_ORDER == Q_LITTLE_ENDIAN, "a 32-bit QImage row is a DIB row only on little-endian machines");

namespace {

constexpr size_t kFileHeaderSize = 14;
constexpr uint32_t kCoreHeaderSize = 12;  // OS/2 1.x: 16-bit sides, no compression
constexpr uint32_t kV4HeaderSize = 108;
constexpr uint32_t kCompressionRgb = 0;
constexpr uint32_t kCompressionRle8 = 1;
constexpr uint32_t kCompressionRle4 = 2;
constexpr uint32_t kCompressionBitFields = 3;
// Qt refuses a picture larger than its allocation limit; ours is the largest 32-bit picture.
constexpr int kAllocationLimitMb = static_cast<int>(spi::kMaxPixels * 4 / (1024 * 1024)) + 1;

uint16_t read16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

uint32_t read32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// The info-header sizes Qt reads, directly or once widened to a V4 header (52 and 56 bytes are
// V4 headers cut after their masks).
bool knownHeaderSize(uint32_t size) {
  return size == kCoreHeaderSize || size == 40 || size == 52 || size == 56 || size == kV4HeaderSize || size == 124;
}

bool needsWidening(uint32_t size) { return size == 52 || size == 56; }

bool hasSignature(std::span<const uint8_t> head) {
  return head.size() >= kFileHeaderSize + 4 && head[0] == 'B' && head[1] == 'M' &&
         knownHeaderSize(read32(head.data() + kFileHeaderSize));
}

struct BmpHeader {
  uint32_t infoSize = 0;
  uint32_t pixelOffset = 0;
  int64_t width = 0;
  int64_t height = 0;  // rows, whichever way they are stored
  int bitCount = 0;
  uint32_t compression = kCompressionRgb;
  int32_t xPelsPerMetre = 0;
  int32_t yPelsPerMetre = 0;
};

bool validBitCount(const BmpHeader& h) {
  switch (h.compression) {
    case kCompressionRgb:
      return h.bitCount == 1 || h.bitCount == 4 || h.bitCount == 8 || h.bitCount == 24 || h.bitCount == 16 ||
             h.bitCount == 32;
    case kCompressionRle8:
      return h.bitCount == 8;
    case kCompressionRle4:
      return h.bitCount == 4;
    case kCompressionBitFields:
      return h.bitCount == 16 || h.bitCount == 32;
    default:
      return false;
  }
}

void readInfoHeader(const uint8_t* info, BmpHeader& h) {
  if (h.infoSize == kCoreHeaderSize) {
    h.width = read16(info + 4);
    h.height = read16(info + 6);
    h.bitCount = read16(info + 10);
    return;
  }
  h.width = static_cast<int32_t>(read32(info + 4));
  const auto height = static_cast<int32_t>(read32(info + 8));
  h.height = height < 0 ? -int64_t{height} : height;
  h.bitCount = read16(info + 14);
  h.compression = read32(info + 16);
  h.xPelsPerMetre = static_cast<int32_t>(read32(info + 24));
  h.yPelsPerMetre = static_cast<int32_t>(read32(info + 28));
}

// SPI_OK with `out` filled, SPI_UNKNOWN_FORMAT for anything that is not a BMP, SPI_BROKEN_DATA
// or SPI_NO_MEMORY (from the size check) for a BMP that cannot be decoded.
int32_t parseHeader(std::span<const uint8_t> bytes, BmpHeader& out) {
  if (!hasSignature(bytes)) return SPI_UNKNOWN_FORMAT;
  out.infoSize = read32(bytes.data() + kFileHeaderSize);
  if (bytes.size() < kFileHeaderSize + out.infoSize) return SPI_BROKEN_DATA;
  out.pixelOffset = read32(bytes.data() + 10);
  readInfoHeader(bytes.data() + kFileHeaderSize, out);
  if (const int32_t code = spi::checkDimensions(out.width, out.height); code != SPI_OK) return code;
  return validBitCount(out) ? SPI_OK : SPI_BROKEN_DATA;
}

// Whether a run-length stream reaches its end-of-picture mark, or the end of its last row,
// before the data runs out. Qt pads a cut stream with black; a cut file is broken all the same.
bool rleStreamComplete(std::span<const uint8_t> data, int64_t rows, bool four_bit) {
  size_t at = 0;
  int64_t row = 0;
  while (data.size() - at >= 2) {
    const uint8_t count = data[at];
    const uint8_t value = data[at + 1];
    at += 2;
    if (count != 0) continue;
    if (value == 1) return true;
    if (value == 0 || value == 2) {
      if (value == 2) {
        if (data.size() - at < 2) return false;
        row += data[at + 1];
        at += 2;
      } else {
        ++row;
      }
      if (row >= rows) return true;
      continue;
    }
    const size_t literal = four_bit ? (value + 1u) / 2 : value;
    const size_t padded = literal + (literal & 1);
    if (data.size() - at < padded) return false;
    at += padded;
  }
  return false;
}

// Whether the file holds all the pixel data its header promises.
bool pixelDataComplete(std::span<const uint8_t> bytes, const BmpHeader& h) {
  if (h.pixelOffset >= bytes.size()) return false;
  const std::span<const uint8_t> pixels = bytes.subspan(h.pixelOffset);
  if (h.compression == kCompressionRle8 || h.compression == kCompressionRle4) {
    return rleStreamComplete(pixels, h.height, h.compression == kCompressionRle4);
  }
  // Sides are within the limits, so the product stays far below 2^63.
  const uint64_t stride = (static_cast<uint64_t>(h.width) * static_cast<uint64_t>(h.bitCount) + 31) / 32 * 4;
  return stride * static_cast<uint64_t>(h.height) <= pixels.size();
}

// The same file with its 52- or 56-byte info header padded to a V4 header, which Qt reads.
QByteArray widenedToV4(std::span<const uint8_t> bytes, const BmpHeader& h) {
  const uint32_t extra = kV4HeaderSize - h.infoSize;
  const size_t info_end = kFileHeaderSize + h.infoSize;
  QByteArray out(static_cast<qsizetype>(bytes.size() + extra), '\0');
  auto* data = reinterpret_cast<uint8_t*>(out.data());
  std::memcpy(data, bytes.data(), info_end);
  std::memcpy(data + info_end + extra, bytes.data() + info_end, bytes.size() - info_end);
  const bool after_header = h.pixelOffset >= info_end && h.pixelOffset <= UINT32_MAX - extra;
  const uint32_t offset = after_header ? h.pixelOffset + extra : h.pixelOffset;
  const uint32_t fields[][2] = {{10, offset}, {kFileHeaderSize, kV4HeaderSize}};
  for (const auto& [at, value] : fields) {
    for (int i = 0; i < 4; ++i) data[at + i] = static_cast<uint8_t>(value >> (8 * i));
  }
  return out;
}

// Qt's reader over the bytes of one source, which it never copies unless the header needs widening.
class QtBmpReader {
 public:
  QtBmpReader(std::span<const uint8_t> bytes, const BmpHeader& header)
      : data_(needsWidening(header.infoSize)
                  ? widenedToV4(bytes, header)
                  : QByteArray::fromRawData(reinterpret_cast<const char*>(bytes.data()),
                                            static_cast<qsizetype>(bytes.size()))),
        buffer_(&data_) {
    static std::once_flag limit_raised;
    std::call_once(limit_raised, [] {
      QImageReader::setAllocationLimit(std::max(QImageReader::allocationLimit(), kAllocationLimitMb));
    });
    buffer_.open(QIODevice::ReadOnly);
    reader_.setDevice(&buffer_);
    reader_.setFormat("bmp");
  }

  QImage::Format format() { return reader_.imageFormat(); }

  // Qt decodes into a picture of the right size and format as it stands and leaves the pixels a
  // run-length stream skips (deltas, rows ended early, an early end mark) untouched, so the
  // picture starts out as index 0 / black rather than whatever the heap held.
  bool read(QImage& image) {
    const QSize size = reader_.size();
    const QImage::Format format = reader_.imageFormat();
    if (size.isValid() && format != QImage::Format_Invalid) {
      image = QImage(size, format);
      if (image.isNull()) return false;
      image.fill(0);
    }
    return reader_.read(&image);
  }

 private:
  QByteArray data_;
  QBuffer buffer_;
  QImageReader reader_;
};

bool palettised(QImage::Format format) {
  return format == QImage::Format_Mono || format == QImage::Format_MonoLSB || format == QImage::Format_Indexed8;
}

bool hasAlpha(QImage::Format format) {
  return QImage::toPixelFormat(format).alphaUsage() == QPixelFormat::UsesAlpha;
}

int dibBitsFor(QImage::Format format) {
  if (palettised(format)) return 8;
  return hasAlpha(format) ? 32 : 24;
}

// Brings Qt's picture to one of the three forms the rows are copied from.
QImage normalised(QImage image) {
  const QImage::Format format = image.format();
  if (palettised(format)) {
    return format == QImage::Format_Indexed8 ? image : image.convertToFormat(QImage::Format_Indexed8);
  }
  if (hasAlpha(format)) return format == QImage::Format_ARGB32 ? image : image.convertToFormat(QImage::Format_ARGB32);
  return format == QImage::Format_RGB32 ? image : image.convertToFormat(QImage::Format_RGB32);
}

// Every index a row holds must name an entry of the table, even where the file's table is
// short; only then are the rows searched for their highest index.
int coloursNeeded(const QImage& image, int file_bits) {
  const int table = std::min(static_cast<int>(image.colorCount()), 256);
  if (file_bits <= 8 && table >= (1 << file_bits)) return table;
  uchar highest = 0;
  for (int y = 0; y < image.height(); ++y) {
    const uchar* line = image.constScanLine(y);
    for (int x = 0; x < image.width(); ++x) highest = std::max(highest, line[x]);
  }
  return std::max(table, highest + 1);
}

void copyColours(const QImage& image, spi::Dib& dib) {
  const QList<QRgb> table = image.colorTable();
  RGBQUAD* out = dib.colours();
  for (qsizetype i = 0; i < table.size() && i < 256; ++i) {
    out[i] = RGBQUAD{static_cast<uint8_t>(qBlue(table[i])), static_cast<uint8_t>(qGreen(table[i])),
                     static_cast<uint8_t>(qRed(table[i])), 0};
  }
}

void copyRow(const QImage& image, int y, uint8_t* out) {
  const uchar* line = image.constScanLine(y);
  const auto width = static_cast<size_t>(image.width());
  switch (image.format()) {
    case QImage::Format_Indexed8:
      std::memcpy(out, line, width);
      return;
    case QImage::Format_ARGB32:
      std::memcpy(out, line, width * 4);
      return;
    default: {
      const auto* pixels = reinterpret_cast<const QRgb*>(line);
      for (size_t x = 0; x < width; ++x, out += 3) {
        out[0] = static_cast<uint8_t>(qBlue(pixels[x]));
        out[1] = static_cast<uint8_t>(qGreen(pixels[x]));
        out[2] = static_cast<uint8_t>(qRed(pixels[x]));
      }
    }
  }
}

int32_t allocateFor(const QImage& image, const BmpHeader& header, spi::Dib& dib) {
  const int bits = dibBitsFor(image.format());
  const int colours = bits == 8 ? coloursNeeded(image, header.bitCount) : 0;
  if (const int32_t code = dib.allocate(image.width(), image.height(), bits, colours); code != SPI_OK) return code;
  if (bits == 8) copyColours(image, dib);
  dib.setDensity(header.xPelsPerMetre, header.yPelsPerMetre);
  return SPI_OK;
}

int32_t decode(std::span<const uint8_t> bytes, const BmpHeader& header, spi::Dib& dib, spi::Progress& progress) {
  QImage image;
  if (!QtBmpReader(bytes, header).read(image)) return SPI_BROKEN_DATA;
  if (image.width() != header.width || image.height() != header.height) return SPI_BROKEN_DATA;
  image = normalised(std::move(image));
  if (image.isNull()) return SPI_NO_MEMORY;
  if (const int32_t code = allocateFor(image, header, dib); code != SPI_OK) return code;
  for (int y = 0; y < image.height(); ++y) {
    if (progress.cancelled(y)) return SPI_ABORTED;
    copyRow(image, y, dib.row(y));
  }
  return progress.cancelled(image.height()) ? SPI_ABORTED : SPI_OK;
}

uint16_t dpi(int32_t pixels_per_metre) { return spi::dotsPerInch(pixels_per_metre); }

const std::vector<std::string>& answers() {
  static const std::vector<std::string> table = {
      "00IN",
      "Vistelle BMP plug-in 1.0 (Qt " QT_VERSION_STR "; " + spi::limitsText() + ")",
      "*.bmp;*.dib;*.rle",
      "BMP picture",
  };
  return table;
}

int32_t describe(const spi::Source& source, SpiPictureInfo* info) {
  const std::span<const uint8_t> bytes(source.data(), source.size());
  BmpHeader header;
  if (const int32_t code = parseHeader(bytes, header); code != SPI_OK) return code;
  const QImage::Format format = QtBmpReader(bytes, header).format();
  if (format == QImage::Format_Invalid) return SPI_BROKEN_DATA;
  spi::fillInfo(info, static_cast<int32_t>(header.width), static_cast<int32_t>(header.height), dibBitsFor(format),
                dpi(header.xPelsPerMetre), dpi(header.yPelsPerMetre));
  return SPI_OK;
}

int32_t readPicture(const spi::Source& source, spi::Dib& dib, SpiProgressCallback progress, intptr_t user_value) {
  const std::span<const uint8_t> bytes(source.data(), source.size());
  BmpHeader header;
  if (const int32_t code = parseHeader(bytes, header); code != SPI_OK) return code;
  if (!pixelDataComplete(bytes, header)) return SPI_BROKEN_DATA;
  spi::Progress steps(progress, user_value, static_cast<int32_t>(header.height));
  if (steps.cancelled(0)) return SPI_ABORTED;
  return decode(bytes, header, dib, steps);
}

}  // namespace

extern "C" {

SPI_EXPORT int32_t WINAPI GetPluginInfo(int32_t info_number, char* buffer, int32_t buffer_length) {
  return spi::pluginInfo(answers(), info_number, buffer, buffer_length);
}

SPI_EXPORT int32_t WINAPI IsSupported(const char* file_name, void* head) {
  return spi::isSupported(file_name, head, hasSignature);
}

SPI_EXPORT int32_t WINAPI GetPictureInfo(const char* buf, intptr_t len, uint32_t flag, SpiPictureInfo* info) {
  return spi::getPictureInfo(buf, len, flag, info, nullptr, describe);
}

SPI_EXPORT int32_t WINAPI GetPicture(const char* buf, intptr_t len, uint32_t flag, HLOCAL* info_handle,
                                     HLOCAL* bits_handle, SpiProgressCallback progress, intptr_t user_value) {
  return spi::getPicture(buf, len, flag, info_handle, bits_handle, progress, user_value, nullptr, readPicture);
}

}  // extern "C"
