#include <jxl/decode.h>
#include <jxl/encode.h>

#include <string>
#include <vector>

#include "contract.h"
#include "harness.h"

using spitest::Picture;
using spitest::Plugin;

namespace {

std::string data(const std::string& name) { return std::string(JXL_DATA) + "/" + name; }

// libjxl's own decode of the first frame, 8-bit RGBA top-down, as stored (orientation kept).
std::vector<uint8_t> referenceRgba(const std::vector<uint8_t>& bytes, int& width, int& height) {
  JxlDecoder* decoder = JxlDecoderCreate(nullptr);
  JxlDecoderSubscribeEvents(decoder, JXL_DEC_BASIC_INFO | JXL_DEC_FULL_IMAGE);
  JxlDecoderSetKeepOrientation(decoder, JXL_TRUE);
  JxlDecoderSetInput(decoder, bytes.data(), bytes.size());
  JxlDecoderCloseInput(decoder);
  const JxlPixelFormat format{4, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
  std::vector<uint8_t> out;
  for (bool done = false; !done;) {
    switch (JxlDecoderProcessInput(decoder)) {
      case JXL_DEC_BASIC_INFO: {
        JxlBasicInfo info;
        JxlDecoderGetBasicInfo(decoder, &info);
        width = static_cast<int>(info.xsize);
        height = static_cast<int>(info.ysize);
        break;
      }
      case JXL_DEC_NEED_IMAGE_OUT_BUFFER: {
        size_t size = 0;
        JxlDecoderImageOutBufferSize(decoder, &format, &size);
        out.resize(size);
        JxlDecoderSetImageOutBuffer(decoder, &format, out.data(), size);
        break;
      }
      case JXL_DEC_FULL_IMAGE:
        done = true;
        break;
      default:
        out.clear();
        done = true;
    }
  }
  JxlDecoderDestroy(decoder);
  return out;
}

std::vector<uint8_t> encodeLossless(uint32_t width, uint32_t height, const std::vector<uint8_t>& rgb, int orientation);

// A lossless 6 x 4 JPEG XL picture whose pixel (x, y) has red 40 x and green 60 y, stored
// with the given orientation.
std::vector<uint8_t> orientedJxl(int orientation) {
  std::vector<uint8_t> rgb;
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 6; ++x) rgb.insert(rgb.end(), {uint8_t(40 * x), uint8_t(60 * y), 100});
  }
  return encodeLossless(6, 4, rgb, orientation);
}

// A lossless picture of `width` x `height` R, G, B samples; empty when libjxl refuses it.
std::vector<uint8_t> encodeLossless(uint32_t width, uint32_t height, const std::vector<uint8_t>& rgb, int orientation) {
  JxlEncoder* encoder = JxlEncoderCreate(nullptr);
  JxlBasicInfo info;
  JxlEncoderInitBasicInfo(&info);
  info.xsize = width;
  info.ysize = height;
  info.bits_per_sample = 8;
  info.uses_original_profile = JXL_TRUE;
  info.orientation = static_cast<JxlOrientation>(orientation);
  JxlEncoderSetBasicInfo(encoder, &info);
  JxlColorEncoding colour;
  JxlColorEncodingSetToSRGB(&colour, JXL_FALSE);
  JxlEncoderSetColorEncoding(encoder, &colour);
  JxlEncoderFrameSettings* settings = JxlEncoderFrameSettingsCreate(encoder, nullptr);
  JxlEncoderSetFrameLossless(settings, JXL_TRUE);
  const JxlPixelFormat format{3, JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
  JxlEncoderAddImageFrame(settings, &format, rgb.data(), rgb.size());
  JxlEncoderCloseInput(encoder);
  std::vector<uint8_t> out(65536);
  uint8_t* next = out.data();
  size_t room = out.size();
  const JxlEncoderStatus status = JxlEncoderProcessOutput(encoder, &next, &room);
  out.resize(status == JXL_ENC_SUCCESS ? out.size() - room : 0);
  JxlEncoderDestroy(encoder);
  return out;
}

// Real pictures a side of which is beyond the limits.
std::vector<spitest::Refusal> refusals() {
  const auto line = [](uint32_t width, uint32_t height) {
    return [width, height] {
      return encodeLossless(width, height, std::vector<uint8_t>(size_t{width} * height * 3, 90), 1);
    };
  };
  return {{"70000 x 1", line(70000, 1), SPI_NO_MEMORY, SPI_NO_MEMORY},
          {"1 x 70000", line(1, 70000), SPI_NO_MEMORY, SPI_NO_MEMORY}};
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Jxl, PluginContract,
                         testing::Values(spitest::ContractCase{"jxl.spi", data("chelsea-64x48-lossless.jxl"),
                                                               "png/skimage-chelsea.png", "*.jxl", {0.05, 0.5, 0.95},
                                                               false, refusals()}));

TEST(JxlPlugin, PixelsMatchLibjxlLosslessLossyWithAlphaAndAnimated) {
  struct Case {
    const char* file;
    int bits;
  };
  const Case cases[] = {
      {"chelsea-64x48-lossless.jxl", 24},
      {"chelsea-64x48-lossy.jxl", 24},
      {"tux-40x41-alpha.jxl", 32},
      {"chelsea-animated.jxl", 32},  // made from a GIF, so with alpha; the first frame is mirrored
  };
  Plugin plugin("jxl.spi");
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
  ASSERT_EQ(plugin.decode(data("chelsea-animated.jxl"), 0, first), SPI_OK);
  ASSERT_EQ(plugin.decode(data("chelsea-64x48-lossless.jxl"), 0, still), SPI_OK);
  const std::vector<uint8_t> a = first.rgb(), b = still.rgb();
  EXPECT_NE(a[0], b[0]) << "the first frame, the mirrored picture, not the last";
}

TEST(JxlPlugin, TurnsPicturesUprightByTheirOrientation) {
  Plugin plugin("jxl.spi");
  ASSERT_TRUE(plugin.loaded());
  for (int orientation = 1; orientation <= 8; ++orientation) {
    SCOPED_TRACE(orientation);
    const std::vector<uint8_t> bytes = orientedJxl(orientation);
    ASSERT_FALSE(bytes.empty());
    int width = 0, height = 0;
    const std::vector<uint8_t> stored = referenceRgba(bytes, width, height);
    ASSERT_EQ(width, 6);
    const std::vector<uint8_t> expected = spitest::seenUpright(stored, width, height, orientation);
    SpiPictureInfo info{};
    ASSERT_EQ(plugin.pictureInfo(bytes, info), SPI_OK);
    EXPECT_EQ(info.width, width);
    EXPECT_EQ(info.height, height);
    Picture picture;
    ASSERT_EQ(plugin.decode(bytes, picture), SPI_OK);
    EXPECT_TRUE(picture.rgba() == expected);
  }
}
