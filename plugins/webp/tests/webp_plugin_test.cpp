#include <png.h>
#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "contract.h"
#include "harness.h"

using spitest::fixture;
using spitest::Picture;
using spitest::Plugin;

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

std::vector<spitest::Refusal> refusals() {
  const auto damaged = [] {
    std::vector<uint8_t> bytes = spitest::readBytes(fixture("webp/ximage-tux.lossless.webp"));
    for (size_t i = 40; i < bytes.size(); i += 7) bytes[i] ^= 0x5A;
    return bytes;
  };
  return {
      {"every seventh byte changed", damaged, SPI_BROKEN_DATA},
      {"only the RIFF header",
       [damaged] {
         const std::vector<uint8_t> bytes = damaged();
         return std::vector<uint8_t>(bytes.begin(), bytes.begin() + 12);
       },
       spitest::kAnyFailure, SPI_BROKEN_DATA},
  };
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Webp, PluginContract,
                         testing::Values(spitest::ContractCase{"webp.spi", "webp/ximage-tux.lossless.webp",
                                                               "png/ximage-tux.png", "*.webp", {0.01, 0.5, 0.95}, false,
                                                               refusals()}));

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

namespace {

// A lossless 6 x 4 WebP whose pixel (x, y) has red 40 x and green 60 y, opaque.
std::vector<uint8_t> gradientWebp() {
  std::vector<uint8_t> rgb;
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 6; ++x) rgb.insert(rgb.end(), {uint8_t(40 * x), uint8_t(60 * y), 100});
  }
  uint8_t* out = nullptr;
  const size_t size = WebPEncodeLosslessRGB(rgb.data(), 6, 4, 18, &out);
  std::vector<uint8_t> bytes(out, out + size);
  WebPFree(out);
  return bytes;
}

// The file `mux` makes; the mux is deleted.
std::vector<uint8_t> assemble(WebPMux* mux) {
  WebPData assembled{};
  WebPMuxAssemble(mux, &assembled);
  std::vector<uint8_t> out(assembled.bytes, assembled.bytes + assembled.size);
  WebPDataClear(&assembled);
  WebPMuxDelete(mux);
  return out;
}

// The picture with an EXIF chunk holding only the orientation (little-endian TIFF).
std::vector<uint8_t> withExifOrientation(const std::vector<uint8_t>& webp, int orientation) {
  const uint8_t exif[] = {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0,
                          uint8_t(orientation), 0, 0, 0, 0, 0, 0, 0};
  const WebPData image{webp.data(), webp.size()};
  const WebPData chunk{exif, sizeof exif};
  WebPMux* mux = WebPMuxCreate(&image, 1);
  WebPMuxSetChunk(mux, "EXIF", &chunk, 1);
  return assemble(mux);
}

// A lossless animation of two 8 x 6 frames: the first transparent (or, when `opaque`, green)
// but for an opaque red square at (2, 1), the second all blue.
std::vector<uint8_t> animatedWebp(bool opaque) {
  WebPAnimEncoderOptions options;
  WebPAnimEncoderOptionsInit(&options);
  WebPAnimEncoder* encoder = WebPAnimEncoderNew(8, 6, &options);
  WebPConfig config;
  WebPConfigInit(&config);
  config.lossless = 1;
  for (int frame = 0; frame < 2; ++frame) {
    std::vector<uint8_t> rgba(8 * 6 * 4, 0);
    for (int y = 0; y < 6; ++y) {
      for (int x = 0; x < 8; ++x) {
        uint8_t* p = rgba.data() + (y * 8 + x) * 4;
        if (frame == 1) {
          p[2] = p[3] = 255;
        } else if (x >= 2 && x < 5 && y >= 1 && y < 4) {
          p[0] = p[3] = 255;
        } else if (opaque) {
          p[1] = p[3] = 255;
        }
      }
    }
    WebPPicture picture;
    WebPPictureInit(&picture);
    picture.use_argb = 1;
    picture.width = 8;
    picture.height = 6;
    WebPPictureImportRGBA(&picture, rgba.data(), 8 * 4);
    WebPAnimEncoderAdd(encoder, &picture, frame * 100, &config);
    WebPPictureFree(&picture);
  }
  WebPAnimEncoderAdd(encoder, nullptr, 200, nullptr);
  WebPData data{};
  WebPAnimEncoderAssemble(encoder, &data);
  std::vector<uint8_t> out(data.bytes, data.bytes + data.size);
  WebPDataClear(&data);
  WebPAnimEncoderDelete(encoder);
  return out;
}

// An animation on an 8 x 6 canvas whose first frame covers only 4 x 2 pixels at (2, 2): half
// of them opaque red, half wholly transparent green; a second frame covers the canvas in blue.
std::vector<uint8_t> offsetFrameWebp() {
  // Kept exactly: the colour under a transparent pixel is not smoothed away.
  const auto lossless = [](int width, int height, const std::vector<uint8_t>& rgba) {
    WebPConfig config;
    WebPConfigInit(&config);
    config.lossless = 1;
    config.exact = 1;
    WebPPicture picture;
    WebPPictureInit(&picture);
    picture.use_argb = 1;
    picture.width = width;
    picture.height = height;
    WebPPictureImportRGBA(&picture, rgba.data(), width * 4);
    WebPMemoryWriter writer;
    WebPMemoryWriterInit(&writer);
    picture.writer = WebPMemoryWrite;
    picture.custom_ptr = &writer;
    WebPEncode(&config, &picture);
    std::vector<uint8_t> bytes(writer.mem, writer.mem + writer.size);
    WebPMemoryWriterClear(&writer);
    WebPPictureFree(&picture);
    return bytes;
  };
  std::vector<uint8_t> first;
  for (int i = 0; i < 8; ++i) first.insert(first.end(), i % 2 ? std::initializer_list<uint8_t>{0, 255, 0, 0} : std::initializer_list<uint8_t>{255, 0, 0, 255});
  std::vector<uint8_t> second;
  for (int i = 0; i < 48; ++i) second.insert(second.end(), {0, 0, 255, 255});
  const std::vector<uint8_t> frames[] = {lossless(4, 2, first), lossless(8, 6, second)};
  WebPMux* mux = WebPMuxNew();
  for (int i = 0; i < 2; ++i) {
    WebPMuxFrameInfo frame{};
    frame.bitstream = {frames[i].data(), frames[i].size()};
    frame.x_offset = frame.y_offset = i == 0 ? 2 : 0;
    frame.duration = 100;
    frame.id = WEBP_CHUNK_ANMF;
    frame.dispose_method = WEBP_MUX_DISPOSE_NONE;
    frame.blend_method = WEBP_MUX_BLEND;
    WebPMuxPushFrame(mux, &frame, 1);
  }
  WebPMuxAnimParams params{0xFF808080, 0};
  WebPMuxSetAnimationParams(mux, &params);
  WebPMuxSetCanvasSize(mux, 8, 6);
  return assemble(mux);
}

// libwebp's own first frame of an animation, top-down RGBA.
std::vector<uint8_t> firstFrameRgba(const std::vector<uint8_t>& bytes) {
  WebPAnimDecoderOptions options;
  WebPAnimDecoderOptionsInit(&options);
  options.color_mode = MODE_RGBA;
  const WebPData data{bytes.data(), bytes.size()};
  WebPAnimDecoder* decoder = WebPAnimDecoderNew(&data, &options);
  std::vector<uint8_t> out;
  WebPAnimInfo info;
  uint8_t* canvas = nullptr;
  int timestamp = 0;
  if (decoder && WebPAnimDecoderGetInfo(decoder, &info) && WebPAnimDecoderGetNext(decoder, &canvas, &timestamp)) {
    out.assign(canvas, canvas + size_t{info.canvas_width} * info.canvas_height * 4);
  }
  if (decoder) WebPAnimDecoderDelete(decoder);
  return out;
}

}  // namespace

TEST(WebpPlugin, TurnsPicturesUprightByTheirExifChunk) {
  Plugin plugin("webp.spi");
  ASSERT_TRUE(plugin.loaded());
  const std::vector<uint8_t> stored = gradientWebp();
  for (int orientation = 1; orientation <= 8; ++orientation) {
    SCOPED_TRACE(orientation);
    const std::vector<uint8_t> bytes = withExifOrientation(stored, orientation);
    const bool swapped = orientation >= 5;
    SpiPictureInfo info{};
    ASSERT_EQ(plugin.pictureInfo(bytes, info), SPI_OK);
    EXPECT_EQ(info.width, swapped ? 4 : 6);
    EXPECT_EQ(info.height, swapped ? 6 : 4);
    Picture picture;
    ASSERT_EQ(plugin.decode(bytes, picture), SPI_OK);
    ASSERT_EQ(picture.width(), info.width);
    const std::vector<uint8_t> rgb = picture.rgb();
    // Where the stored top-left and top-right pixels are seen, by corner of the upright picture.
    const int w = picture.width(), h = picture.height();
    auto at = [&](int u, int v) { return std::make_pair(rgb[(v * w + u) * 3] / 40, rgb[(v * w + u) * 3 + 1] / 60); };
    const std::pair<int, int> corners[][2] = {
        {{0, 0}, {5, 0}}, {{5, 0}, {0, 0}}, {{5, 3}, {0, 3}}, {{0, 3}, {5, 3}},
        {{0, 0}, {5, 0}}, {{0, 3}, {5, 3}}, {{5, 3}, {0, 3}}, {{5, 0}, {0, 0}},
    };
    EXPECT_EQ(at(0, 0), corners[orientation - 1][0]);
    EXPECT_EQ(swapped ? at(0, h - 1) : at(w - 1, 0), corners[orientation - 1][1]);
  }
}

TEST(WebpPlugin, AnAnimationGivesItsFirstFrameOnTheCanvas) {
  Plugin plugin("webp.spi");
  ASSERT_TRUE(plugin.loaded());
  for (bool opaque : {false, true}) {
    SCOPED_TRACE(opaque ? "opaque" : "with alpha");
    const std::vector<uint8_t> bytes = animatedWebp(opaque);
    SpiPictureInfo info{};
    ASSERT_EQ(plugin.pictureInfo(bytes, info), SPI_OK);
    EXPECT_EQ(info.width, 8);
    EXPECT_EQ(info.height, 6);
    Picture picture;
    ASSERT_EQ(plugin.decode(bytes, picture), SPI_OK);
    EXPECT_EQ(picture.header.biBitCount, opaque ? 24 : 32);

    const std::vector<uint8_t> expected = firstFrameRgba(bytes);
    ASSERT_EQ(expected.size(), 8u * 6 * 4);
    EXPECT_TRUE(picture.rgba() == expected);
    EXPECT_EQ(expected[(2 * 8 + 3) * 4], 255) << "the red square of the first frame";
    EXPECT_EQ(expected[3], opaque ? 255 : 0) << "outside it";

    const std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<long>(bytes.size() - 10));
    EXPECT_NE(plugin.decode(cut, picture), SPI_OK);
  }
}

TEST(WebpPlugin, AFirstFrameSmallerThanTheCanvasIsPlacedOnItUprightOrTurned) {
  Plugin plugin("webp.spi");
  ASSERT_TRUE(plugin.loaded());
  const std::vector<uint8_t> animation = offsetFrameWebp();
  const std::vector<uint8_t> stored = firstFrameRgba(animation);
  ASSERT_EQ(stored.size(), 8u * 6 * 4);
  ASSERT_EQ(stored[(2 * 8 + 2) * 4], 255) << "red where the first frame begins";
  ASSERT_EQ(stored[(2 * 8 + 3) * 4 + 3], 0) << "the frame's transparent green";
  ASSERT_EQ(stored[(1 * 8 + 2) * 4 + 3], 0) << "the canvas outside the frame";
  for (int orientation : {1, 6}) {
    SCOPED_TRACE(orientation);
    Picture picture;
    ASSERT_EQ(plugin.decode(withExifOrientation(animation, orientation), picture), SPI_OK);
    int width = 8, height = 6;
    const std::vector<uint8_t> expected = spitest::seenUpright(stored, width, height, orientation);
    EXPECT_EQ(picture.width(), width);
    EXPECT_EQ(picture.header.biBitCount, 32);
    EXPECT_TRUE(picture.rgba() == expected);
  }
}
