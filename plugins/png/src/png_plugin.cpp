// PNG picture plug-in on libpng. Palettised and grey pictures without transparency come back
// as 8-bit DIBs with their colour table, opaque colour as 24-bit, anything with alpha or a
// transparency chunk as 32-bit. Samples are handed back as stored: no gamma or colour-profile
// conversion, 16-bit samples keep their high byte. Of an animated PNG the default image is
// given, as libpng reads it, whether or not it is also the first frame.
#define SPI_PLUGIN
#include <png.h>

#include <csetjmp>
#include <cstring>

#include "spi_interface.h"
#include "spi_picture.h"

namespace {

// Chunks the picture does not need. Skipped unread, so that a text or profile chunk claiming
// gigabytes is never buffered (libpng allocates some before reading them).
constexpr png_byte kUnusedChunks[] =
    "bKGD\0cHRM\0eXIf\0gAMA\0hIST\0iCCP\0iTXt\0oFFs\0"
    "pCAL\0sCAL\0sBIT\0sPLT\0sRGB\0tEXt\0tIME\0zTXt";
// Deflate turns one byte into at most about 1032; a file too small to hold its rows at that
// rate is cut or forged, and gets no picture-sized allocation.
constexpr uint64_t kMaxDeflateRatio = 1033;

struct MemoryReader {
  const uint8_t* data;
  size_t size;
  size_t position;
};

void readBytes(png_structp png, png_bytep out, size_t count) {
  auto* reader = static_cast<MemoryReader*>(png_get_io_ptr(png));
  if (count > reader->size - reader->position) png_error(png, "unexpected end of data");
  std::memcpy(out, reader->data + reader->position, count);
  reader->position += count;
}

void ignoreWarning(png_structp, png_const_charp) {}

void leaveOnError(png_structp png, png_const_charp) { png_longjmp(png, 1); }

class PngReader {
 public:
  explicit PngReader(const spi::Source& source) : reader_{source.data(), source.size(), 0} {
    png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, leaveOnError, ignoreWarning);
    if (png_) info_ = png_create_info_struct(png_);
    if (!info_) return;
    png_set_read_fn(png_, &reader_, readBytes);
    png_set_keep_unknown_chunks(png_, PNG_HANDLE_CHUNK_NEVER, nullptr, 0);
    png_set_keep_unknown_chunks(png_, PNG_HANDLE_CHUNK_NEVER, kUnusedChunks, sizeof kUnusedChunks / 5);
  }
  PngReader(const PngReader&) = delete;
  PngReader& operator=(const PngReader&) = delete;
  ~PngReader() { png_destroy_read_struct(&png_, info_ ? &info_ : nullptr, nullptr); }

  bool ready() const { return info_ != nullptr; }
  size_t dataSize() const { return reader_.size; }
  png_structp png() const { return png_; }
  png_infop info() const { return info_; }

 private:
  MemoryReader reader_;
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
};

// What the DIB of a picture looks like.
struct Layout {
  int bitsPerPixel;
  int colours;  // colour-table entries of an 8-bit DIB
};

Layout layoutOf(png_structp png, png_infop info) {
  const int type = png_get_color_type(png, info);
  const int depth = png_get_bit_depth(png, info);
  const bool transparency = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  if ((type & PNG_COLOR_MASK_ALPHA) || transparency) return {32, 0};
  if (type == PNG_COLOR_TYPE_PALETTE || type == PNG_COLOR_TYPE_GRAY) return {8, 1 << (depth > 8 ? 8 : depth)};
  return {24, 0};
}

// Anything with transparency has an alpha channel after png_set_expand, so 32-bit needs no filler.
void setTransforms(png_structp png, const Layout& layout) {
  png_set_strip_16(png);
  png_set_packing(png);
  if (layout.bitsPerPixel == 8) return;
  png_set_expand(png);
  png_set_gray_to_rgb(png);
  png_set_bgr(png);
}

// Palette entries beyond those the file gives stay black, so every index a row can hold
// names an entry of the table.
void fillColours(png_structp png, png_infop info, spi::Dib& dib, int colours) {
  RGBQUAD* table = dib.colours();
  if (png_get_color_type(png, info) == PNG_COLOR_TYPE_GRAY) {
    for (int i = 0; i < colours; ++i) {
      const auto level = static_cast<uint8_t>(i * 255 / (colours - 1));
      table[i] = RGBQUAD{level, level, level, 0};
    }
    return;
  }
  png_colorp palette = nullptr;
  int count = 0;
  png_get_PLTE(png, info, &palette, &count);
  for (int i = 0; i < count && i < colours; ++i) {
    table[i] = RGBQUAD{palette[i].blue, palette[i].green, palette[i].red, 0};
  }
}

void setDensity(png_structp png, png_infop info, spi::Dib& dib) {
  png_uint_32 x = 0, y = 0;
  int unit = 0;
  if (png_get_pHYs(png, info, &x, &y, &unit) && unit == PNG_RESOLUTION_METER) {
    dib.setDensity(static_cast<int32_t>(x & 0x7FFFFFFF), static_cast<int32_t>(y & 0x7FFFFFFF));
  }
}

uint16_t dpi(png_structp png, png_infop info, bool horizontal) {
  png_uint_32 x = 0, y = 0;
  int unit = 0;
  if (!png_get_pHYs(png, info, &x, &y, &unit) || unit != PNG_RESOLUTION_METER) return 0;
  return spi::dotsPerInch(horizontal ? x : y);
}

bool canHoldRows(png_structp png, png_infop info, size_t data_size) {
  const uint64_t row_bits = uint64_t{png_get_image_width(png, info)} * png_get_channels(png, info) *
                            png_get_bit_depth(png, info);
  const uint64_t filtered = uint64_t{png_get_image_height(png, info)} * ((row_bits + 7) / 8 + 1);
  return filtered / kMaxDeflateRatio <= data_size;
}

bool hasSignature(std::span<const uint8_t> head) { return head.size() >= 8 && png_sig_cmp(head.data(), 0, 8) == 0; }

// Runs between setjmp and the end of the call: libpng errors jump over it, so it holds no
// object that needs destroying.
int32_t readInfo(PngReader& reader, SpiPictureInfo* out) {
  png_structp png = reader.png();
  png_infop info = reader.info();
  png_read_info(png, info);
  const auto width = static_cast<int64_t>(png_get_image_width(png, info));
  const auto height = static_cast<int64_t>(png_get_image_height(png, info));
  if (const int32_t code = spi::checkDimensions(width, height); code != SPI_OK) return code;
  spi::fillInfo(out, static_cast<int32_t>(width), static_cast<int32_t>(height), layoutOf(png, info).bitsPerPixel,
                dpi(png, info, true), dpi(png, info, false));
  return SPI_OK;
}

int32_t readPicture(PngReader& reader, spi::Dib& dib, SpiProgressCallback callback, intptr_t user_value) {
  png_structp png = reader.png();
  png_infop info = reader.info();
  png_read_info(png, info);
  const Layout layout = layoutOf(png, info);
  const auto width = static_cast<int32_t>(png_get_image_width(png, info) & 0x7FFFFFFF);
  const auto height = static_cast<int32_t>(png_get_image_height(png, info) & 0x7FFFFFFF);
  if (spi::checkDimensions(width, height) == SPI_OK && !canHoldRows(png, info, reader.dataSize())) {
    return SPI_BROKEN_DATA;
  }
  if (const int32_t code = dib.allocate(width, height, layout.bitsPerPixel, layout.colours); code != SPI_OK) {
    return code;
  }
  if (layout.bitsPerPixel == 8) fillColours(png, info, dib, layout.colours);
  setDensity(png, info, dib);
  setTransforms(png, layout);
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != static_cast<size_t>(width) * static_cast<size_t>(layout.bitsPerPixel / 8)) {
    return SPI_INTERNAL_ERROR;
  }
  spi::Progress progress(callback, user_value, passes * height);
  int32_t done = 0;
  for (int pass = 0; pass < passes; ++pass) {
    for (int32_t y = 0; y < height; ++y, ++done) {
      if (progress.cancelled(done)) return SPI_ABORTED;
      png_read_row(png, dib.row(y), nullptr);
    }
  }
  if (progress.cancelled(done)) return SPI_ABORTED;
  // A file cut after its last row is still a cut file: reading up to IEND says so.
  png_read_end(png, nullptr);
  return SPI_OK;
}

const std::vector<std::string>& answers() {
  static const std::vector<std::string> table = {
      "00IN",
      "Vistelle PNG plug-in 1.0 (libpng " PNG_LIBPNG_VER_STRING "; " + spi::limitsText() + ")",
      "*.png",
      "PNG picture",
  };
  return table;
}

int32_t describe(const spi::Source& source, SpiPictureInfo* info) {
  PngReader reader(source);
  if (!reader.ready()) return SPI_NO_MEMORY;
  if (setjmp(png_jmpbuf(reader.png()))) return SPI_BROKEN_DATA;
  return readInfo(reader, info);
}

int32_t decode(const spi::Source& source, spi::Dib& dib, SpiProgressCallback progress, intptr_t user_value) {
  PngReader reader(source);
  if (!reader.ready()) return SPI_NO_MEMORY;
  if (setjmp(png_jmpbuf(reader.png()))) return SPI_BROKEN_DATA;
  return readPicture(reader, dib, progress, user_value);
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
