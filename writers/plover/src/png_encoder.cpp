#include "png_encoder.h"

#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <new>
#include <vector>

#include "picture_data.h"
#include "plover.h"

namespace plover {
namespace {

// How the DIB's rows map onto the PNG.
struct PngLayout {
  int colorType = PNG_COLOR_TYPE_RGB;
  int bitDepth = 8;
  bool fillerByte = false;             // BGRX rows: libpng drops the fourth byte
  bool expand555 = false;              // 16-bit rows are widened into a scratch row
  std::vector<png_color> palette;
};

// The entries of the DIB's table, extended with black up to the highest index the pixels
// use, so that every index is valid in the PNG.
std::vector<png_color> BuildPalette(const DibView& dib) {
  unsigned entries = dib.tableEntries;
  if (entries < (1u << dib.bitCount)) {
    for (uint32_t y = 0; y < dib.height; ++y) {
      const uint8_t* row = dib.Row(y);
      for (uint32_t x = 0; x < dib.width; ++x) entries = std::max(entries, IndexAt(row, x, dib.bitCount) + 1);
    }
  }
  std::vector<png_color> palette(entries, png_color{0, 0, 0});
  for (unsigned i = 0; i < dib.tableEntries; ++i) {
    const uint8_t* quad = dib.table + 4 * i;
    palette[i] = png_color{quad[2], quad[1], quad[0]};
  }
  return palette;
}

// A fourth byte that is the same 0 or 255 everywhere carries no transparency.
bool HasVaryingAlpha(const DibView& dib) {
  const uint8_t first = dib.Row(0)[3];
  if (first != 0 && first != 255) return true;
  for (uint32_t y = 0; y < dib.height; ++y) {
    const uint8_t* row = dib.Row(y);
    for (uint32_t x = 0; x < dib.width; ++x) {
      if (row[4 * x + 3] != first) return true;
    }
  }
  return false;
}

PngLayout PlanLayout(const DibView& dib) {
  PngLayout layout;
  if (dib.bitCount <= 8) {
    layout.colorType = PNG_COLOR_TYPE_PALETTE;
    layout.bitDepth = int(dib.bitCount);
    layout.palette = BuildPalette(dib);
  } else if (dib.bitCount == 16) {
    layout.expand555 = true;
  } else if (dib.bitCount == 32) {
    if (HasVaryingAlpha(dib)) {
      layout.colorType = PNG_COLOR_TYPE_RGB_ALPHA;
    } else {
      layout.fillerByte = true;
    }
  }
  return layout;
}

int CompressionLevel(int32_t mode) {
  switch (mode & PLOVER_MODE_LEVEL_MASK) {
    case 3: return 9;
    case 1: return 1;
    default: return 6;
  }
}

// Repeating the top bits maps 0..31 onto 0..255 exactly as Qt widens 5-5-5 pixels for display.
uint8_t Widen5(unsigned v) { return uint8_t((v << 3) | (v >> 2)); }

void Expand555Row(const uint8_t* row, uint32_t width, uint8_t* rgb) {
  for (uint32_t x = 0; x < width; ++x) {
    const unsigned pixel = row[2 * x] | unsigned(row[2 * x + 1]) << 8;
    rgb[3 * x] = Widen5((pixel >> 10) & 31);
    rgb[3 * x + 1] = Widen5((pixel >> 5) & 31);
    rgb[3 * x + 2] = Widen5(pixel & 31);
  }
}

// The rows in PNG byte order: palette indices as the DIB packs them, colours as red, green,
// blue (and alpha), 5-5-5 pixels widened.
PictureRows RowsOf(const DibView& dib, const PngLayout& layout) {
  PictureRows rows;
  rows.height = dib.height;
  if (layout.colorType == PNG_COLOR_TYPE_PALETTE) {
    rows.rowBytes = (size_t(dib.width) * dib.bitCount + 7) / 8;
    rows.filtered = false;  // as libpng leaves palette pictures
    rows.make = [&dib, bytes = rows.rowBytes](uint32_t y, uint8_t* out) { std::memcpy(out, dib.Row(y), bytes); };
    return rows;
  }
  const bool alpha = layout.colorType == PNG_COLOR_TYPE_RGB_ALPHA;
  rows.pixelBytes = alpha ? 4 : 3;
  rows.rowBytes = size_t(dib.width) * rows.pixelBytes;
  if (layout.expand555) {
    rows.make = [&dib](uint32_t y, uint8_t* out) { Expand555Row(dib.Row(y), dib.width, out); };
    return rows;
  }
  const unsigned sourceBytes = dib.bitCount / 8;
  rows.make = [&dib, sourceBytes, alpha](uint32_t y, uint8_t* out) {
    const uint8_t* in = dib.Row(y);
    for (uint32_t x = 0; x < dib.width; ++x, in += sourceBytes) {
      *out++ = in[2];
      *out++ = in[1];
      *out++ = in[0];
      if (alpha) *out++ = in[3];
    }
  };
  return rows;
}

// Adam7: where each pass's pixels start and how far apart they lie.
struct Pass {
  uint32_t x0, y0, dx, dy;
};
constexpr Pass kAdam7[7] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                            {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};

// One pass of an interlaced picture as a picture of its own, picked from the whole rows.
PictureRows PassOf(const PictureRows& whole, const Pass& pass, uint32_t width, uint32_t height, unsigned bits) {
  PictureRows rows = whole;
  const uint32_t passWidth = (width - pass.x0 + pass.dx - 1) / pass.dx;
  rows.height = (height - pass.y0 + pass.dy - 1) / pass.dy;
  rows.rowBytes = (size_t(passWidth) * bits + 7) / 8;
  rows.make = [full = whole.make, fullBytes = whole.rowBytes, pass, passWidth, bits, bytes = rows.rowBytes](
                  uint32_t y, uint8_t* out) {
    thread_local std::vector<uint8_t> line;
    line.resize(fullBytes);
    full(pass.y0 + y * pass.dy, line.data());
    if (bits >= 8) {
      const unsigned pixelBytes = bits / 8;
      for (uint32_t i = 0; i < passWidth; ++i) {
        std::memcpy(out + size_t(i) * pixelBytes, line.data() + size_t(pass.x0 + i * pass.dx) * pixelBytes, pixelBytes);
      }
      return;
    }
    std::memset(out, 0, bytes);
    for (uint32_t i = 0; i < passWidth; ++i) {
      const unsigned bit = i * bits;
      out[bit / 8] |= uint8_t(IndexAt(line.data(), pass.x0 + i * pass.dx, bits) << (8 - bits - bit % 8));
    }
  };
  return rows;
}

// The picture, or its seven passes (those that hold pixels) when it is interlaced.
std::vector<PictureRows> ImagesOf(const DibView& dib, const PngLayout& layout, bool interlaced) {
  PictureRows whole = RowsOf(dib, layout);
  if (!interlaced) return {whole};
  const unsigned bits = layout.colorType == PNG_COLOR_TYPE_PALETTE ? dib.bitCount : whole.pixelBytes * 8;
  std::vector<PictureRows> passes;
  for (const Pass& pass : kAdam7) {
    if (dib.width > pass.x0 && dib.height > pass.y0) passes.push_back(PassOf(whole, pass, dib.width, dib.height, bits));
  }
  return passes;
}

[[noreturn]] void OnPngError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void OnPngWarning(png_structp, png_const_charp) {}

// libpng leaves the functions below by longjmp on an error, so they hold nothing that
// needs a destructor.
void DescribePicture(png_structp png, png_infop info, const DibView& dib, const PngLayout& layout,
                     int32_t mode) {
  const int interlace = (mode & PLOVER_MODE_INTERLACE) ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE;
  png_set_IHDR(png, info, dib.width, dib.height, layout.bitDepth, layout.colorType, interlace,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (!layout.palette.empty()) {
    png_set_PLTE(png, info, layout.palette.data(), int(layout.palette.size()));
  }
  if (layout.expand555) {
    png_color_8 significant{5, 5, 5, 0, 0};
    png_set_sBIT(png, info, &significant);
  }
  png_set_compression_level(png, CompressionLevel(mode));
}

void WriteRows(png_structp png, const DibView& dib, const PngLayout& layout, uint8_t* scratch) {
  if (dib.bitCount >= 24) png_set_bgr(png);
  if (layout.fillerByte) png_set_filler(png, 0, PNG_FILLER_AFTER);
  // Interlacing takes every row once per pass; libpng picks the pixels of the pass.
  const int passes = png_set_interlace_handling(png);
  for (int pass = 0; pass < passes; ++pass) {
    for (uint32_t y = 0; y < dib.height; ++y) {
      const uint8_t* row = dib.Row(y);
      if (layout.expand555) {
        Expand555Row(row, dib.width, scratch);
        row = scratch;
      }
      png_write_row(png, row);
    }
  }
}

// The compressed picture data as IDAT chunks, then the closing chunk.
void WriteIdatAndEnd(png_structp png, const std::vector<uint8_t>& data) {
  constexpr size_t kMostIdatBytes = 256 * 1024;
  static constexpr png_byte kIdat[5] = "IDAT";
  static constexpr png_byte kIend[5] = "IEND";
  for (size_t start = 0; start < data.size(); start += kMostIdatBytes) {
    png_write_chunk(png, kIdat, data.data() + start, std::min(kMostIdatBytes, data.size() - start));
  }
  png_write_chunk(png, kIend, nullptr, 0);
}

// `compressed`, when given, is the picture data compressed already; else libpng filters,
// compresses and writes the rows itself.
int32_t RunLibpng(FILE* out, const DibView& dib, const PngLayout& layout, int32_t mode, uint8_t* scratch,
                  const std::vector<uint8_t>* compressed) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, OnPngError, OnPngWarning);
  if (!png) return PLOVER_ERR_MEMORY;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return PLOVER_ERR_MEMORY;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return PLOVER_ERR_WRITE;
  }
  png_init_io(png, out);
  DescribePicture(png, info, dib, layout, mode);
  png_write_info(png, info);
  if (compressed) {
    WriteIdatAndEnd(png, *compressed);
  } else {
    WriteRows(png, dib, layout, scratch);
    png_write_end(png, nullptr);
  }
  png_destroy_write_struct(&png, &info);
  return PLOVER_OK;
}

}  // namespace

int32_t EncodePng(FILE* out, const DibView& dib, int32_t mode) {
  const PngLayout layout = PlanLayout(dib);
  auto libpngRows = [&] {
    std::vector<uint8_t> scratch(layout.expand555 ? size_t(dib.width) * 3 : 0);
    return RunLibpng(out, dib, layout, mode, scratch.data(), nullptr);
  };
  std::vector<uint8_t> compressed;
  try {
    compressed = CompressPictureData(ImagesOf(dib, layout, mode & PLOVER_MODE_INTERLACE), CompressionLevel(mode),
                                     PictureDataThreads());
  } catch (const std::bad_alloc&) {
    // The slices hold the whole filtered picture; libpng streams it row by row in little memory.
    return libpngRows();
  }
  return RunLibpng(out, dib, layout, mode, nullptr, &compressed);
}

}  // namespace plover
