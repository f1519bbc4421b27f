#include <libraw/libraw.h>

#include <string>
#include <vector>

#include "contract.h"
#include "harness.h"
#include "synthetic_dng.h"

using spitest::Picture;
using spitest::Plugin;

namespace {

std::string data(const std::string& name) { return std::string(RAW_DATA) + "/" + name; }

// LibRaw's own development with the camera's white balance, 8-bit sRGB, top-down RGB.
std::vector<uint8_t> referenceRgb(const std::string& path, int& width, int& height) {
  LibRaw raw;
  raw.imgdata.params.use_camera_wb = 1;
  raw.imgdata.params.output_bps = 8;
  raw.imgdata.params.output_color = 1;
  std::vector<uint8_t> out;
  if (raw.open_file(path.c_str()) != LIBRAW_SUCCESS || raw.unpack() != LIBRAW_SUCCESS ||
      raw.dcraw_process() != LIBRAW_SUCCESS) {
    return out;
  }
  libraw_processed_image_t* image = raw.dcraw_make_mem_image();
  if (!image) return out;
  width = image->width;
  height = image->height;
  out.assign(image->data, image->data + size_t{image->width} * image->height * 3);
  LibRaw::dcraw_clear_mem(image);
  return out;
}

// A real raw file whose sides are beyond the limits.
std::vector<spitest::Refusal> refusals() {
  const auto wide = [] {
    const std::string path = spitest::tempPath("wide.dng");
    return synthetic::writeDng(path, 70000, 2, 32, 24) ? spitest::readBytes(path) : std::vector<uint8_t>{};
  };
  return {{"70000 x 2", wide, spitest::kAnyFailure, spitest::kAnyFailure}};
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Raw, PluginContract,
                         testing::Values(spitest::ContractCase{"raw.spi", data("synthetic-64x48.dng"),
                                                               "png/skimage-chelsea.png", "*.dng", {0.05, 0.5, 0.95},
                                                               true, refusals()}));

TEST(RawPlugin, DevelopsAsLibRawDoesWithTheCamerasWhiteBalance) {
  Plugin plugin("raw.spi");
  ASSERT_TRUE(plugin.loaded());
  Picture picture;
  ASSERT_EQ(plugin.decode(data("synthetic-64x48.dng"), 0, picture), SPI_OK);
  int width = 0, height = 0;
  const std::vector<uint8_t> expected = referenceRgb(data("synthetic-64x48.dng"), width, height);
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(picture.width(), width);
  EXPECT_EQ(picture.height(), height);
  EXPECT_EQ(picture.header.biBitCount, 24);
  EXPECT_TRUE(picture.rgb() == expected);
}

TEST(RawPlugin, PreviewIsTheEmbeddedPictureUpright) {
  Plugin plugin("raw.spi");
  ASSERT_TRUE(plugin.loaded());
  Picture preview;
  ASSERT_EQ(plugin.preview(data("synthetic-64x48.dng"), preview), SPI_OK);
  ASSERT_EQ(preview.width(), 32);
  ASSERT_EQ(preview.height(), 24);
  const std::vector<uint8_t> rgb = preview.rgb();
  for (int y = 0; y < 24; ++y) {
    for (int x = 0; x < 32; ++x) {
      const size_t at = (static_cast<size_t>(y) * 32 + x) * 3;
      ASSERT_EQ(rgb[at], 255 * x / 32);
      ASSERT_EQ(rgb[at + 1], 255 * y / 24);
      ASSERT_EQ(rgb[at + 2], 128);
    }
  }
  // Taken on its side: the developed picture and its sides are turned.
  const std::string turned = spitest::tempPath("turned.dng");
  ASSERT_TRUE(synthetic::writeDng(turned, 64, 48, 32, 24, 6));
  SpiPictureInfo info{};
  ASSERT_EQ(plugin.pictureInfo(turned, 0, info), SPI_OK);
  EXPECT_EQ(info.width, 48);
  EXPECT_EQ(info.height, 64);
  Picture picture;
  ASSERT_EQ(plugin.decode(turned, 0, picture), SPI_OK);
  EXPECT_EQ(picture.width(), 48);
}

TEST(RawPlugin, TiffFilesAreTakenOnlyWhenNamedAsRaw) {
  Plugin plugin("raw.spi");
  ASSERT_TRUE(plugin.loaded());
  const std::vector<uint8_t> dng = spitest::readBytes(data("synthetic-64x48.dng"));
  EXPECT_EQ(plugin.isSupported(spitest::writeTemp("photo.NEF", dng)), 1);
  EXPECT_EQ(plugin.isSupported(spitest::writeTemp("photo.tif", dng)), 0);
  EXPECT_EQ(plugin.isSupported(spitest::fixture("tiff/gdk-dpi.tiff")), 0);
  Picture picture;
  EXPECT_EQ(plugin.decode(spitest::fixture("tiff/gdk-dpi.tiff"), 0, picture), SPI_UNKNOWN_FORMAT)
      << "a TIFF picture is no raw file";
}
