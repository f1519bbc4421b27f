// TIFF picture plug-in on libtiff: the first page. Plain strips of 8-bit (or, for palette and
// grey, fewer-bit) samples are read as stored: palette and grey pictures as 8-bit DIBs with
// their colour table, RGB as 24-bit, RGB or grey with an alpha sample as 32-bit. Every other
// layout (tiles, YCbCr, JPEG, CMYK, 16-bit, separate planes) goes through libtiff's RGBA
// reader, which premultiplies unassociated alpha. Pages come back upright: turned and mirrored
// as their orientation tag says, with the sides GetPictureInfo reports swapped to match.
#define SPI_PLUGIN
#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <vector>

#include "spi_interface.h"
#include "spi_picture.h"

namespace {

// The largest block libtiff may allocate at once: one 32-bit RGBA picture at the pixel limit.
constexpr tmsize_t kMaxAllocation = tmsize_t{4} << 28;
// Rows the RGBA reader converts per call.
constexpr uint32_t kRgbaBand = 64;

struct MemoryFile {
  const uint8_t* data;
  uint64_t size;
  uint64_t position;
};

tmsize_t readProc(thandle_t handle, void* out, tmsize_t count) {
  auto* file = static_cast<MemoryFile*>(handle);
  if (count <= 0 || file->position >= file->size) return 0;
  const uint64_t given = std::min<uint64_t>(static_cast<uint64_t>(count), file->size - file->position);
  std::memcpy(out, file->data + file->position, given);
  file->position += given;
  return static_cast<tmsize_t>(given);
}

tmsize_t writeProc(thandle_t, void*, tmsize_t) { return 0; }

toff_t seekProc(thandle_t handle, toff_t offset, int whence) {
  auto* file = static_cast<MemoryFile*>(handle);
  const uint64_t base = whence == SEEK_CUR ? file->position : whence == SEEK_END ? file->size : 0;
  file->position = base + offset;
  return file->position;
}

int closeProc(thandle_t) { return 0; }

toff_t sizeProc(thandle_t handle) { return static_cast<MemoryFile*>(handle)->size; }

int mapProc(thandle_t handle, void** base, toff_t* size) {
  auto* file = static_cast<MemoryFile*>(handle);
  *base = const_cast<uint8_t*>(file->data);
  *size = file->size;
  return 1;
}

void unmapProc(thandle_t, void*, toff_t) {}

int quiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }

class TiffReader {
 public:
  explicit TiffReader(const spi::Source& source) : file_{source.data(), source.size(), 0} {
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (!options) return;
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, kMaxAllocation);
    TIFFOpenOptionsSetErrorHandlerExtR(options, quiet, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(options, quiet, nullptr);
    tiff_ = TIFFClientOpenExt("picture", "r", &file_, readProc, writeProc, seekProc, closeProc, sizeProc, mapProc,
                              unmapProc, options);
    TIFFOpenOptionsFree(options);
  }
  TiffReader(const TiffReader&) = delete;
  TiffReader& operator=(const TiffReader&) = delete;
  ~TiffReader() {
    if (tiff_) TIFFClose(tiff_);
  }

  TIFF* tiff() const { return tiff_; }

 private:
  MemoryFile file_;
  TIFF* tiff_ = nullptr;
};

enum class Road { kScanlines, kRgba };

// How a page is read and what its DIB looks like.
struct Plan {
  Road road = Road::kRgba;
  uint32_t width = 0, height = 0;
  uint16_t photometric = 0, bitsPerSample = 0, samples = 0;
  int bitsPerPixel = 24;
  int colours = 0;
  int orientation = spi::kUpright;
};

uint16_t field16(TIFF* tiff, uint32_t tag) {
  uint16_t value = 0;
  TIFFGetFieldDefaulted(tiff, tag, &value);
  return value;
}

bool hasAlphaSample(TIFF* tiff, uint16_t samples, uint16_t base_samples) {
  uint16_t count = 0;
  uint16_t* kinds = nullptr;
  if (samples != base_samples + 1 || !TIFFGetFieldDefaulted(tiff, TIFFTAG_EXTRASAMPLES, &count, &kinds)) return false;
  return count == 1 && (kinds[0] == EXTRASAMPLE_ASSOCALPHA || kinds[0] == EXTRASAMPLE_UNASSALPHA);
}

// Plain strips of stored samples that need no conversion beyond unpacking bits.
bool planScanlines(TIFF* tiff, Plan& plan) {
  if (TIFFIsTiled(tiff) || field16(tiff, TIFFTAG_PLANARCONFIG) != PLANARCONFIG_CONTIG ||
      field16(tiff, TIFFTAG_SAMPLEFORMAT) != SAMPLEFORMAT_UINT) {
    return false;
  }
  const uint16_t bits = plan.bitsPerSample;
  const bool low_bits = bits == 1 || bits == 2 || bits == 4 || bits == 8;
  if ((plan.photometric == PHOTOMETRIC_PALETTE || plan.photometric == PHOTOMETRIC_MINISBLACK) && plan.samples == 1 &&
      low_bits) {
    plan.bitsPerPixel = 8;
    plan.colours = 1 << bits;
    return true;
  }
  if (bits != 8) return false;
  if (plan.photometric == PHOTOMETRIC_MINISBLACK && hasAlphaSample(tiff, plan.samples, 1)) {
    plan.bitsPerPixel = 32;
    return true;
  }
  if (plan.photometric == PHOTOMETRIC_RGB && (plan.samples == 3 || hasAlphaSample(tiff, plan.samples, 3))) {
    plan.bitsPerPixel = plan.samples == 3 ? 24 : 32;
    return true;
  }
  return false;
}

int32_t makePlan(TIFF* tiff, Plan& plan) {
  TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &plan.width);
  TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &plan.height);
  if (const int32_t code = spi::checkDimensions(plan.width, plan.height); code != SPI_OK) return code;
  plan.photometric = field16(tiff, TIFFTAG_PHOTOMETRIC);
  plan.bitsPerSample = field16(tiff, TIFFTAG_BITSPERSAMPLE);
  plan.samples = field16(tiff, TIFFTAG_SAMPLESPERPIXEL);
  plan.orientation = field16(tiff, TIFFTAG_ORIENTATION);
  if (planScanlines(tiff, plan)) {
    plan.road = Road::kScanlines;
    return SPI_OK;
  }
  char message[1024];
  TIFFRGBAImage image{};
  if (!TIFFRGBAImageOK(tiff, message) || !TIFFRGBAImageBegin(&image, tiff, 0, message)) return SPI_UNKNOWN_FORMAT;
  plan.road = Road::kRgba;
  plan.bitsPerPixel = image.alpha ? 32 : 24;
  TIFFRGBAImageEnd(&image);
  return SPI_OK;
}

// Pixels per metre (unit 2: per inch, 3: per centimetre).
double pixelsPerMetre(TIFF* tiff, uint32_t tag) {
  float resolution = 0;
  if (!TIFFGetField(tiff, tag, &resolution) || !(resolution > 0)) return 0;
  const uint16_t unit = field16(tiff, TIFFTAG_RESOLUTIONUNIT);
  if (unit == RESUNIT_INCH) return resolution / 0.0254;
  if (unit == RESUNIT_CENTIMETER) return resolution * 100.0;
  return 0;
}

int32_t clampedPixelsPerMetre(double value) { return static_cast<int32_t>(std::min(value + 0.5, 2147483647.0)); }

bool hasSignature(std::span<const uint8_t> head) {
  if (head.size() < 4) return false;
  const bool little = head[0] == 'I' && head[1] == 'I' && (head[2] == 42 || head[2] == 43) && head[3] == 0;
  const bool big = head[0] == 'M' && head[1] == 'M' && head[2] == 0 && (head[3] == 42 || head[3] == 43);
  return little || big;
}

// Colour tables are stored as 16-bit values; very old writers stored 8-bit ones.
void fillColours(TIFF* tiff, const Plan& plan, spi::Dib& dib) {
  RGBQUAD* table = dib.colours();
  uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
  if (plan.photometric != PHOTOMETRIC_PALETTE || !TIFFGetField(tiff, TIFFTAG_COLORMAP, &red, &green, &blue)) {
    for (int i = 0; i < plan.colours; ++i) {
      const auto level = static_cast<uint8_t>(i * 255 / (plan.colours - 1));
      table[i] = RGBQUAD{level, level, level, 0};
    }
    return;
  }
  bool sixteen_bit = false;
  for (int i = 0; i < plan.colours; ++i) sixteen_bit |= red[i] > 255 || green[i] > 255 || blue[i] > 255;
  const int shift = sixteen_bit ? 8 : 0;
  for (int i = 0; i < plan.colours; ++i) {
    table[i] = RGBQUAD{uint8_t(blue[i] >> shift), uint8_t(green[i] >> shift), uint8_t(red[i] >> shift), 0};
  }
}

void convertRow(const Plan& plan, const uint8_t* in, uint8_t* out) {
  const uint32_t width = plan.width;
  if (plan.bitsPerPixel == 8) {
    const int bits = plan.bitsPerSample;
    const int per_byte = 8 / bits;
    const unsigned mask = (1u << bits) - 1;
    for (uint32_t x = 0; x < width; ++x) {
      const int shift = 8 - bits * (1 + static_cast<int>(x % static_cast<uint32_t>(per_byte)));
      out[x] = static_cast<uint8_t>((in[x / static_cast<uint32_t>(per_byte)] >> shift) & mask);
    }
  } else if (plan.samples == 2) {
    for (uint32_t x = 0; x < width; ++x, in += 2, out += 4) {
      out[0] = out[1] = out[2] = in[0];
      out[3] = in[1];
    }
  } else {
    const int step = plan.samples;
    for (uint32_t x = 0; x < width; ++x, in += step, out += plan.bitsPerPixel / 8) {
      out[0] = in[2];
      out[1] = in[1];
      out[2] = in[0];
      if (step == 4) out[3] = in[3];
    }
  }
}


// Stored rows go straight into the DIB when the page is upright, else into a band that is
// turned into place once it is full.
class RowTarget {
 public:
  RowTarget(spi::Dib& dib, const Plan& plan)
      : dib_(dib), upright_(plan.orientation, static_cast<int32_t>(plan.width), static_cast<int32_t>(plan.height)) {
    if (upright_.turns()) {
      stride_ = static_cast<size_t>(plan.width) * static_cast<size_t>(dib.bytesPerPixel());
      band_.resize(stride_ * kRgbaBand);
    }
  }
  // Stored row `y` of the band that begins at `first`.
  uint8_t* row(int32_t first, int32_t y) {
    return band_.empty() ? dib_.row(y) : band_.data() + stride_ * static_cast<size_t>(y - first);
  }
  void bandDone(int32_t first, int32_t count) {
    if (!band_.empty()) upright_.place(dib_, band_.data(), stride_, first, count);
  }

 private:
  spi::Dib& dib_;
  spi::Upright upright_;
  size_t stride_ = 0;
  std::vector<uint8_t> band_;
};

int32_t readScanlines(TIFF* tiff, const Plan& plan, spi::Dib& dib, spi::Progress& progress) {
  const tmsize_t line_size = TIFFScanlineSize(tiff);
  const uint64_t needed = (static_cast<uint64_t>(plan.width) * plan.samples * plan.bitsPerSample + 7) / 8;
  if (line_size <= 0 || static_cast<uint64_t>(line_size) < needed) return SPI_BROKEN_DATA;
  std::vector<uint8_t> line(static_cast<size_t>(line_size));
  RowTarget target(dib, plan);
  const auto height = static_cast<int32_t>(plan.height);
  const auto band = static_cast<int32_t>(kRgbaBand);
  for (int32_t first = 0; first < height; first += band) {
    const int32_t count = std::min(band, height - first);
    for (int32_t y = first; y < first + count; ++y) {
      if (progress.cancelled(y)) return SPI_ABORTED;
      if (TIFFReadScanline(tiff, line.data(), static_cast<uint32_t>(y), 0) < 0) return SPI_BROKEN_DATA;
      convertRow(plan, line.data(), target.row(first, y));
    }
    target.bandDone(first, count);
  }
  return progress.cancelled(height) ? SPI_ABORTED : SPI_OK;
}

void copyRgbaBand(const std::vector<uint32_t>& raster, uint32_t rows, uint32_t first_row, const Plan& plan,
                  RowTarget& target) {
  const int bytes = plan.bitsPerPixel / 8;
  const auto first = static_cast<int32_t>(first_row);
  for (uint32_t j = 0; j < rows; ++j) {
    const uint32_t* in = raster.data() + static_cast<size_t>(j) * plan.width;
    uint8_t* out = target.row(first, first + static_cast<int32_t>(j));
    for (uint32_t x = 0; x < plan.width; ++x, out += bytes) {
      out[0] = static_cast<uint8_t>(TIFFGetB(in[x]));
      out[1] = static_cast<uint8_t>(TIFFGetG(in[x]));
      out[2] = static_cast<uint8_t>(TIFFGetR(in[x]));
      if (bytes == 4) out[3] = static_cast<uint8_t>(TIFFGetA(in[x]));
    }
  }
  target.bandDone(first, static_cast<int32_t>(rows));
}

int32_t readRgba(TIFF* tiff, const Plan& plan, spi::Dib& dib, spi::Progress& progress) {
  char message[1024];
  TIFFRGBAImage image{};
  if (!TIFFRGBAImageBegin(&image, tiff, 0, message)) return SPI_BROKEN_DATA;
  // Rows in stored order; they are turned upright here, as libtiff cannot turn them.
  image.orientation = ORIENTATION_TOPLEFT;
  image.req_orientation = ORIENTATION_TOPLEFT;
  RowTarget target(dib, plan);
  std::vector<uint32_t> raster(static_cast<size_t>(plan.width) * kRgbaBand);
  int32_t result = SPI_OK;
  for (uint32_t y = 0; y < plan.height && result == SPI_OK; y += kRgbaBand) {
    const uint32_t rows = std::min(kRgbaBand, plan.height - y);
    if (progress.cancelled(static_cast<int32_t>(y))) {
      result = SPI_ABORTED;
    } else {
      image.row_offset = static_cast<int>(y);
      image.col_offset = 0;
      if (!TIFFRGBAImageGet(&image, raster.data(), plan.width, rows)) {
        result = SPI_BROKEN_DATA;
      } else {
        copyRgbaBand(raster, rows, y, plan, target);
      }
    }
  }
  TIFFRGBAImageEnd(&image);
  if (result == SPI_OK && progress.cancelled(static_cast<int32_t>(plan.height))) result = SPI_ABORTED;
  return result;
}

// Before the picture is allocated: the codec must be there and every strip or tile must lie
// inside the file, so that a small forged header costs no picture-sized block.
int32_t checkData(TIFF* tiff) {
  if (!TIFFIsCODECConfigured(field16(tiff, TIFFTAG_COMPRESSION))) return SPI_UNKNOWN_FORMAT;
  const uint64_t file_size = static_cast<const MemoryFile*>(TIFFClientdata(tiff))->size;
  const uint32_t pieces = TIFFIsTiled(tiff) ? TIFFNumberOfTiles(tiff) : TIFFNumberOfStrips(tiff);
  for (uint32_t i = 0; i < pieces; ++i) {
    int error = 0;
    const uint64_t offset = TIFFGetStrileOffsetWithErr(tiff, i, &error);
    const uint64_t count = TIFFGetStrileByteCountWithErr(tiff, i, &error);
    if (error || count == 0 || offset > file_size || count > file_size - offset) return SPI_BROKEN_DATA;
  }
  return SPI_OK;
}

int32_t readPicture(TIFF* tiff, spi::Dib& dib, SpiProgressCallback callback, intptr_t user_value) {
  Plan plan;
  if (const int32_t code = makePlan(tiff, plan); code != SPI_OK) return code;
  if (const int32_t code = checkData(tiff); code != SPI_OK) return code;
  const spi::Upright upright(plan.orientation, static_cast<int32_t>(plan.width), static_cast<int32_t>(plan.height));
  if (const int32_t code = dib.allocate(upright.width(), upright.height(), plan.bitsPerPixel, plan.colours);
      code != SPI_OK) {
    return code;
  }
  if (plan.bitsPerPixel == 8) fillColours(tiff, plan, dib);
  dib.setDensity(clampedPixelsPerMetre(pixelsPerMetre(tiff, TIFFTAG_XRESOLUTION)),
                 clampedPixelsPerMetre(pixelsPerMetre(tiff, TIFFTAG_YRESOLUTION)));
  spi::Progress progress(callback, user_value, static_cast<int32_t>(plan.height));
  return plan.road == Road::kScanlines ? readScanlines(tiff, plan, dib, progress) : readRgba(tiff, plan, dib, progress);
}

const std::vector<std::string>& answers() {
  static const std::vector<std::string> table = {
      "00IN",
      "Vistelle TIFF plug-in 1.0 (libtiff " + std::to_string(TIFFLIB_VERSION) + "; first page; " + spi::limitsText() +
          ")",
      "*.tif;*.tiff",
      "TIFF picture",
  };
  return table;
}

int32_t describe(const spi::Source& source, SpiPictureInfo* info) {
  TiffReader reader(source);
  if (!reader.tiff()) return SPI_BROKEN_DATA;
  Plan plan;
  if (const int32_t code = makePlan(reader.tiff(), plan); code != SPI_OK) return code;
  const spi::Upright upright(plan.orientation, static_cast<int32_t>(plan.width), static_cast<int32_t>(plan.height));
  spi::fillInfo(info, upright.width(), upright.height(), plan.bitsPerPixel,
                spi::dotsPerInch(pixelsPerMetre(reader.tiff(), TIFFTAG_XRESOLUTION)),
                spi::dotsPerInch(pixelsPerMetre(reader.tiff(), TIFFTAG_YRESOLUTION)));
  return SPI_OK;
}

int32_t decode(const spi::Source& source, spi::Dib& dib, SpiProgressCallback progress, intptr_t user_value) {
  TiffReader reader(source);
  if (!reader.tiff()) return SPI_BROKEN_DATA;
  return readPicture(reader.tiff(), dib, progress, user_value);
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
  return spi::getPictureInfo(buf, len, flag, info, hasSignature, describe);
}

SPI_EXPORT int32_t WINAPI GetPicture(const char* buf, intptr_t len, uint32_t flag, HLOCAL* info_handle,
                                     HLOCAL* bits_handle, SpiProgressCallback progress, intptr_t user_value) {
  return spi::getPicture(buf, len, flag, info_handle, bits_handle, progress, user_value, hasSignature, decode);
}

}  // extern "C"
