#include <libheif/heif.h>

#include <cstring>
#include <string>
#include <vector>

#include "contract.h"
#include "harness.h"

using spitest::Picture;
using spitest::Plugin;

namespace {

std::string data(const std::string& name) { return std::string(HEIF_DATA) + "/" + name; }

// The reference decodes below use libheif in this process, beside the plug-in's own use: the
// plug-in's codec sets libheif up when it is loaded and releases it when unloaded, so the tests
// hold a setting-up of their own for the whole run.
struct LibheifForTheTests {
  LibheifForTheTests() { heif_init(nullptr); }
  ~LibheifForTheTests() { heif_deinit(); }
} const libheifForTheTests;

// libheif's own decode of the primary picture, 8-bit RGBA top-down, with or without its
// transform properties applied.
std::vector<uint8_t> referenceRgba(const std::string& path, bool transformed, int& width, int& height) {
  std::vector<uint8_t> out;
  heif_context* context = heif_context_alloc();
  heif_image_handle* handle = nullptr;
  heif_image* image = nullptr;
  heif_decoding_options* options = heif_decoding_options_alloc();
  options->ignore_transformations = transformed ? 0 : 1;
  if (heif_context_read_from_file(context, path.c_str(), nullptr).code == heif_error_Ok &&
      heif_context_get_primary_image_handle(context, &handle).code == heif_error_Ok &&
      heif_decode_image(handle, &image, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, options).code ==
          heif_error_Ok) {
    int stride = 0;
    const uint8_t* rows = heif_image_get_plane_readonly(image, heif_channel_interleaved, &stride);
    width = heif_image_get_width(image, heif_channel_interleaved);
    height = heif_image_get_height(image, heif_channel_interleaved);
    for (int y = 0; y < height; ++y) out.insert(out.end(), rows + y * stride, rows + y * stride + width * 4);
  }
  if (image) heif_image_release(image);
  if (handle) heif_image_handle_release(handle);
  heif_decoding_options_free(options);
  heif_context_free(context);
  return out;
}

std::vector<spitest::Refusal> refusals() {
  const auto oversized = [] {
    std::vector<uint8_t> bytes = spitest::readBytes(data("chelsea-64x48.heic"));
    for (size_t i = 0; i + 16 < bytes.size(); ++i) {
      if (std::memcmp(bytes.data() + i, "ispe", 4) != 0) continue;
      bytes[i + 8] = bytes[i + 9] = 0x01;  // more than 65535 pixels a side
    }
    return bytes;
  };
  return {{"sides beyond the limits", oversized, spitest::kAnyFailure, spitest::kAnyFailure}};
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Heif, PluginContract,
                         testing::Values(spitest::ContractCase{"heif.spi", data("chelsea-64x48.heic"),
                                                               "png/skimage-chelsea.png", "*.heic", {0.02, 0.5, 0.95},
                                                               false, refusals()}));

TEST(HeifPlugin, PixelsMatchLibheifWithAlpha) {
  struct Case {
    const char* file;
    int bits;
  };
  Plugin plugin("heif.spi");
  ASSERT_TRUE(plugin.loaded());
  for (const Case& c : {Case{"chelsea-64x48.heic", 24}, Case{"tux-40x41-alpha.heic", 32}}) {
    SCOPED_TRACE(c.file);
    Picture picture;
    ASSERT_EQ(plugin.decode(data(c.file), 0, picture), SPI_OK);
    int width = 0, height = 0;
    const std::vector<uint8_t> expected = referenceRgba(data(c.file), true, width, height);
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(picture.width(), width);
    EXPECT_EQ(picture.height(), height);
    EXPECT_EQ(picture.header.biBitCount, c.bits);
    EXPECT_TRUE(picture.rgba() == expected);
  }
}

TEST(HeifPlugin, TurnsAndMirrorsByTheFormatsOwnTransform) {
  Plugin plugin("heif.spi");
  ASSERT_TRUE(plugin.loaded());
  for (int orientation : {5, 6}) {
    const std::string file = data("chelsea-orientation-" + std::to_string(orientation) + ".heic");
    SCOPED_TRACE(file);
    int width = 0, height = 0;
    const std::vector<uint8_t> stored = referenceRgba(file, false, width, height);
    ASSERT_EQ(width, 64) << "stored as the camera saw it";
    const std::vector<uint8_t> expected = spitest::seenUpright(stored, width, height, orientation);
    SpiPictureInfo info{};
    ASSERT_EQ(plugin.pictureInfo(file, 0, info), SPI_OK);
    EXPECT_EQ(info.width, 48);
    EXPECT_EQ(info.height, 64);
    Picture picture;
    ASSERT_EQ(plugin.decode(file, 0, picture), SPI_OK);
    EXPECT_EQ(picture.width(), 48);
    EXPECT_TRUE(picture.rgba() == expected);
  }
}

// chelsea-grid-2x1.heic holds the coded 64 x 64 tile of chelsea-64x48.heic twice, side by
// side in a grid of 128 x 48 (its boxes written by hand: heif-enc writes no grid of several tiles).
TEST(HeifPlugin, AGridOfTilesIsOnePicture) {
  Plugin plugin("heif.spi");
  ASSERT_TRUE(plugin.loaded());
  const std::string path = data("chelsea-grid-2x1.heic");
  SpiPictureInfo info{};
  ASSERT_EQ(plugin.pictureInfo(path, 0, info), SPI_OK);
  EXPECT_EQ(info.width, 128);
  EXPECT_EQ(info.height, 48);
  Picture grid, tile;
  ASSERT_EQ(plugin.decode(path, 0, grid), SPI_OK);
  ASSERT_EQ(plugin.decode(data("chelsea-64x48.heic"), 0, tile), SPI_OK);
  int width = 0, height = 0;
  const std::vector<uint8_t> expected = referenceRgba(path, true, width, height);
  ASSERT_EQ(width, 128);
  EXPECT_EQ(grid.width(), 128);
  EXPECT_EQ(grid.height(), 48);
  EXPECT_TRUE(grid.rgba() == expected);
  const std::vector<uint8_t> whole = grid.rgba(), half = tile.rgba();
  size_t differing = 0;
  for (size_t y = 0; y < 48; ++y) {
    for (size_t x = 0; x < 128 * 4; ++x) differing += whole[y * 128 * 4 + x] != half[y * 64 * 4 + x % (64 * 4)];
  }
  EXPECT_EQ(differing, 0u) << "each half of the grid is the tile";
}

TEST(HeifPlugin, LeavesAvifToTheAvifPlugin) {
  Plugin plugin("heif.spi");
  ASSERT_TRUE(plugin.loaded());
  const std::string avif = std::string(AVIF_DATA) + "/chelsea-64x48.avif";
  EXPECT_EQ(plugin.isSupported(avif), 0);
  Picture picture;
  EXPECT_EQ(plugin.decode(avif, 0, picture), SPI_UNKNOWN_FORMAT);
}
