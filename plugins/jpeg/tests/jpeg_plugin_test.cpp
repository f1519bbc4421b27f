#include <cstdio>
#include <jpeglib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "contract.h"
#include "harness.h"

using spitest::fixture;
using spitest::Picture;
using spitest::Plugin;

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

std::vector<spitest::Refusal> refusals() {
  const auto sized = [](uint16_t side) {
    return [side] { return withSize(spitest::readBytes(fixture("jpeg/go-video-005.gray.jpeg")), side, side); };
  };
  return {
      spitest::damagedFixture("jpeg/corrupt/gdk-CVE-2017-2862.jpg", SPI_BROKEN_DATA),
      spitest::damagedFixture("jpeg/corrupt/sixel-egret-truncated.jpg", SPI_BROKEN_DATA),
      // Within the limits, but more blocks than the file has bits.
      {"16000 x 16000 in a small file", sized(16000), SPI_BROKEN_DATA, SPI_OK},
      {"30000 x 30000", sized(30000), SPI_NO_MEMORY, SPI_NO_MEMORY},
      {"65535 x 65535", sized(65535), SPI_NO_MEMORY, SPI_NO_MEMORY},
  };
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Jpeg, PluginContract,
                         testing::Values(spitest::ContractCase{"jpeg.spi", "jpeg/sixel-egret-600x450.jpg",
                                                               "png/skimage-chelsea.png", "*.jpg", {0.01, 0.5, 0.95},
                                                               false, refusals()}));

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

namespace {

// The picture with an EXIF segment after its start marker that holds only the orientation.
std::vector<uint8_t> withOrientation(const std::vector<uint8_t>& jpeg, int orientation, bool big_endian) {
  auto put16 = [big_endian](std::vector<uint8_t>& out, unsigned v) {
    if (big_endian) {
      out.insert(out.end(), {uint8_t(v >> 8), uint8_t(v)});
    } else {
      out.insert(out.end(), {uint8_t(v), uint8_t(v >> 8)});
    }
  };
  auto put32 = [&](std::vector<uint8_t>& out, unsigned v) {
    put16(out, big_endian ? v >> 16 : v & 0xFFFF);
    put16(out, big_endian ? v & 0xFFFF : v >> 16);
  };
  std::vector<uint8_t> tiff = {uint8_t(big_endian ? 'M' : 'I'), uint8_t(big_endian ? 'M' : 'I')};
  put16(tiff, 42);
  put32(tiff, 8);
  put16(tiff, 1);           // one entry
  put16(tiff, 0x0112);      // orientation
  put16(tiff, 3);           // SHORT
  put32(tiff, 1);
  put16(tiff, static_cast<unsigned>(orientation));
  put16(tiff, 0);
  put32(tiff, 0);           // no next IFD
  const size_t length = 2 + 6 + tiff.size();
  std::vector<uint8_t> out(jpeg.begin(), jpeg.begin() + 2);
  out.insert(out.end(), {0xFF, 0xE1, uint8_t(length >> 8), uint8_t(length), 'E', 'x', 'i', 'f', 0, 0});
  out.insert(out.end(), tiff.begin(), tiff.end());
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

// Where upright pixel (u, v) comes from in the stored picture of `width` x `height`.
std::pair<int, int> storedPosition(int orientation, int u, int v, int width, int height) {
  switch (orientation) {
    case 2: return {width - 1 - u, v};
    case 3: return {width - 1 - u, height - 1 - v};
    case 4: return {u, height - 1 - v};
    case 5: return {v, u};
    case 6: return {v, height - 1 - u};
    case 7: return {width - 1 - v, height - 1 - u};
    case 8: return {width - 1 - v, u};
    default: return {u, v};
  }
}

}  // namespace

TEST(JpegPlugin, TurnsPicturesUprightByTheirExifOrientation) {
  Plugin plugin("jpeg.spi");
  ASSERT_TRUE(plugin.loaded());
  for (const char* file : {"jpeg/sixel-egret-600x450.jpg", "jpeg/go-video-005.gray.jpeg"}) {
    const std::vector<uint8_t> stored_bytes = spitest::readBytes(fixture(file));
    int width = 0, height = 0;
    const std::vector<uint8_t> stored = referenceRgb(stored_bytes, width, height);
    ASSERT_NE(width, height) << "a square picture would not show swapped sides";
    for (int orientation = 1; orientation <= 8; ++orientation) {
      for (bool big_endian : {false, true}) {
        SCOPED_TRACE(std::string(file) + " orientation " + std::to_string(orientation) + (big_endian ? " MM" : " II"));
        const std::vector<uint8_t> bytes = withOrientation(stored_bytes, orientation, big_endian);
        const bool swapped = orientation >= 5;
        SpiPictureInfo info{};
        ASSERT_EQ(plugin.pictureInfo(bytes, info), SPI_OK);
        EXPECT_EQ(info.width, swapped ? height : width);
        EXPECT_EQ(info.height, swapped ? width : height);
        Picture picture;
        ASSERT_EQ(plugin.decode(bytes, picture), SPI_OK);
        ASSERT_EQ(picture.width(), info.width);
        ASSERT_EQ(picture.height(), info.height);
        const std::vector<uint8_t> got = picture.rgb();
        size_t wrong = 0;
        for (int v = 0; v < picture.height(); ++v) {
          for (int u = 0; u < picture.width(); ++u) {
            const auto [x, y] = storedPosition(orientation, u, v, width, height);
            const size_t from = (static_cast<size_t>(y) * width + x) * 3;
            const size_t to = (static_cast<size_t>(v) * picture.width() + u) * 3;
            wrong += !std::equal(got.begin() + to, got.begin() + to + 3, stored.begin() + from);
          }
        }
        EXPECT_EQ(wrong, 0u);
      }
    }
  }
}

TEST(JpegPlugin, TurnsCmykPicturesToo) {
  Plugin plugin("jpeg.spi");
  ASSERT_TRUE(plugin.loaded());
  const uint8_t cyan[4] = {255, 0, 0, 0};
  Picture picture;
  ASSERT_EQ(plugin.decode(withOrientation(cmykJpeg(cyan, false), 6, false), picture), SPI_OK);
  EXPECT_EQ(picture.width(), 8);
  EXPECT_EQ(picture.height(), 16);
  const std::vector<uint8_t> rgb = picture.rgb();
  for (size_t i = 0; i < rgb.size(); ++i) ASSERT_NEAR(rgb[i], (i % 3) ? 255 : 0, 3) << "sample " << i;
}

namespace {

// A 64 x 64 progressive colour JPEG (4:2:0) with libjpeg's own scan script, or with `script`.
std::vector<uint8_t> progressiveJpeg(const std::vector<jpeg_scan_info>& script = {}) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr errors{};
  cinfo.err = jpeg_std_error(&errors);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = 64;
  cinfo.image_height = 64;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&cinfo);
  jpeg_simple_progression(&cinfo);
  if (!script.empty()) {
    cinfo.scan_info = script.data();
    cinfo.num_scans = static_cast<int>(script.size());
  }
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<uint8_t> row(64 * 3);
  while (cinfo.next_scanline < cinfo.image_height) {
    for (size_t x = 0; x < row.size(); ++x) row[x] = static_cast<uint8_t>(x * 5 + cinfo.next_scanline * 3);
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::vector<uint8_t> out(buffer, buffer + size);
  std::free(buffer);
  return out;
}

// Where each scan (its SOS marker) begins, and where the end marker is.
std::vector<size_t> scanStarts(const std::vector<uint8_t>& jpeg, size_t& end) {
  std::vector<size_t> starts;
  bool in_scan = false;
  for (size_t i = 2; i + 1 < jpeg.size();) {
    const uint8_t marker = jpeg[i + 1];
    const bool is_marker = jpeg[i] == 0xFF && marker != 0x00 && marker != 0xFF && (marker < 0xD0 || marker > 0xD7);
    if (!is_marker) {
      i += in_scan ? 1 : 2;
      continue;
    }
    if (marker == 0xD9) {
      end = i;
      break;
    }
    if (i + 3 >= jpeg.size()) break;
    if (marker == 0xDA) starts.push_back(i);
    in_scan = marker == 0xDA;
    i += 2 + static_cast<size_t>(jpeg[i + 2] << 8 | jpeg[i + 3]);
  }
  return starts;
}

// The file with `copies` more copies of scan number `scan` before its end; libjpeg decodes
// such repeats with a warning, as any decoder that follows the format does.
std::vector<uint8_t> withRepeatedScan(const std::vector<uint8_t>& jpeg, size_t scan, int copies) {
  size_t end = jpeg.size();
  const std::vector<size_t> starts = scanStarts(jpeg, end);
  const size_t scan_end = scan + 1 < starts.size() ? starts[scan + 1] : end;
  std::vector<uint8_t> out(jpeg.begin(), jpeg.begin() + static_cast<long>(end));
  for (int i = 0; i < copies; ++i) {
    out.insert(out.end(), jpeg.begin() + static_cast<long>(starts.at(scan)), jpeg.begin() + static_cast<long>(scan_end));
  }
  out.insert(out.end(), {0xFF, 0xD9});
  return out;
}

}  // namespace

TEST(JpegPlugin, ProgressiveFilesThatRepeatScansAreRefusedWhileRealOnesDecode) {
  Plugin plugin("jpeg.spi");
  ASSERT_TRUE(plugin.loaded());
  const std::vector<uint8_t> simple = progressiveJpeg();
  size_t end = 0;
  ASSERT_EQ(scanStarts(simple, end).size(), 10u);
  // One scan per coefficient: the most a real encoder's script asks of a decoder.
  std::vector<jpeg_scan_info> spectral{{3, {0, 1, 2, 0}, 0, 0, 0, 0}};
  for (int k = 1; k < 64; ++k) spectral.push_back({1, {0, 0, 0, 0}, k, k, 0, 0});
  for (int component : {1, 2}) spectral.push_back({1, {component, 0, 0, 0}, 1, 63, 0, 0});
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    int32_t result;
  };
  const Case cases[] = {
      {"libjpeg's script", simple, SPI_OK},
      {"a scan per coefficient", progressiveJpeg(spectral), SPI_OK},
      {"the last refinement 5 more times", withRepeatedScan(simple, 9, 5), SPI_OK},
      {"the last refinement 30 more times", withRepeatedScan(simple, 9, 30), SPI_BROKEN_DATA},
      {"the first luma band 60 more times", withRepeatedScan(simple, 1, 60), SPI_BROKEN_DATA},
  };
  for (const Case& c : cases) {
    Picture picture;
    EXPECT_EQ(plugin.decode(c.bytes, picture), c.result) << c.name;
  }
  for (const char* file : {"jpeg/sixel-snake-progressive.jpg", "jpeg/go-video-005.gray.q50.progressive.jpeg"}) {
    Picture picture;
    EXPECT_EQ(plugin.decode(fixture(file), 0, picture), SPI_OK) << file;
  }
}
