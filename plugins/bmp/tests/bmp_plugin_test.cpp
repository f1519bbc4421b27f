#include <QImage>
#include <QImageReader>
#include <malloc.h>

#include <algorithm>
#include <string>
#include <vector>

#include "contract.h"
#include "harness.h"

using spitest::fixture;
using spitest::Picture;
using spitest::Plugin;

namespace {

// Qt's own decode of a BMP, top-down RGBA.
std::vector<uint8_t> qtRgba(const QImage& decoded, int& width, int& height) {
  const QImage image = decoded.convertToFormat(QImage::Format_RGBA8888);
  width = image.width();
  height = image.height();
  std::vector<uint8_t> out;
  for (int y = 0; y < image.height(); ++y) {
    const uchar* line = image.constScanLine(y);
    out.insert(out.end(), line, line + static_cast<size_t>(image.width()) * 4);
  }
  return out;
}

QImage qtDecode(const std::string& path) {
  QImage image;
  QImageReader reader(QString::fromStdString(path), "bmp");
  reader.read(&image);
  return image;
}

QImage qtDecode(const std::vector<uint8_t>& bytes) {
  QImage image;
  image.loadFromData(bytes.data(), static_cast<int>(bytes.size()), "bmp");
  return image;
}

void put32(std::vector<uint8_t>& out, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[at + static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (8 * i));
}

// A BMP with a 40-byte info header, `table` colour-table entries and the given pixel data.
std::vector<uint8_t> makeBmp(int32_t width, int32_t height, uint16_t bits, uint32_t compression, uint32_t table,
                             const std::vector<uint8_t>& pixels) {
  const uint32_t offset = 54 + table * 4;
  std::vector<uint8_t> out(offset, 0);
  out[0] = 'B';
  out[1] = 'M';
  put32(out, 2, offset + static_cast<uint32_t>(pixels.size()));
  put32(out, 10, offset);
  put32(out, 14, 40);
  put32(out, 18, static_cast<uint32_t>(width));
  put32(out, 22, static_cast<uint32_t>(height));
  out[26] = 1;
  out[28] = static_cast<uint8_t>(bits);
  put32(out, 30, compression);
  put32(out, 34, static_cast<uint32_t>(pixels.size()));
  put32(out, 46, table);
  for (uint32_t i = 0; i < table; ++i) {
    const auto level = static_cast<uint8_t>(i * 255 / (table - 1));
    out[54 + i * 4] = out[55 + i * 4] = out[56 + i * 4] = level;
  }
  out.insert(out.end(), pixels.begin(), pixels.end());
  return out;
}

void expectQtPixels(const Picture& picture, const QImage& reference) {
  int width = 0, height = 0;
  const std::vector<uint8_t> expected = qtRgba(reference, width, height);
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(picture.width(), width);
  EXPECT_EQ(picture.height(), height);
  EXPECT_TRUE(picture.rgba() == expected);
}

// The pixel indexes of an 8-bit picture, top-down.
std::vector<uint8_t> indexesTopDown(const Picture& picture) {
  std::vector<uint8_t> out;
  for (int32_t y = picture.height() - 1; y >= 0; --y) {
    const uint8_t* row = picture.bits.data() + picture.stride() * static_cast<size_t>(y);
    out.insert(out.end(), row, row + picture.width());
  }
  return out;
}

// While it lives, every block malloc hands out starts filled with a non-zero byte.
struct HeapPerturbed {
  HeapPerturbed() { mallopt(M_PERTURB, 165); }
  ~HeapPerturbed() { mallopt(M_PERTURB, 0); }
  HeapPerturbed(const HeapPerturbed&) = delete;
  HeapPerturbed& operator=(const HeapPerturbed&) = delete;
};

// Damaged files, and headers whose sides are beyond the limits or not positive.
std::vector<spitest::Refusal> refusals() {
  std::vector<spitest::Refusal> rows = {
      spitest::damagedFixture("bmp/corrupt/afl-not_kitty-truncated-header.bmp", SPI_BROKEN_DATA),
      spitest::damagedFixture("bmp/corrupt/egret-rle8-truncated.bmp", SPI_BROKEN_DATA),
      spitest::damagedFixture("bmp/corrupt/gdk-bmp-line-overflow.bmp", SPI_NO_MEMORY),
      spitest::damagedFixture("bmp/corrupt/gdk-decodecolormap.bmp", SPI_BROKEN_DATA),
      spitest::damagedFixture("bmp/corrupt/gdk-valid.1-bad-bitcount.bmp", SPI_BROKEN_DATA),
      spitest::damagedFixture("bmp/corrupt/gdk-valid.1-bad-magic.bmp", SPI_UNKNOWN_FORMAT),
      spitest::damagedFixture("bmp/corrupt/gdk-valid.1-bad-offset.bmp", SPI_BROKEN_DATA),
      spitest::damagedFixture("bmp/corrupt/sdl2image-sample-truncated-half.bmp", SPI_BROKEN_DATA),
      // Within the limits, but with no room for its rows: the header alone is enough to describe.
      {"16000x16000 without rows", [] { return makeBmp(16000, 16000, 24, 0, 0, {0, 0, 0, 0}); }, SPI_BROKEN_DATA,
       SPI_OK, 16000},
  };
  struct Sides {
    int32_t width, height;
    int32_t expected;
  };
  for (const Sides& c : {Sides{70000, 1, SPI_NO_MEMORY}, Sides{1, -70000, SPI_NO_MEMORY},
                         Sides{20000, 20000, SPI_NO_MEMORY}, Sides{0, 5, SPI_BROKEN_DATA}, Sides{-5, 5, SPI_BROKEN_DATA},
                         Sides{5, 0, SPI_BROKEN_DATA}, Sides{1, INT32_MIN, SPI_NO_MEMORY},
                         Sides{INT32_MIN, 1, SPI_BROKEN_DATA}}) {
    rows.push_back({std::to_string(c.width) + "x" + std::to_string(c.height),
                    [c] { return makeBmp(c.width, c.height, 24, 0, 0, {0, 0, 0, 0}); }, c.expected, c.expected});
  }
  return rows;
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Bmp, PluginContract,
                         testing::Values(spitest::ContractCase{"bmp.spi", "bmp/generated/egret-gimp-rle8.bmp",
                                                               "png/skimage-chelsea.png", "*.bmp", {0.02, 0.5, 0.97},
                                                               false, refusals()}));

TEST(BmpPlugin, EveryReadableFixtureHasQtsPixelsInTheRightKindOfDib) {
  struct Case {
    const char* file;
    int bits;  // of the DIB
    uint32_t colours;
  };
  const Case cases[] = {
      {"bmp/afl-not_kitty.bmp", 8, 16},
      {"bmp/gdk-valid.1.bmp", 24, 0},
      {"bmp/sdl2-controllermap.bmp", 8, 256},
      {"bmp/sdl2-testgles2_sdf_img_sdf.bmp", 32, 0},
      {"bmp/sdl2image-palette.bmp", 8, 24},
      {"bmp/sdl2image-sample.bmp", 24, 0},
      {"bmp/sdl2image-svg-class.bmp", 32, 0},
      {"bmp/sdl2image-svg.bmp", 32, 0},
      {"bmp/sdl2image-svg64.bmp", 32, 0},
      {"bmp/sixel-snake.bmp", 24, 0},
      {"bmp/generated/egret-gimp-rle4.bmp", 8, 16},
      {"bmp/generated/egret-gimp-rle8.bmp", 8, 256},
      {"bmp/generated/egret-os2v1-1bit.bmp", 8, 2},
      {"bmp/generated/egret-os2v1-4bit.bmp", 8, 16},
      {"bmp/generated/egret-os2v1-8bit.bmp", 8, 256},
      {"bmp/generated/egret-os2v1-24bit.bmp", 24, 0},
      {"bmp/generated/egret-win-24bit-topdown.bmp", 24, 0},
      {"bmp/generated/egret-win-rle8.bmp", 8, 256},
      {"bmp/generated/egret-win-v3-1bit.bmp", 8, 2},
      {"bmp/generated/egret-win-v3-4bit.bmp", 8, 16},
      {"bmp/generated/egret-win-v3-8bit.bmp", 8, 256},
      {"bmp/generated/egret-win-v5-rgb555.bmp", 24, 0},
      {"bmp/generated/egret-win-v5-rgb565.bmp", 24, 0},
      {"bmp/generated/tux-win-v5-32bit-alpha.bmp", 32, 0},
  };
  Plugin plugin("bmp.spi");
  ASSERT_TRUE(plugin.loaded());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Picture picture;
    ASSERT_EQ(plugin.decode(fixture(c.file), 0, picture), SPI_OK);
    EXPECT_EQ(picture.header.biBitCount, c.bits);
    EXPECT_EQ(picture.header.biClrUsed, c.colours);
    const QImage reference = qtDecode(fixture(c.file));
    expectQtPixels(picture, reference);
    for (int i = 0; i < reference.colorCount(); ++i) {
      const RGBQUAD entry = picture.colours[static_cast<size_t>(i)];
      EXPECT_EQ(qRgb(entry.rgbRed, entry.rgbGreen, entry.rgbBlue), reference.color(i)) << "entry " << i;
    }
    SpiPictureInfo info{};
    ASSERT_EQ(plugin.pictureInfo(fixture(c.file), 0, info), SPI_OK);
    EXPECT_EQ(info.color_depth, c.bits);
  }
}

TEST(BmpPlugin, AHeaderThatStopsAfterItsMasksIsRead) {
  // GIMP's 56-byte header with 5-6-5 masks, which Qt does not read by itself. Its rows under
  // the 124-byte header of another 5-6-5 picture of the same size are what Qt gives for it.
  const std::string gimp = fixture("bmp/generated/egret-gimp-16bit-r5g6b5.bmp");
  const std::vector<uint8_t> packed = spitest::readBytes(gimp);
  std::vector<uint8_t> relabelled = spitest::readBytes(fixture("bmp/generated/egret-win-v5-rgb565.bmp"));
  const size_t rows = 304 * 113;  // 151 pixels of 2 bytes, padded to 4
  ASSERT_EQ(packed.size(), 70 + rows);
  ASSERT_EQ(relabelled.size(), 138 + rows);
  std::copy(packed.begin() + 70, packed.end(), relabelled.begin() + 138);

  Plugin plugin("bmp.spi");
  ASSERT_TRUE(plugin.loaded());
  Picture picture;
  ASSERT_EQ(plugin.decode(gimp, 0, picture), SPI_OK);
  EXPECT_EQ(picture.header.biBitCount, 24);
  expectQtPixels(picture, qtDecode(relabelled));
  EXPECT_EQ(picture.header.biXPelsPerMeter, 11811);
  SpiPictureInfo info{};
  ASSERT_EQ(plugin.pictureInfo(gimp, 0, info), SPI_OK);
  EXPECT_EQ(info.x_density, 300) << "11811 pixels a metre";
}

TEST(BmpPlugin, ARunLengthStreamMustEndOrFillItsRows) {
  struct Case {
    const char* what;
    uint16_t bits;
    std::vector<uint8_t> stream;  // runs of a 4 x 3 picture, bottom row first
    int32_t expected;
    std::vector<uint8_t> indexes;  // top-down; what the stream skips is index 0
  };
  const Case cases[] = {
      {"runs, an absolute run and the end mark",
       8,
       {4, 1, 0, 0, 0, 4, 2, 3, 3, 2, 0, 0, 4, 3, 0, 1},
       SPI_OK,
       {3, 3, 3, 3, 2, 3, 3, 2, 1, 1, 1, 1}},
      {"every row ended, no end mark", 8, {4, 1, 0, 0, 4, 2, 0, 0, 4, 3, 0, 0}, SPI_OK,
       {3, 3, 3, 3, 2, 2, 2, 2, 1, 1, 1, 1}},
      {"a delta past the last row", 8, {4, 1, 0, 0, 0, 2, 0, 5}, SPI_OK, {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1}},
      {"an early end mark", 8, {2, 3, 0, 1}, SPI_OK, {0, 0, 0, 0, 0, 0, 0, 0, 3, 3, 0, 0}},
      {"an early end of row, a delta, an early end mark",
       8,
       {2, 5, 0, 0, 0, 2, 1, 1, 1, 7, 0, 1},
       SPI_OK,
       {0, 7, 0, 0, 0, 0, 0, 0, 5, 5, 0, 0}},
      {"4-bit: an early end of row, a delta, an early end mark",
       4,
       {2, 0x55, 0, 0, 0, 2, 1, 1, 1, 0x70, 0, 1},
       SPI_OK,
       {0, 7, 0, 0, 0, 0, 0, 0, 5, 5, 0, 0}},
      {"cut after a row", 8, {4, 1, 0, 0}, SPI_BROKEN_DATA, {}},
      {"cut inside an absolute run", 8, {4, 1, 0, 0, 0, 4, 2, 3}, SPI_BROKEN_DATA, {}},
      {"cut inside a delta", 8, {4, 1, 0, 2, 1}, SPI_BROKEN_DATA, {}},
  };
  // Fresh heap blocks come back filled with non-zero bytes, so skipped pixels that are never
  // written show up as stray indexes.
  const HeapPerturbed perturbed;
  Plugin plugin("bmp.spi");
  ASSERT_TRUE(plugin.loaded());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> bytes = makeBmp(4, 3, c.bits, c.bits == 8 ? 1 : 2, 16, c.stream);
    Picture picture;
    ASSERT_EQ(plugin.decode(bytes, picture), c.expected);
    if (c.expected != SPI_OK) continue;
    EXPECT_EQ(picture.header.biBitCount, 8);
    EXPECT_EQ(indexesTopDown(picture), c.indexes);
  }
}

TEST(BmpPlugin, IndexesBeyondAShortTableNameBlackEntries) {
  // Two table entries, pixels using indexes up to 5.
  const std::vector<uint8_t> bytes = makeBmp(4, 1, 8, 0, 2, {0, 1, 5, 3});
  Plugin plugin("bmp.spi");
  ASSERT_TRUE(plugin.loaded());
  Picture picture;
  ASSERT_EQ(plugin.decode(bytes, picture), SPI_OK);
  ASSERT_EQ(picture.header.biClrUsed, 6u);
  EXPECT_EQ(picture.rgb(), (std::vector<uint8_t>{0, 0, 0, 255, 255, 255, 0, 0, 0, 0, 0, 0}));
}

TEST(BmpPlugin, KnowsABmpByItsHeaderSizeNotByTwoLetters) {
  Plugin plugin("bmp.spi");
  ASSERT_TRUE(plugin.loaded());
  const std::string text = "BMW owners' club: minutes of the meeting";
  EXPECT_EQ(plugin.isSupported(spitest::writeTemp("bmw.txt", {text.begin(), text.end()})), 0);
  std::vector<uint8_t> os2 = spitest::readBytes(fixture("bmp/generated/egret-os2v1-8bit.bmp"));
  EXPECT_EQ(plugin.isSupported(spitest::writeTemp("os2.bmp", os2)), 1);
  put32(os2, 14, 64);
  EXPECT_EQ(plugin.isSupported(spitest::writeTemp("os2v2.bmp", os2)), 0) << "a header size Qt does not read";
  Picture picture;
  EXPECT_EQ(plugin.decode(os2, picture), SPI_UNKNOWN_FORMAT);
}
