// Picture plug-in on Qt's image readers (QImageReader, no application object needed) for the
// formats Qt reads that no other shipped plug-in covers: TGA, ICO and CUR, PBM/PGM/PPM (and
// PNM), XPM, XBM, ICNS, WBMP and MNG, as far as the installed Qt offers them; the patterns name
// those it offers. Each format is known by its own head, and Qt is told which reader to use, so that no
// reader guesses. Of an icon file with several pictures the largest is given; of an MNG the
// first frame. Two-colour, grey and palettised pictures come back as 8-bit DIBs with their
// colour table, pictures with any pixel not fully opaque as 32-bit, the others as 24-bit.
#define SPI_PLUGIN
#include <QBuffer>
#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QImageReader>
#include <QJsonArray>
#include <QJsonObject>
#include <QPluginLoader>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

#include "spi_interface.h"
#include "spi_picture.h"

static_assert(Q_BYTE_ORDER == Q_LITTLE_ENDIAN, "a 32-bit QImage row is a DIB row only on little-endian machines");

namespace {

// Qt refuses a picture larger than its allocation limit; ours is the largest 32-bit picture.
constexpr int kAllocationLimitMb = static_cast<int>(spi::kMaxPixels * 4 / (1024 * 1024)) + 1;

bool startsWith(std::span<const uint8_t> head, const char* text) {
  const size_t length = std::strlen(text);
  return head.size() >= length && std::memcmp(head.data(), text, length) == 0;
}

bool isSpace(uint8_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool icoHead(std::span<const uint8_t> h, uint8_t type) {
  return h.size() >= 6 && h[0] == 0 && h[1] == 0 && h[2] == type && h[3] == 0 && (h[4] | h[5]) != 0;
}
bool isIco(std::span<const uint8_t> h) { return icoHead(h, 1); }
bool isCur(std::span<const uint8_t> h) { return icoHead(h, 2); }
bool isIcns(std::span<const uint8_t> h) { return startsWith(h, "icns") && h.size() >= 8; }
bool isMng(std::span<const uint8_t> h) { return startsWith(h, "\x8AMNG\r\n\x1A\n"); }
bool isXpm(std::span<const uint8_t> h) { return startsWith(h, "/* XPM */"); }

bool isNetpbm(std::span<const uint8_t> h, char plain, char raw) {
  return h.size() >= 3 && h[0] == 'P' && (h[1] == plain || h[1] == raw) && isSpace(h[2]);
}
bool isPbm(std::span<const uint8_t> h) { return isNetpbm(h, '1', '4'); }
bool isPgm(std::span<const uint8_t> h) { return isNetpbm(h, '2', '5'); }
bool isPpm(std::span<const uint8_t> h) { return isNetpbm(h, '3', '6'); }

bool isXbm(std::span<const uint8_t> h) {
  if (!startsWith(h, "#define ")) return false;
  const auto end = h.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(h.size(), 256));
  static constexpr char kWidth[] = "_width ";
  return std::search(h.begin(), end, kWidth, kWidth + sizeof kWidth - 1) != end;
}

// TGA and WBMP have no signature: the head must only be plausible, and a file must also be
// named as one (see IsSupported).
bool isTga(std::span<const uint8_t> h) {
  if (h.size() < 18 || h[1] > 1) return false;
  const uint8_t type = h[2], bits = h[16];
  const bool known_type = type == 1 || type == 2 || type == 3 || type == 9 || type == 10 || type == 11;
  const bool known_bits = bits == 8 || bits == 15 || bits == 16 || bits == 24 || bits == 32;
  return known_type && known_bits && (h[12] | h[13]) != 0 && (h[14] | h[15]) != 0;
}
bool isWbmp(std::span<const uint8_t> h) { return h.size() >= 4 && h[0] == 0 && h[1] == 0 && h[2] != 0; }

struct Format {
  const char* name;  // Qt's name of the format, also the extension of its files
  spi::SignatureTest matches;
  bool needsName;  // no signature: the file must also be named as one
};

constexpr Format kFormats[] = {
    {"ico", isIco, false},  {"cur", isCur, false},  {"icns", isIcns, false}, {"mng", isMng, false},
    {"xpm", isXpm, false},  {"xbm", isXbm, false},  {"pbm", isPbm, false},   {"pgm", isPgm, false},
    {"ppm", isPpm, false},  {"tga", isTga, true},   {"wbmp", isWbmp, true},
};

bool offeredByQt(const Format& format) {
  static const QList<QByteArray> offered = QImageReader::supportedImageFormats();
  return offered.contains(QByteArray(format.name));
}

// The format whose head `bytes` begins with; nullptr for none. Formats without a signature
// count only when `allow_unsigned`.
const Format* formatOf(std::span<const uint8_t> bytes, bool allow_unsigned) {
  for (const Format& format : kFormats) {
    if ((allow_unsigned || !format.needsName) && offeredByQt(format) && format.matches(bytes)) return &format;
  }
  return nullptr;
}

bool hasSignature(std::span<const uint8_t> head) { return formatOf(head, false) != nullptr; }

bool namedAs(const char* file_name, const char* extension) {
  const char* dot = file_name ? std::strrchr(file_name, '.') : nullptr;
  return dot && qstricmp(dot + 1, extension) == 0;
}

bool hasSignatureOrName(std::span<const uint8_t> head, const char* file_name) {
  if (hasSignature(head)) return true;
  const Format* format = formatOf(head, true);
  return format && namedAs(file_name, format->name);
}

// Qt's reader of one format over the bytes of one source, which it never copies.
class Reader {
 public:
  Reader(std::span<const uint8_t> bytes, const Format& format)
      : data_(QByteArray::fromRawData(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()))),
        buffer_(&data_) {
    static std::once_flag limit_raised;
    std::call_once(limit_raised, [] {
      QImageReader::setAllocationLimit(std::max(QImageReader::allocationLimit(), kAllocationLimitMb));
    });
    buffer_.open(QIODevice::ReadOnly);
    reader_.setDevice(&buffer_);
    reader_.setFormat(format.name);
    reader_.setDecideFormatFromContent(false);
  }

  // Moves to the largest of several pictures (icon files); SPI_OK, or the size check's result
  // when a picture's size, known before decoding, is beyond the limits.
  int32_t chooseLargest() {
    int best = 0;
    int64_t best_area = -1;
    const int count = std::max(reader_.imageCount(), 1);
    for (int i = 0; i < count; ++i) {
      if (i > 0 && !reader_.jumpToImage(i)) break;
      const QSize size = reader_.size();
      if (!size.isValid()) continue;
      if (const int32_t code = spi::checkDimensions(size.width(), size.height()); code == SPI_NO_MEMORY) return code;
      const int64_t area = int64_t{size.width()} * size.height();
      if (area > best_area) {
        best_area = area;
        best = i;
      }
    }
    if (count > 1) reader_.jumpToImage(best);
    return SPI_OK;
  }

  bool read(QImage& image) { return reader_.read(&image); }

 private:
  QByteArray data_;
  QBuffer buffer_;
  QImageReader reader_;
};

bool palettised(QImage::Format format) {
  return format == QImage::Format_Mono || format == QImage::Format_MonoLSB || format == QImage::Format_Indexed8;
}

bool allOpaque(const QImage& image) {
  const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
  for (int y = 0; y < argb.height(); ++y) {
    const auto* line = reinterpret_cast<const QRgb*>(argb.constScanLine(y));
    for (int x = 0; x < argb.width(); ++x) {
      if (qAlpha(line[x]) != 255) return false;
    }
  }
  return true;
}

// Brings Qt's picture to one of the four forms the rows are copied from: Indexed8,
// Grayscale8, ARGB32 (some pixel not opaque) or RGB32.
QImage normalised(const QImage& image) {
  if (palettised(image.format())) return image.convertToFormat(QImage::Format_Indexed8);
  if (image.format() == QImage::Format_Grayscale8) return image;
  if (image.hasAlphaChannel() && !allOpaque(image)) return image.convertToFormat(QImage::Format_ARGB32);
  return image.convertToFormat(QImage::Format_RGB32);
}

bool oneBytePixels(const QImage& normal) {
  return normal.format() == QImage::Format_Indexed8 || normal.format() == QImage::Format_Grayscale8;
}

int dibBits(const QImage& normal) {
  if (oneBytePixels(normal)) return 8;
  return normal.format() == QImage::Format_ARGB32 ? 32 : 24;
}

// Every index the rows hold names an entry of the table, even when Qt's table is short.
int coloursNeeded(const QImage& image) {
  uchar highest = 0;
  for (int y = 0; y < image.height(); ++y) {
    const uchar* line = image.constScanLine(y);
    for (int x = 0; x < image.width(); ++x) highest = std::max(highest, line[x]);
  }
  return std::max(std::min(static_cast<int>(image.colorCount()), 256), highest + 1);
}

void copyColours(const QImage& image, spi::Dib& dib) {
  RGBQUAD* out = dib.colours();
  if (image.format() == QImage::Format_Grayscale8) {
    for (int i = 0; i < 256; ++i) out[i] = RGBQUAD{uint8_t(i), uint8_t(i), uint8_t(i), 0};
    return;
  }
  const QList<QRgb> table = image.colorTable();
  for (qsizetype i = 0; i < table.size() && i < 256; ++i) {
    out[i] = RGBQUAD{static_cast<uint8_t>(qBlue(table[i])), static_cast<uint8_t>(qGreen(table[i])),
                     static_cast<uint8_t>(qRed(table[i])), 0};
  }
}

void copyRow(const QImage& image, int y, uint8_t* out) {
  const uchar* line = image.constScanLine(y);
  const auto width = static_cast<size_t>(image.width());
  if (oneBytePixels(image)) {
    std::memcpy(out, line, width);
  } else if (image.format() == QImage::Format_ARGB32) {
    std::memcpy(out, line, width * 4);
  } else {
    const auto* pixels = reinterpret_cast<const QRgb*>(line);
    for (size_t x = 0; x < width; ++x, out += 3) {
      out[0] = static_cast<uint8_t>(qBlue(pixels[x]));
      out[1] = static_cast<uint8_t>(qGreen(pixels[x]));
      out[2] = static_cast<uint8_t>(qRed(pixels[x]));
    }
  }
}

// The picture in one of the three forms; SPI_OK or why there is none.
int32_t readNormalised(const spi::Source& source, QImage& normal) {
  const std::span<const uint8_t> bytes(source.data(), source.size());
  const Format* format = formatOf(bytes, true);
  if (!format) return SPI_UNKNOWN_FORMAT;
  Reader reader(bytes, *format);
  if (const int32_t code = reader.chooseLargest(); code != SPI_OK) return code;
  QImage image;
  if (!reader.read(image)) return SPI_BROKEN_DATA;
  if (const int32_t code = spi::checkDimensions(image.width(), image.height()); code != SPI_OK) return code;
  normal = normalised(image);
  return normal.isNull() ? SPI_NO_MEMORY : SPI_OK;
}

int32_t decode(const QImage& image, spi::Dib& dib, spi::Progress& progress) {
  const int bits = dibBits(image);
  const int colours = image.format() == QImage::Format_Grayscale8 ? 256 : bits == 8 ? coloursNeeded(image) : 0;
  if (const int32_t code = dib.allocate(image.width(), image.height(), bits, colours);
      code != SPI_OK) {
    return code;
  }
  if (bits == 8) copyColours(image, dib);
  dib.setDensity(image.dotsPerMeterX(), image.dotsPerMeterY());
  for (int y = 0; y < image.height(); ++y) {
    if (progress.cancelled(y)) return SPI_ABORTED;
    copyRow(image, y, dib.row(y));
  }
  return progress.cancelled(image.height()) ? SPI_ABORTED : SPI_OK;
}

// Extensions that name no format of Qt's own but files one of its readers takes by their head:
// a .pnm file is a PBM, PGM or PPM picture, all of which Qt's ppm reader reads.
struct Alias {
  const char* extension;
  const char* format;
};
constexpr Alias kAliases[] = {{"pnm", "ppm"}};

// Qt Gui reads these itself.
constexpr const char* kBuiltInFormats[] = {"xbm", "xpm", "pbm", "pgm", "ppm"};

// The formats Qt reads, from its own list and the descriptions of its image plug-ins: asking
// Qt's reader would load every image plug-in with its libraries, only to name the patterns.
QList<QByteArray> formatsQtNames() {
  QList<QByteArray> names;
  for (const char* name : kBuiltInFormats) names << name;
  for (const QString& path : QCoreApplication::libraryPaths()) {
    const QDir folder(path + QStringLiteral("/imageformats"));
    for (const QString& file : folder.entryList(QDir::Files)) {
      const QJsonObject description = QPluginLoader(folder.filePath(file)).metaData();
      if (description.value(QStringLiteral("IID")).toString() != QLatin1String(QImageIOHandlerFactoryInterface_iid)) continue;
      for (const QJsonValue key : description.value(QStringLiteral("MetaData")).toObject().value(QStringLiteral("Keys")).toArray()) {
        names << key.toString().toLatin1();
      }
    }
  }
  return names;
}

std::string patterns() {
  const QList<QByteArray> named = formatsQtNames();
  std::string out;
  const auto add = [&out](const char* extension) { out += (out.empty() ? "*." : ";*.") + std::string(extension); };
  for (const Format& format : kFormats) {
    if (named.contains(QByteArray(format.name))) add(format.name);
  }
  for (const Alias& alias : kAliases) {
    if (named.contains(QByteArray(alias.format))) add(alias.extension);
  }
  return out;
}

const std::vector<std::string>& answers() {
  static const std::vector<std::string> table = {
      "00IN",
      "Vistelle Qt picture plug-in 1.0 (Qt " QT_VERSION_STR "; " + spi::limitsText() + ")",
      patterns(),
      "Pictures Qt reads",
  };
  return table;
}

// By signature, or for formats that have none by the file's name.
int32_t isSupportedFile(const char* file_name, const void* head) {
  if (spi::isSupported(file_name, head, hasSignature)) return 1;
  // Formats without a signature are taken only at the start of a file named as one.
  static thread_local const char* asked_name = nullptr;
  asked_name = file_name;
  const int32_t named = spi::isSupported(file_name, head, [](std::span<const uint8_t> bytes) {
    return hasSignatureOrName(bytes, asked_name);
  });
  asked_name = nullptr;
  return named;
}

int32_t describe(const spi::Source& source, SpiPictureInfo* info) {
  // The depth depends on the pixels (any not opaque), so the picture is read.
  QImage image;
  if (const int32_t code = readNormalised(source, image); code != SPI_OK) return code;
  spi::fillInfo(info, image.width(), image.height(), dibBits(image), spi::dotsPerInch(image.dotsPerMeterX()),
                spi::dotsPerInch(image.dotsPerMeterY()));
  return SPI_OK;
}

int32_t readPicture(const spi::Source& source, spi::Dib& dib, SpiProgressCallback progress, intptr_t user_value) {
  QImage image;
  if (const int32_t code = readNormalised(source, image); code != SPI_OK) return code;
  spi::Progress steps(progress, user_value, image.height());
  return decode(image, dib, steps);
}

}  // namespace

extern "C" {

SPI_EXPORT int32_t WINAPI GetPluginInfo(int32_t info_number, char* buffer, int32_t buffer_length) {
  return spi::pluginInfo(answers(), info_number, buffer, buffer_length);
}

SPI_EXPORT int32_t WINAPI IsSupported(const char* file_name, void* head) {
  return isSupportedFile(file_name, head);
}

SPI_EXPORT int32_t WINAPI GetPictureInfo(const char* buf, intptr_t len, uint32_t flag, SpiPictureInfo* info) {
  return spi::getPictureInfo(buf, len, flag, info, nullptr, describe);
}

SPI_EXPORT int32_t WINAPI GetPicture(const char* buf, intptr_t len, uint32_t flag, HLOCAL* info_handle,
                                     HLOCAL* bits_handle, SpiProgressCallback progress, intptr_t user_value) {
  return spi::getPicture(buf, len, flag, info_handle, bits_handle, progress, user_value, nullptr, readPicture);
}

}  // extern "C"
