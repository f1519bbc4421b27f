#include <avif/avif.h>

#include <cstring>
#include <string>
#include <vector>

#include "contract.h"
#include "harness.h"

using spitest::Picture;
using spitest::Plugin;

namespace {

std::string data(const std::string& name) { return std::string(AVIF_DATA) + "/" + name; }

// libavif's own decode of the first frame, 8-bit RGBA top-down, untransformed.
std::vector<uint8_t> referenceRgba(const std::vector<uint8_t>& bytes, int& width, int& height) {
  avifDecoder* decoder = avifDecoderCreate();
  std::vector<uint8_t> out;
  if (avifDecoderSetIOMemory(decoder, bytes.data(), bytes.size()) == AVIF_RESULT_OK &&
      avifDecoderParse(decoder) == AVIF_RESULT_OK && avifDecoderNextImage(decoder) == AVIF_RESULT_OK) {
    avifRGBImage rgb;
    avifRGBImageSetDefaults(&rgb, decoder->image);
    rgb.depth = 8;
    const bool alpha = decoder->alphaPresent;
    rgb.format = alpha ? AVIF_RGB_FORMAT_RGBA : AVIF_RGB_FORMAT_RGB;
    avifRGBImageAllocatePixels(&rgb);
    if (avifImageYUVToRGB(decoder->image, &rgb) == AVIF_RESULT_OK) {
      width = static_cast<int>(rgb.width);
      height = static_cast<int>(rgb.height);
      for (uint32_t y = 0; y < rgb.height; ++y) {
        const uint8_t* row = rgb.pixels + y * rgb.rowBytes;
        for (uint32_t x = 0; x < rgb.width; ++x, row += alpha ? 4 : 3) {
          out.insert(out.end(), {row[0], row[1], row[2], alpha ? row[3] : uint8_t{255}});
        }
      }
    }
    avifRGBImageFreePixels(&rgb);
  }
  avifDecoderDestroy(decoder);
  return out;
}

// Sets the sides in the first "ispe" property.
std::vector<uint8_t> withSides(std::vector<uint8_t> bytes, uint32_t width, uint32_t height) {
  for (size_t i = 0; i + 16 < bytes.size(); ++i) {
    if (std::memcmp(bytes.data() + i, "ispe", 4) != 0) continue;
    for (int k = 0; k < 4; ++k) {
      bytes[i + 8 + k] = static_cast<uint8_t>(width >> (24 - 8 * k));
      bytes[i + 12 + k] = static_cast<uint8_t>(height >> (24 - 8 * k));
    }
    break;
  }
  return bytes;
}

std::vector<spitest::Refusal> refusals() {
  std::vector<spitest::Refusal> rows;
  for (const auto& [width, height] : {std::pair{65536u, 1u}, std::pair{20000u, 20000u}}) {
    rows.push_back({std::to_string(width) + "x" + std::to_string(height),
                    [width, height] { return withSides(spitest::readBytes(data("chelsea-64x48.avif")), width, height); },
                    spitest::kAnyFailure});
  }
  return rows;
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Avif, PluginContract,
                         testing::Values(spitest::ContractCase{"avif.spi", data("chelsea-64x48.avif"),
                                                               "png/skimage-chelsea.png", "*.avif", {0.02, 0.5, 0.95},
                                                               false, refusals()}));

TEST(AvifPlugin, PixelsMatchLibavifAtEveryDepthWithAlphaAndInSequences) {
  struct Case {
    const char* file;
    int bits;
  };
  const Case cases[] = {
      {"chelsea-64x48.avif", 24},
      {"chelsea-64x48-10bit.avif", 24},
      {"chelsea-64x48-12bit.avif", 24},
      {"tux-40x41-alpha.avif", 32},
      {"chelsea-sequence.avif", 32},  // avifenc gave it an alpha plane; the first frame is mirrored
  };
  Plugin plugin("avif.spi");
  ASSERT_TRUE(plugin.loaded());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Picture picture;
    ASSERT_EQ(plugin.decode(data(c.file), 0, picture), SPI_OK);
    int width = 0, height = 0;
    const std::vector<uint8_t> expected = referenceRgba(spitest::readBytes(data(c.file)), width, height);
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(picture.width(), width);
    EXPECT_EQ(picture.height(), height);
    EXPECT_EQ(picture.header.biBitCount, c.bits);
    EXPECT_TRUE(picture.rgba() == expected);
  }
  Picture first, still;
  ASSERT_EQ(plugin.decode(data("chelsea-sequence.avif"), 0, first), SPI_OK);
  ASSERT_EQ(plugin.decode(data("chelsea-64x48.avif"), 0, still), SPI_OK);
  EXPECT_FALSE(first.rgba() == still.rgba()) << "the first frame, not the last";
}

TEST(AvifPlugin, CutsToTheCleanApertureThenTurnsAndMirrorsByTheFormatsOwnTransform) {
  struct Case {
    const char* file;
    int orientation;  // as EXIF would say it
    int x = 0, y = 0, width = 0, height = 0;  // the clean aperture, cut before turning; width 0 for none
  };
  const Case cases[] = {
      {"chelsea-irot1.avif", 8},         // a quarter turn anticlockwise
      {"chelsea-imir0.avif", 4},         // top to bottom
      {"chelsea-irot3-imir1.avif", 5},   // three quarter turns, then left to right
      {"chelsea-clap.avif", 1, 8, 6, 40, 30},
      {"chelsea-clap-irot1.avif", 8, 8, 6, 40, 30},
  };
  Plugin plugin("avif.spi");
  ASSERT_TRUE(plugin.loaded());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    int width = 0, height = 0;
    std::vector<uint8_t> stored = referenceRgba(spitest::readBytes(data(c.file)), width, height);
    if (c.width > 0) {
      std::vector<uint8_t> cut;
      for (int y = c.y; y < c.y + c.height; ++y) {
        const auto row = stored.begin() + (static_cast<long>(y) * width + c.x) * 4;
        cut.insert(cut.end(), row, row + c.width * 4);
      }
      stored = cut;
      width = c.width;
      height = c.height;
    }
    const std::vector<uint8_t> expected = spitest::seenUpright(stored, width, height, c.orientation);
    SpiPictureInfo info{};
    ASSERT_EQ(plugin.pictureInfo(data(c.file), 0, info), SPI_OK);
    EXPECT_EQ(info.width, width);
    EXPECT_EQ(info.height, height);
    Picture picture;
    ASSERT_EQ(plugin.decode(data(c.file), 0, picture), SPI_OK);
    EXPECT_EQ(picture.width(), width);
    EXPECT_TRUE(picture.rgba() == expected);
  }
}

