#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <string>
#include <vector>

#include "contract.h"
#include "harness.h"

using spitest::fixture;
using spitest::Picture;
using spitest::Plugin;

namespace {

// Reference decode with libpng itself: every picture expanded to 8-bit RGBA, 16-bit samples
// reduced to their high byte here rather than by libpng.
std::vector<uint8_t> referenceRgba(const std::string& path, int& width, int& height) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return {};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  std::vector<uint8_t> rows;
  std::vector<png_bytep> pointers;
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(file);
    return {};
  }
  png_init_io(png, file);
  png_read_info(png, info);
  png_set_expand(png);
  png_set_gray_to_rgb(png);
  png_set_add_alpha(png, 0xFFFF, PNG_FILLER_AFTER);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  width = static_cast<int>(png_get_image_width(png, info));
  height = static_cast<int>(png_get_image_height(png, info));
  const size_t row_bytes = png_get_rowbytes(png, info);
  const int sample_bytes = png_get_bit_depth(png, info) / 8;
  rows.resize(row_bytes * static_cast<size_t>(height));
  for (int y = 0; y < height; ++y) pointers.push_back(rows.data() + row_bytes * static_cast<size_t>(y));
  png_read_image(png, pointers.data());
  png_destroy_read_struct(&png, &info, nullptr);
  std::fclose(file);
  std::vector<uint8_t> out;
  for (size_t i = 0; i < rows.size(); i += static_cast<size_t>(sample_bytes)) out.push_back(rows[i]);
  return out;
}

// A PNG in memory, written by libpng from 8- or 16-bit samples.
std::vector<uint8_t> encodePng(int width, int height, int colour_type, int depth, const std::vector<uint16_t>& samples,
                               const png_color_16* transparent = nullptr) {
  std::vector<uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep data, size_t n) {
        auto* sink = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(p));
        sink->insert(sink->end(), data, data + n);
      },
      nullptr);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), depth, colour_type,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (transparent) png_set_tRNS(png, info, nullptr, 0, transparent);
  png_write_info(png, info);
  const size_t per_row = samples.size() / static_cast<size_t>(height);
  for (int y = 0; y < height; ++y) {
    std::vector<uint8_t> row;
    for (size_t i = 0; i < per_row; ++i) {
      const uint16_t sample = samples[static_cast<size_t>(y) * per_row + i];
      if (depth == 16) row.push_back(static_cast<uint8_t>(sample >> 8));
      row.push_back(static_cast<uint8_t>(sample));
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

void appendChunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& data) {
  const auto size = static_cast<uint32_t>(data.size());
  out.insert(out.end(), {uint8_t(size >> 24), uint8_t(size >> 16), uint8_t(size >> 8), uint8_t(size)});
  std::vector<uint8_t> body(type, type + 4);
  body.insert(body.end(), data.begin(), data.end());
  out.insert(out.end(), body.begin(), body.end());
  const uint32_t crc = static_cast<uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size())));
  out.insert(out.end(), {uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc)});
}

// A well-formed header claiming the given size, followed by an empty IDAT chunk.
std::vector<uint8_t> headerOnly(uint32_t width, uint32_t height) {
  std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  appendChunk(out, "IHDR",
              {uint8_t(width >> 24), uint8_t(width >> 16), uint8_t(width >> 8), uint8_t(width), uint8_t(height >> 24),
               uint8_t(height >> 16), uint8_t(height >> 8), uint8_t(height), 8, 2, 0, 0, 0});
  appendChunk(out, "IDAT", {});
  appendChunk(out, "IEND", {});
  return out;
}

// Damaged files, and headers whose sides are beyond the limits, not positive or more than
// a file of their size can hold.
std::vector<spitest::Refusal> refusals() {
  std::vector<spitest::Refusal> rows;
  for (const char* file : {"png/corrupt/go-invalid-crc32.png", "png/corrupt/go-invalid-trunc.png",
                           "png/corrupt/go-invalid-zlib.png", "png/corrupt/go-invalid-noend.png"}) {
    rows.push_back(spitest::damagedFixture(file, SPI_BROKEN_DATA));
  }
  struct Sides {
    uint32_t width, height;
    int32_t picture, info;
  };
  for (const Sides& c : {Sides{70000, 1, SPI_NO_MEMORY, SPI_NO_MEMORY}, Sides{20000, 20000, SPI_NO_MEMORY, SPI_NO_MEMORY},
                         Sides{0x7FFFFFFF, 0x7FFFFFFF, SPI_BROKEN_DATA, SPI_BROKEN_DATA},
                         Sides{0, 5, SPI_BROKEN_DATA, SPI_BROKEN_DATA}, Sides{0x80000000u, 1, SPI_BROKEN_DATA, SPI_BROKEN_DATA},
                         Sides{640, 640, SPI_BROKEN_DATA, SPI_OK}, Sides{16000, 16000, SPI_BROKEN_DATA, SPI_OK}}) {
    rows.push_back({std::to_string(c.width) + "x" + std::to_string(c.height), [c] { return headerOnly(c.width, c.height); },
                    c.picture, c.info, c.info == SPI_OK ? static_cast<int32_t>(c.width) : 0});
  }
  return rows;
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Png, PluginContract,
                         testing::Values(spitest::ContractCase{
                             "png.spi", "png/skimage-chelsea.png", "jpeg/sixel-egret-600x450.jpg", "*.png",
                             {0.02, 0.5, 0.97}, false, refusals()}));

TEST(PngPlugin, PixelsMatchLibpngForEveryKindOfPicture) {
  struct Case {
    const char* file;
    int bits;  // of the DIB
    uint32_t colours;
  };
  const Case cases[] = {
      {"png/afl-not_kitty.png", 8, 256},
      {"png/afl-not_kitty_gamma.png", 8, 256},
      {"png/afl-not_kitty_icc.png", 8, 256},
      {"png/afl-not_kitty_alpha.png", 32, 0},
      {"png/skimage-foo3x5x4indexed.png", 32, 0},
      {"png/sixel-egret-palette-1bit.png", 8, 2},
      {"png/sixel-egret-palette-2bit.png", 8, 4},
      {"png/sixel-egret-palette-4bit.png", 8, 16},
      {"png/sixel-snake-palette.png", 8, 256},
      {"png/skimage-palette_gray.png", 8, 256},
      {"png/go-gray-gradient.png", 8, 256},
      {"png/go-gray-gradient.interlaced.png", 8, 16},
      {"png/sixel-snake-monochrome.png", 8, 2},
      {"png/sixel-snake-grayscale.png", 8, 256},
      {"png/skimage-text.png", 8, 256},
      {"png/sixel-snake.png", 24, 0},
      {"png/skimage-block.png", 24, 0},
      {"png/ximage-testpattern.png", 24, 0},
      {"png/skimage-chelsea-16bit.png", 24, 0},
      {"png/skimage-chelsea-rgba-interlaced.png", 32, 0},
      {"png/sixel-map8.png", 32, 0},
      {"png/ximage-tux.png", 32, 0},
  };
  Plugin plugin("png.spi");
  ASSERT_TRUE(plugin.loaded());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Picture picture;
    ASSERT_EQ(plugin.decode(fixture(c.file), 0, picture), SPI_OK);
    int width = 0, height = 0;
    const std::vector<uint8_t> expected = referenceRgba(fixture(c.file), width, height);
    EXPECT_EQ(picture.width(), width);
    EXPECT_EQ(picture.height(), height);
    EXPECT_EQ(picture.header.biBitCount, c.bits);
    EXPECT_EQ(picture.header.biClrUsed, c.colours);
    EXPECT_TRUE(picture.rgba() == expected);
  }
}

TEST(PngPlugin, ResolutionReachesTheInfoAndTheDib) {
  Plugin plugin("png.spi");
  ASSERT_TRUE(plugin.loaded());
  // 2835 pixels a metre, as stored in the pHYs chunk.
  SpiPictureInfo info{};
  ASSERT_EQ(plugin.pictureInfo(fixture("png/skimage-chessboard_GRAY.png"), 0, info), SPI_OK);
  EXPECT_EQ(info.x_density, 72);
  EXPECT_EQ(info.y_density, 72);
  Picture picture;
  ASSERT_EQ(plugin.decode(fixture("png/skimage-chessboard_GRAY.png"), 0, picture), SPI_OK);
  EXPECT_EQ(picture.header.biXPelsPerMeter, 2835);
  ASSERT_EQ(plugin.pictureInfo(fixture("png/ximage-tux.png"), 0, info), SPI_OK);
  EXPECT_EQ(info.x_density, 0) << "no pHYs chunk";
}

TEST(PngPlugin, SixteenBitSamplesKeepTheirHighByteAndTransparencyBecomesAlpha) {
  Plugin plugin("png.spi");
  ASSERT_TRUE(plugin.loaded());
  const std::vector<uint8_t> grey_alpha =
      encodePng(2, 1, PNG_COLOR_TYPE_GRAY_ALPHA, 16, {0x12FF, 0x8001, 0xFE00, 0x0000});
  Picture picture;
  ASSERT_EQ(plugin.decode(grey_alpha, picture), SPI_OK);
  EXPECT_EQ(picture.header.biBitCount, 32);
  EXPECT_EQ(picture.rgba(), (std::vector<uint8_t>{0x12, 0x12, 0x12, 0x80, 0xFE, 0xFE, 0xFE, 0x00}));

  const png_color_16 key{0, 0, 0, 0, 0x40};
  const std::vector<uint8_t> keyed = encodePng(3, 1, PNG_COLOR_TYPE_GRAY, 8, {0x40, 0x41, 0xFF}, &key);
  ASSERT_EQ(plugin.decode(keyed, picture), SPI_OK);
  EXPECT_EQ(picture.header.biBitCount, 32);
  EXPECT_EQ(picture.rgba(), (std::vector<uint8_t>{0x40, 0x40, 0x40, 0, 0x41, 0x41, 0x41, 255, 255, 255, 255, 255}));

  const std::vector<uint8_t> grey16 = encodePng(2, 1, PNG_COLOR_TYPE_GRAY, 16, {0xABCD, 0x0102});
  ASSERT_EQ(plugin.decode(grey16, picture), SPI_OK);
  EXPECT_EQ(picture.header.biBitCount, 8);
  EXPECT_EQ(picture.rgb(), (std::vector<uint8_t>{0xAB, 0xAB, 0xAB, 0x01, 0x01, 0x01}));
}

TEST(PngPlugin, AnIndexBeyondThePaletteNamesABlackTableEntry) {
  Plugin plugin("png.spi");
  ASSERT_TRUE(plugin.loaded());
  // 255 palette entries, pixels using every index up to 255.
  Picture picture;
  ASSERT_EQ(plugin.decode(fixture("png/corrupt/go-invalid-palette.png"), 0, picture), SPI_OK);
  ASSERT_EQ(picture.header.biBitCount, 8);
  ASSERT_EQ(picture.colours.size(), 256u);
  const RGBQUAD last = picture.colours[255];
  EXPECT_EQ(last.rgbRed | last.rgbGreen | last.rgbBlue | last.rgbReserved, 0);
  EXPECT_NE(std::find(picture.bits.begin(), picture.bits.end(), 255), picture.bits.end());
}

TEST(PngPlugin, AnAnimatedPngGivesItsDefaultImage) {
  struct Case {
    const char* file;
    uint8_t rgb[3];
  };
  const Case cases[] = {
      {"animated-default-image-apart.png", {255, 0, 0}},  // the default image is no frame
      {"animated-first-frame-default.png", {0, 0, 255}},  // the first frame is the default image
  };
  Plugin plugin("png.spi");
  ASSERT_TRUE(plugin.loaded());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Picture picture;
    ASSERT_EQ(plugin.decode(std::string(PNG_DATA) + "/" + c.file, 0, picture), SPI_OK);
    EXPECT_EQ(picture.width(), 8);
    const std::vector<uint8_t> rgb = picture.rgb();
    for (size_t i = 0; i < rgb.size(); ++i) ASSERT_EQ(rgb[i], c.rgb[i % 3]) << "sample " << i;
  }
}
