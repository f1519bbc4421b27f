#include <cstdio>
#include <jpeglib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <string>
#include <vector>

#include "contract.h"
#include "harness.h"

using spitest::fixture;
using spitest::Picture;
using spitest::Plugin;

INSTANTIATE_TEST_SUITE_P(Jpeg, PluginContract,
                         testing::Values(spitest::ContractCase{"jpeg.spi", "jpeg/sixel-egret-600x450.jpg",
                                                               "png/skimage-chelsea.png", "*.jpg", {0.01, 0.5, 0.95}}));

namespace {

struct JumpingErrors {
  jpeg_error_mgr base;
  jmp_buf jump;
};

// Reference decode with libjpeg itself, defaults only: RGB or grey samples, top-down.
std::vector<uint8_t> referenceRgb(const std::vector<uint8_t>& bytes, int& width, int& height) {
  jpeg_decompress_struct cinfo{};
  JumpingErrors errors{};
  cinfo.err = jpeg_std_error(&errors.base);
  errors.base.error_exit = [](j_common_ptr c) { longjmp(reinterpret_cast<JumpingErrors*>(c->err)->jump, 1); };
  std::vector<uint8_t> out;
  if (setjmp(errors.jump)) {
    jpeg_destroy_decompress(&cinfo);
    return {};
  }
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, bytes.data(), bytes.size());
  jpeg_read_header(&cinfo, TRUE);
  jpeg_start_decompress(&cinfo);
  width = static_cast<int>(cinfo.output_width);
  height = static_cast<int>(cinfo.output_height);
  const size_t row_bytes = cinfo.output_width * static_cast<size_t>(cinfo.output_components);
  std::vector<uint8_t> row(row_bytes);
  while (cinfo.output_scanline < cinfo.output_height) {
    JSAMPROW rows[1] = {row.data()};
    jpeg_read_scanlines(&cinfo, rows, 1);
    for (size_t x = 0; x < cinfo.output_width; ++x) {
      for (int c = 0; c < 3; ++c) out.push_back(row[x * static_cast<size_t>(cinfo.output_components) + (cinfo.output_components == 1 ? 0 : c)]);
    }
  }
  jpeg_finish_decompress(&cinfo);
  jpeg_destroy_decompress(&cinfo);
  return out;
}

// A flat-coloured CMYK JPEG (stored sample values as given), with or without the Adobe marker.
std::vector<uint8_t> cmykJpeg(const uint8_t (&cmyk)[4], bool adobe) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr errors{};
  cinfo.err = jpeg_std_error(&errors);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = 16;
  cinfo.image_height = 8;
  cinfo.input_components = 4;
  cinfo.in_color_space = JCS_CMYK;
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 100, TRUE);
  cinfo.write_Adobe_marker = adobe ? TRUE : FALSE;
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<uint8_t> row;
  for (int x = 0; x < 16; ++x) row.insert(row.end(), cmyk, cmyk + 4);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::vector<uint8_t> out(buffer, buffer + size);
  std::free(buffer);
  return out;
}

// Rewrites the size in the first SOF marker.
std::vector<uint8_t> withSize(std::vector<uint8_t> bytes, uint16_t width, uint16_t height) {
  for (size_t i = 0; i + 9 < bytes.size(); ++i) {
    if (bytes[i] == 0xFF && (bytes[i + 1] == 0xC0 || bytes[i + 1] == 0xC2)) {
      bytes[i + 5] = uint8_t(height >> 8);
      bytes[i + 6] = uint8_t(height);
      bytes[i + 7] = uint8_t(width >> 8);
      bytes[i + 8] = uint8_t(width);
      break;
    }
  }
  return bytes;
}

}  // namespace

TEST(JpegPlugin, PixelsMatchLibjpegExactly) {
  struct Case {
    const char* file;
    int bits;
  };
  const Case cases[] = {
      {"jpeg/sixel-egret-600x450.jpg", 24},
      {"jpeg/sixel-snake-600x450.jpg", 24},
      {"jpeg/sixel-snake-progressive.jpg", 24},
      {"jpeg/lomiri-friends_by_Aitzol_Berasategi-2056x3088.jpg", 24},
      {"jpeg/sixel-snake-grayscale.jpg", 8},
      {"jpeg/go-video-005.gray.jpeg", 8},
      {"jpeg/go-video-005.gray.q50.2x2.jpeg", 8},
      {"jpeg/go-video-005.gray.q50.progressive.jpeg", 8},
  };
  Plugin plugin("jpeg.spi");
  ASSERT_TRUE(plugin.loaded());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Picture picture;
    ASSERT_EQ(plugin.decode(fixture(c.file), 0, picture), SPI_OK);
    int width = 0, height = 0;
    const std::vector<uint8_t> expected = referenceRgb(spitest::readBytes(fixture(c.file)), width, height);
    EXPECT_EQ(picture.width(), width);
    EXPECT_EQ(picture.height(), height);
    EXPECT_EQ(picture.header.biBitCount, c.bits);
    EXPECT_EQ(picture.header.biClrUsed, c.bits == 8 ? 256u : 0u);
    EXPECT_TRUE(picture.rgb() == expected);
  }
}

TEST(JpegPlugin, CmykBecomesRgbWithAdobeFilesStoredInverted) {
  struct Case {
    uint8_t cmyk[4];
    bool adobe;
    uint8_t rgb[3];
  };
  const Case cases[] = {
      {{0, 255, 255, 255}, true, {0, 255, 255}},    // inverted: full cyan ink only
      {{255, 255, 255, 255}, true, {255, 255, 255}},  // inverted: no ink
      {{255, 0, 0, 0}, false, {0, 255, 255}},       // plain: full cyan ink only
      {{0, 0, 0, 255}, false, {0, 0, 0}},           // plain: full black ink
      {{0, 0, 0, 128}, false, {127, 127, 127}},     // plain: half black ink
  };
  Plugin plugin("jpeg.spi");
  ASSERT_TRUE(plugin.loaded());
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::vector<int>(c.cmyk, c.cmyk + 4)) + (c.adobe ? " adobe" : ""));
    Picture picture;
    ASSERT_EQ(plugin.decode(cmykJpeg(c.cmyk, c.adobe), picture), SPI_OK);
    EXPECT_EQ(picture.header.biBitCount, 24);
    const std::vector<uint8_t> rgb = picture.rgb();
    for (size_t i = 0; i < rgb.size(); ++i) ASSERT_NEAR(rgb[i], c.rgb[i % 3], 3) << "sample " << i;
  }
}

TEST(JpegPlugin, DensityOfTheJfifHeader) {
  Plugin plugin("jpeg.spi");
  ASSERT_TRUE(plugin.loaded());
  SpiPictureInfo info{};
  ASSERT_EQ(plugin.pictureInfo(fixture("jpeg/go-video-005.gray.jpeg"), 0, info), SPI_OK);
  EXPECT_EQ(info.x_density, 100);  // unit 1, dots per inch
  EXPECT_EQ(info.color_depth, 8);
  ASSERT_EQ(plugin.pictureInfo(fixture("jpeg/go-video-005.gray.q50.2x2.jpeg"), 0, info), SPI_OK);
  EXPECT_EQ(info.x_density, 0) << "unit 0 gives only the pixel shape";
  Picture picture;
  ASSERT_EQ(plugin.decode(fixture("jpeg/go-video-005.gray.jpeg"), 0, picture), SPI_OK);
  EXPECT_EQ(picture.header.biXPelsPerMeter, 3937);
}

TEST(JpegPlugin, DamagedAndOversizedFilesFailCleanly) {
  Plugin plugin("jpeg.spi");
  ASSERT_TRUE(plugin.loaded());
  for (const char* file : {"jpeg/corrupt/gdk-CVE-2017-2862.jpg", "jpeg/corrupt/sixel-egret-truncated.jpg"}) {
    Picture picture;
    EXPECT_EQ(plugin.decode(fixture(file), 0, picture), SPI_BROKEN_DATA) << file;
  }
  const std::vector<uint8_t> small = spitest::readBytes(fixture("jpeg/go-video-005.gray.jpeg"));
  // Within the limits, but more blocks than the file has bits.
  const std::vector<uint8_t> forged = withSize(small, 16000, 16000);
  SpiPictureInfo forged_info{};
  Picture forged_picture;
  EXPECT_EQ(plugin.pictureInfo(forged, forged_info), SPI_OK);
  EXPECT_EQ(plugin.decode(forged, forged_picture), SPI_BROKEN_DATA);
  for (uint16_t side : {uint16_t{30000}, uint16_t{65535}}) {
    const std::vector<uint8_t> huge = withSize(small, side, side);
    SpiPictureInfo info{};
    Picture picture;
    EXPECT_EQ(plugin.pictureInfo(huge, info), SPI_NO_MEMORY) << side;
    EXPECT_EQ(plugin.decode(huge, picture), SPI_NO_MEMORY) << side;
  }
}
