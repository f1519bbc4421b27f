#include <tiffio.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "contract.h"
#include "harness.h"

using spitest::fixture;
using spitest::Picture;
using spitest::Plugin;

namespace {

// Reference decode with libtiff's RGBA reader: top-down RGBA, alpha premultiplied.
std::vector<uint8_t> referenceRgba(const std::string& path, uint32_t& width, uint32_t& height) {
  TIFF* tiff = TIFFOpen(path.c_str(), "r");
  if (!tiff) return {};
  TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
  std::vector<uint32_t> raster(static_cast<size_t>(width) * height);
  std::vector<uint8_t> out;
  if (TIFFReadRGBAImageOriented(tiff, width, height, raster.data(), ORIENTATION_TOPLEFT, 0)) {
    for (uint32_t pixel : raster) {
      out.insert(out.end(), {uint8_t(TIFFGetR(pixel)), uint8_t(TIFFGetG(pixel)), uint8_t(TIFFGetB(pixel)),
                             uint8_t(TIFFGetA(pixel))});
    }
  }
  TIFFClose(tiff);
  return out;
}

std::vector<uint8_t> premultiplied(std::vector<uint8_t> rgba) {
  for (size_t i = 0; i < rgba.size(); i += 4) {
    for (size_t c = 0; c < 3; ++c) rgba[i + c] = static_cast<uint8_t>((rgba[i + c] * rgba[i + 3] + 127) / 255);
  }
  return rgba;
}

struct Layout {
  uint16_t photometric, bits, samples;
  uint16_t extra;  // EXTRASAMPLE_* of a last sample, or 0 for none
};

// A one-strip TIFF of packed stored samples, written by libtiff.
std::string writeTiff(const std::string& name, uint32_t width, uint32_t height, const Layout& layout,
                      const std::vector<uint8_t>& packed, const std::vector<uint16_t>& colour_map = {}) {
  const std::string path = spitest::tempPath(name);
  TIFF* tiff = TIFFOpen(path.c_str(), "w");
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, layout.bits);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, layout.samples);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, layout.photometric);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, height);
  TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
  if (layout.extra) {
    const uint16_t kinds[] = {layout.extra};
    TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, kinds);
  }
  if (!colour_map.empty()) {
    const size_t n = colour_map.size() / 3;
    TIFFSetField(tiff, TIFFTAG_COLORMAP, colour_map.data(), colour_map.data() + n, colour_map.data() + 2 * n);
  }
  TIFFWriteEncodedStrip(tiff, 0, const_cast<uint8_t*>(packed.data()), static_cast<tmsize_t>(packed.size()));
  TIFFClose(tiff);
  return path;
}

// Sets a one-value tag of the first directory of a little-endian TIFF, as a LONG or a SHORT.
void patchTag(std::vector<uint8_t>& bytes, uint16_t tag, uint32_t value, uint16_t type = TIFF_LONG) {
  uint32_t ifd = 0;
  std::memcpy(&ifd, bytes.data() + 4, 4);
  uint16_t count = 0;
  std::memcpy(&count, bytes.data() + ifd, 2);
  for (uint16_t i = 0; i < count; ++i) {
    uint8_t* entry = bytes.data() + ifd + 2 + 12 * i;
    uint16_t entry_tag = 0;
    std::memcpy(&entry_tag, entry, 2);
    if (entry_tag != tag) continue;
    std::memcpy(entry + 2, &type, 2);
    std::memset(entry + 8, 0, 4);
    std::memcpy(entry + 8, &value, type == TIFF_SHORT ? 2 : 4);
  }
}

// A 2 x 1 grey page with one tag set to `value`.
std::vector<uint8_t> smallPageWith(uint16_t tag, uint32_t value, uint16_t type = TIFF_LONG) {
  std::vector<uint8_t> bytes = spitest::readBytes(writeTiff("small.tif", 2, 1, {PHOTOMETRIC_MINISBLACK, 8, 1, 0}, {1, 2}));
  patchTag(bytes, tag, value, type);
  return bytes;
}

// Sides beyond the limits, and data outside the file or in a codec libtiff lacks, all refused
// before allocating.
std::vector<spitest::Refusal> refusals() {
  std::vector<spitest::Refusal> rows = {
      {"strip longer than the file", [] { return smallPageWith(TIFFTAG_STRIPBYTECOUNTS, 0x7FFFFFFF); },
       SPI_BROKEN_DATA},
      {"strip beyond the file", [] { return smallPageWith(TIFFTAG_STRIPOFFSETS, 0x7FFFFFF0); }, SPI_BROKEN_DATA},
      {"unknown compression", [] { return smallPageWith(TIFFTAG_COMPRESSION, 65000, TIFF_SHORT); },
       SPI_UNKNOWN_FORMAT},
  };
  struct Sides {
    uint32_t width, height;
    int32_t expected;
  };
  // libtiff itself refuses the last one while opening it.
  for (const Sides& c : {Sides{70000, 1, SPI_NO_MEMORY}, Sides{20000, 20000, SPI_NO_MEMORY},
                         Sides{0xFFFFFFFF, 0xFFFFFFFF, SPI_BROKEN_DATA}}) {
    rows.push_back({std::to_string(c.width) + "x" + std::to_string(c.height),
                    [c] {
                      std::vector<uint8_t> bytes = smallPageWith(TIFFTAG_IMAGEWIDTH, c.width);
                      patchTag(bytes, TIFFTAG_IMAGELENGTH, c.height);
                      return bytes;
                    },
                    c.expected, c.expected});
  }
  return rows;
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Tiff, PluginContract,
                         testing::Values(spitest::ContractCase{"tiff.spi", "tiff/gdk-dpi.tiff", "gif/sixel-snake.gif",
                                                               "*.tif", {0.02, 0.5, 0.9}, false, refusals()}));

TEST(TiffPlugin, FixturesMatchLibtiffsOwnReader) {
  struct Case {
    const char* file;
    int bits;
    bool straightAlpha;  // the plug-in keeps alpha as stored, libtiff premultiplies it
  };
  const Case cases[] = {
      {"tiff/afl-not_kitty.tiff", 8, false},
      {"tiff/gdk-dpi.tiff", 32, true},
  };
  Plugin plugin("tiff.spi");
  ASSERT_TRUE(plugin.loaded());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Picture picture;
    ASSERT_EQ(plugin.decode(fixture(c.file), 0, picture), SPI_OK);
    uint32_t width = 0, height = 0;
    const std::vector<uint8_t> expected = referenceRgba(fixture(c.file), width, height);
    EXPECT_EQ(picture.width(), static_cast<int32_t>(width));
    EXPECT_EQ(picture.height(), static_cast<int32_t>(height));
    EXPECT_EQ(picture.header.biBitCount, c.bits);
    EXPECT_TRUE((c.straightAlpha ? premultiplied(picture.rgba()) : picture.rgba()) == expected);
  }
}

TEST(TiffPlugin, OtherLayoutsGoThroughLibtiffsRgbaReader) {
  // Small derived pictures: JPEG-compressed YCbCr, LZW tiles, 16-bit grey, CMYK.
  const std::string folder = std::string(TIFF_CORPUS) + "/";
  Plugin plugin("tiff.spi");
  ASSERT_TRUE(plugin.loaded());
  for (const char* file : {"small-jpeg.tiff", "small-tiled.tiff", "small-grey16.tiff", "small-cmyk.tiff"}) {
    SCOPED_TRACE(file);
    Picture picture;
    ASSERT_EQ(plugin.decode(folder + file, 0, picture), SPI_OK);
    uint32_t width = 0, height = 0;
    const std::vector<uint8_t> expected = referenceRgba(folder + file, width, height);
    EXPECT_EQ(picture.width(), static_cast<int32_t>(width));
    EXPECT_EQ(picture.header.biBitCount, 24);
    EXPECT_TRUE(picture.rgba() == expected);
  }
}

TEST(TiffPlugin, AJfifFileNamedTiffIsNotItsBusiness) {
  Plugin plugin("tiff.spi");
  ASSERT_TRUE(plugin.loaded());
  const std::string path = fixture("tiff/sixel-snake-jpeg-compressed.tiff");
  EXPECT_EQ(plugin.isSupported(path), 0);
  Picture picture;
  EXPECT_EQ(plugin.decode(path, 0, picture), SPI_UNKNOWN_FORMAT);
}

TEST(TiffPlugin, StoredSamplesComeBackAsStored) {
  struct Case {
    const char* name;
    Layout layout;
    std::vector<uint8_t> packed;  // two pixels
    std::vector<uint16_t> colours;
    int bits;
    uint32_t tableSize;
    std::vector<uint8_t> rgba;
  };
  const Case cases[] = {
      {"grey2.tif", {PHOTOMETRIC_MINISBLACK, 2, 1, 0}, {0b1101'0000}, {}, 8, 4, {255, 255, 255, 255, 85, 85, 85, 255}},
      {"grey8.tif", {PHOTOMETRIC_MINISBLACK, 8, 1, 0}, {7, 200}, {}, 8, 256, {7, 7, 7, 255, 200, 200, 200, 255}},
      {"palette1.tif",
       {PHOTOMETRIC_PALETTE, 1, 1, 0},
       {0b0100'0000},
       {0x1200, 0xFFFF, 0x3400, 0x0000, 0x5600, 0x8000},
       8,
       2,
       {0x12, 0x34, 0x56, 255, 0xFF, 0, 0x80, 255}},
      {"rgb.tif", {PHOTOMETRIC_RGB, 8, 3, 0}, {1, 2, 3, 250, 251, 252}, {}, 24, 0, {1, 2, 3, 255, 250, 251, 252, 255}},
      {"rgba.tif",
       {PHOTOMETRIC_RGB, 8, 4, EXTRASAMPLE_UNASSALPHA},
       {200, 100, 50, 0, 10, 20, 30, 128},
       {},
       32,
       0,
       {200, 100, 50, 0, 10, 20, 30, 128}},
      {"grey-alpha.tif",
       {PHOTOMETRIC_MINISBLACK, 8, 2, EXTRASAMPLE_ASSOCALPHA},
       {90, 100, 0, 0},
       {},
       32,
       0,
       {90, 90, 90, 100, 0, 0, 0, 0}},
  };
  Plugin plugin("tiff.spi");
  ASSERT_TRUE(plugin.loaded());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Picture picture;
    ASSERT_EQ(plugin.decode(writeTiff(c.name, 2, 1, c.layout, c.packed, c.colours), 0, picture), SPI_OK);
    EXPECT_EQ(picture.header.biBitCount, c.bits);
    EXPECT_EQ(picture.header.biClrUsed, c.tableSize);
    EXPECT_EQ(picture.rgba(), c.rgba);
  }
}

TEST(TiffPlugin, ResolutionInBothDirections) {
  Plugin plugin("tiff.spi");
  ASSERT_TRUE(plugin.loaded());
  // 118.11 and 236.22 pixels a centimetre.
  SpiPictureInfo info{};
  ASSERT_EQ(plugin.pictureInfo(fixture("tiff/gdk-dpi.tiff"), 0, info), SPI_OK);
  EXPECT_EQ(info.x_density, 300);
  EXPECT_EQ(info.y_density, 600);
  Picture picture;
  ASSERT_EQ(plugin.decode(fixture("tiff/gdk-dpi.tiff"), 0, picture), SPI_OK);
  EXPECT_EQ(picture.header.biXPelsPerMeter, 11811);
  EXPECT_EQ(picture.header.biYPelsPerMeter, 23622);
}

namespace {

// A 3 x 2 RGB page of `bits` bits a sample whose stored pixels 1 to 6 have red 10 x n.
std::string writeNumberedPage(uint16_t bits, uint16_t orientation) {
  const std::string path = spitest::tempPath("numbered.tiff");
  TIFF* tiff = TIFFOpen(path.c_str(), "w");
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, 3);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, 2);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, bits);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 2);
  TIFFSetField(tiff, TIFFTAG_ORIENTATION, orientation);
  std::vector<uint16_t> wide;
  std::vector<uint8_t> narrow;
  for (int n = 1; n <= 6; ++n) {
    for (int level : {10 * n, 0, 200}) {
      wide.push_back(static_cast<uint16_t>(level * 257));
      narrow.push_back(static_cast<uint8_t>(level));
    }
  }
  if (bits == 16) {
    TIFFWriteEncodedStrip(tiff, 0, wide.data(), static_cast<tmsize_t>(wide.size() * 2));
  } else {
    TIFFWriteEncodedStrip(tiff, 0, narrow.data(), static_cast<tmsize_t>(narrow.size()));
  }
  TIFFClose(tiff);
  return path;
}

}  // namespace

TEST(TiffPlugin, TurnsPagesUprightByTheirOrientationTag) {
  struct Case {
    uint16_t orientation;
    std::vector<std::vector<int>> upright;  // stored pixel numbers, rows top-down
  };
  const Case cases[] = {
      {1, {{1, 2, 3}, {4, 5, 6}}}, {2, {{3, 2, 1}, {6, 5, 4}}}, {3, {{6, 5, 4}, {3, 2, 1}}},
      {4, {{4, 5, 6}, {1, 2, 3}}}, {5, {{1, 4}, {2, 5}, {3, 6}}}, {6, {{4, 1}, {5, 2}, {6, 3}}},
      {7, {{6, 3}, {5, 2}, {4, 1}}}, {8, {{3, 6}, {2, 5}, {1, 4}}},
  };
  Plugin plugin("tiff.spi");
  ASSERT_TRUE(plugin.loaded());
  for (uint16_t bits : {uint16_t{8}, uint16_t{16}}) {  // stored samples, and libtiff's RGBA reader
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(bits) + " bits, orientation " + std::to_string(c.orientation));
      const std::string path = writeNumberedPage(bits, c.orientation);
      SpiPictureInfo info{};
      ASSERT_EQ(plugin.pictureInfo(path, 0, info), SPI_OK);
      EXPECT_EQ(info.width, static_cast<int32_t>(c.upright[0].size()));
      EXPECT_EQ(info.height, static_cast<int32_t>(c.upright.size()));
      Picture picture;
      ASSERT_EQ(plugin.decode(path, 0, picture), SPI_OK);
      ASSERT_EQ(picture.width(), info.width);
      ASSERT_EQ(picture.height(), info.height);
      const std::vector<uint8_t> rgb = picture.rgb();
      std::vector<int> got, expected;
      for (size_t i = 0; i < rgb.size(); i += 3) got.push_back(rgb[i] / 10);
      for (const auto& row : c.upright) expected.insert(expected.end(), row.begin(), row.end());
      EXPECT_EQ(got, expected);
    }
  }
}
