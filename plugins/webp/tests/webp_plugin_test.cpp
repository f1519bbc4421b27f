#include <png.h>
#include <webp/decode.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "contract.h"
#include "harness.h"

using spitest::fixture;
using spitest::Picture;
using spitest::Plugin;

INSTANTIATE_TEST_SUITE_P(Webp, PluginContract,
                         testing::Values(spitest::ContractCase{"webp.spi", "webp/ximage-tux.lossless.webp",
                                                               "png/ximage-tux.png", "*.webp", {0.01, 0.5, 0.95}}));

namespace {

// Reference decode with libwebp's one-call decoder.
std::vector<uint8_t> referenceRgba(const std::string& path, int& width, int& height) {
  const std::vector<uint8_t> bytes = spitest::readBytes(path);
  uint8_t* pixels = WebPDecodeRGBA(bytes.data(), bytes.size(), &width, &height);
  if (!pixels) return {};
  std::vector<uint8_t> out(pixels, pixels + static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
  WebPFree(pixels);
  return out;
}

std::vector<uint8_t> pngRgba(const std::string& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return {};
  image.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> out(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.data(), 0, nullptr)) return {};
  return out;
}

}  // namespace

TEST(WebpPlugin, PixelsMatchLibwebp) {
  struct Case {
    const char* file;
    int bits;
  };
  const Case cases[] = {
      {"webp/afl-not_kitty.webp", 24},
      {"webp/ximage-gopher-doc.8bpp.lossless.webp", 24},
      {"webp/ximage-tux.lossless.webp", 32},
  };
  Plugin plugin("webp.spi");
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
    EXPECT_TRUE(picture.rgba() == expected);
  }
}

TEST(WebpPlugin, LosslessPicturesEqualThePngTheyWereMadeFrom) {
  Plugin plugin("webp.spi");
  ASSERT_TRUE(plugin.loaded());
  struct Case {
    const char* webp;
    const char* png;
  };
  for (const Case& c : {Case{"webp/ximage-gopher-doc.8bpp.lossless.webp", "png/ximage-gopher-doc.8bpp.png"},
                        Case{"webp/ximage-tux.lossless.webp", "png/ximage-tux.png"}}) {
    SCOPED_TRACE(c.webp);
    Picture picture;
    ASSERT_EQ(plugin.decode(fixture(c.webp), 0, picture), SPI_OK);
    const std::vector<uint8_t> got = picture.rgba();
    const std::vector<uint8_t> expected = pngRgba(fixture(c.png));
    ASSERT_EQ(got.size(), expected.size());
    size_t mismatches = 0;
    for (size_t i = 0; i < got.size(); i += 4) {
      // Colour under full transparency is not kept by the encoder.
      const size_t channels = expected[i + 3] == 0 ? 1 : 4;
      for (size_t k = 4 - channels; k < 4; ++k) mismatches += got[i + k] != expected[i + k];
    }
    EXPECT_EQ(mismatches, 0u);
  }
}

TEST(WebpPlugin, DamagedFilesFailCleanly) {
  Plugin plugin("webp.spi");
  ASSERT_TRUE(plugin.loaded());
  std::vector<uint8_t> bytes = spitest::readBytes(fixture("webp/ximage-tux.lossless.webp"));
  for (size_t i = 40; i < bytes.size(); i += 7) bytes[i] ^= 0x5A;
  Picture picture;
  EXPECT_EQ(plugin.decode(bytes, picture), SPI_BROKEN_DATA);
  const std::vector<uint8_t> header_only(bytes.begin(), bytes.begin() + 12);
  SpiPictureInfo info{};
  EXPECT_EQ(plugin.pictureInfo(header_only, info), SPI_BROKEN_DATA);
}
