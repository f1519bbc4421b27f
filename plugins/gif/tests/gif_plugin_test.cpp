#include <gif_lib.h>

#include <string>
#include <vector>

#include "contract.h"
#include "harness.h"

using spitest::fixture;
using spitest::Picture;
using spitest::Plugin;

namespace {

// The first frame as giflib's whole-file reader gives it, drawn in RGB on a canvas of the
// screen's size; `covered` marks the pixels the frame sets.
struct Reference {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
  std::vector<bool> covered;
};

Reference slurpFirstFrame(const std::string& path) {
  Reference out;
  int error = 0;
  GifFileType* gif = DGifOpenFileName(path.c_str(), &error);
  if (!gif) return out;
  if (DGifSlurp(gif) == GIF_OK && gif->ImageCount > 0) {
    const SavedImage& frame = gif->SavedImages[0];
    const ColorMapObject* map = frame.ImageDesc.ColorMap ? frame.ImageDesc.ColorMap : gif->SColorMap;
    out.width = gif->SWidth;
    out.height = gif->SHeight;
    out.rgb.assign(static_cast<size_t>(out.width * out.height) * 3, 0);
    out.covered.assign(static_cast<size_t>(out.width * out.height), false);
    const GifImageDesc& d = frame.ImageDesc;
    for (int y = 0; y < d.Height; ++y) {
      for (int x = 0; x < d.Width; ++x) {
        const int cx = d.Left + x, cy = d.Top + y;
        if (cx >= out.width || cy >= out.height) continue;
        const GifColorType colour = map->Colors[frame.RasterBits[y * d.Width + x]];
        const size_t at = static_cast<size_t>(cy * out.width + cx);
        out.rgb[at * 3] = colour.Red;
        out.rgb[at * 3 + 1] = colour.Green;
        out.rgb[at * 3 + 2] = colour.Blue;
        out.covered[at] = true;
      }
    }
  }
  DGifCloseFile(gif, &error);
  return out;
}

std::vector<spitest::Refusal> refusals() {
  return {
      spitest::damagedFixture("gif/corrupt/sixel-snake-truncated.gif", SPI_BROKEN_DATA),
      {"a header claiming a 65535 x 65535 screen",
       [] {
         std::vector<uint8_t> huge = spitest::readBytes(fixture("gif/afl-not_kitty.gif"));
         huge[6] = huge[7] = huge[8] = huge[9] = 0xFF;
         return huge;
       },
       SPI_NO_MEMORY, SPI_NO_MEMORY},
  };
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Gif, PluginContract,
                         testing::Values(spitest::ContractCase{"gif.spi", "gif/sixel-snake.gif", "png/skimage-chelsea.png",
                                                               "*.gif", {0.01, 0.5, 0.95}, false, refusals()}));

TEST(GifPlugin, FirstFrameMatchesGiflibsWholeFileReader) {
  Plugin plugin("gif.spi");
  ASSERT_TRUE(plugin.loaded());
  for (const char* file : {"gif/sixel-snake.gif", "gif/afl-not_kitty.gif", "gif/go-video-005.gray.gif",
                           "gif/gdk-test-animation.gif", "gif/sixel-seq2gif-animated.gif"}) {
    SCOPED_TRACE(file);
    Picture picture;
    ASSERT_EQ(plugin.decode(fixture(file), 0, picture), SPI_OK);
    const Reference expected = slurpFirstFrame(fixture(file));
    ASSERT_EQ(picture.width(), expected.width);
    ASSERT_EQ(picture.height(), expected.height);
    EXPECT_EQ(picture.header.biBitCount, 8);
    const std::vector<uint8_t> rgb = picture.rgb();
    size_t mismatches = 0;
    for (size_t i = 0; i < expected.covered.size(); ++i) {
      if (!expected.covered[i]) continue;
      for (size_t c = 0; c < 3; ++c) mismatches += rgb[i * 3 + c] != expected.rgb[i * 3 + c];
    }
    EXPECT_EQ(mismatches, 0u);
  }
}

TEST(GifPlugin, GifTestSuiteFramesShowTheirOpaquePixels) {
  struct Case {
    const char* gif;
    const char* rgba;  // expected pixels of the first frame; nullptr: no decodable frame
  };
  const Case cases[] = {
      {"all-blues.gif", "all-blues.rgba"},
      {"all-greens.gif", "all-greens.rgba"},
      {"image-inside-bg.gif", "image-inside-bg.rgba"},
      {"transparent.gif", "four-colors-transparent.rgba"},
      {"dispose-restore-background.gif", "animation-erase.0.rgba"},
      {"missing-pixels.gif", "missing-pixels.rgba"},
      {"invalid-code.gif", nullptr},
  };
  Plugin plugin("gif.spi");
  ASSERT_TRUE(plugin.loaded());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gif);
    Picture picture;
    const int32_t result = plugin.decode(fixture(std::string("gif/gif-test-suite/") + c.gif), 0, picture);
    if (!c.rgba) {
      EXPECT_EQ(result, SPI_BROKEN_DATA);
      continue;
    }
    ASSERT_EQ(result, SPI_OK);
    const std::vector<uint8_t> expected = spitest::readBytes(fixture(std::string("gif/gif-test-suite/") + c.rgba));
    const std::vector<uint8_t> got = picture.rgba();
    ASSERT_EQ(got.size(), expected.size());
    // An 8-bit picture has no alpha: transparent pixels show whatever colour they index.
    for (size_t i = 0; i < expected.size(); i += 4) {
      if (expected[i + 3] != 255) continue;
      EXPECT_EQ(std::vector<uint8_t>(got.begin() + i, got.begin() + i + 3),
                std::vector<uint8_t>(expected.begin() + i, expected.begin() + i + 3))
          << "pixel " << i / 4;
    }
  }
}

TEST(GifPlugin, TextBlocksAreSkippedForTheFrameAfterThem) {
  Plugin plugin("gif.spi");
  ASSERT_TRUE(plugin.loaded());
  Picture picture;
  ASSERT_EQ(plugin.decode(fixture("gif/gif-test-suite/plain-text.gif"), 0, picture), SPI_OK);
  EXPECT_EQ(picture.width(), 40);
  EXPECT_EQ(picture.height(), 8);
}

TEST(GifPlugin, UncoveredScreenGetsTheTransparentOrBackgroundIndex) {
  Plugin plugin("gif.spi");
  ASSERT_TRUE(plugin.loaded());
  // A 2x2 screen, background index 1 (white), a 1x1 red frame in the corner.
  Picture picture;
  ASSERT_EQ(plugin.decode(fixture("gif/gif-test-suite/image-inside-bg.gif"), 0, picture), SPI_OK);
  const size_t top = picture.stride() * 1;  // bottom-up: the top row is stored last
  EXPECT_EQ(picture.bits[top + 1], 1);
  EXPECT_EQ(picture.bits[0], 1);
  EXPECT_EQ(picture.colours.size(), 8u);
}

TEST(GifPlugin, IndexesBeyondTheColourTableShowBlack) {
  Plugin plugin("gif.spi");
  ASSERT_TRUE(plugin.loaded());
  // Two colours, but the one pixel's code names an index past them.
  Picture picture;
  ASSERT_EQ(plugin.decode(fixture("gif/gif-test-suite/invalid-colors.gif"), 0, picture), SPI_OK);
  ASSERT_EQ(picture.colours.size(), 256u);
  EXPECT_GE(picture.bits[0], 2);
  EXPECT_EQ(picture.rgb(), (std::vector<uint8_t>{0, 0, 0}));
}

