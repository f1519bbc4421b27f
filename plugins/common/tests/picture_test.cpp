#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"
#include "spi_picture.h"

TEST(Limits, RefuseEmptyAndOversizedPicturesBeforeAllocating) {
  struct Case {
    int64_t width, height;
    int32_t expected;
  };
  const Case cases[] = {
      {1, 1, SPI_OK},
      {65535, 4096, SPI_OK},
      {16384, 16384, SPI_OK},
      {0, 10, SPI_BROKEN_DATA},
      {10, -1, SPI_BROKEN_DATA},
      {65536, 1, SPI_NO_MEMORY},
      {1, 65536, SPI_NO_MEMORY},
      {16385, 16384, SPI_NO_MEMORY},
      {int64_t{1} << 40, int64_t{1} << 40, SPI_NO_MEMORY},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(spi::checkDimensions(c.width, c.height), c.expected) << c.width << "x" << c.height;
    spi::Dib dib;
    if (c.width < 70000 && c.height < 70000 && c.expected != SPI_OK) {
      EXPECT_EQ(dib.allocate(static_cast<int32_t>(c.width), static_cast<int32_t>(c.height), 24), c.expected);
    }
  }
}

TEST(Dib, RowsAreBottomUpPaddedAndHandedOverOnce) {
  spi::Dib dib;
  ASSERT_EQ(dib.allocate(5, 3, 24), SPI_OK);
  EXPECT_EQ(dib.stride(), 16u);
  dib.row(0)[0] = 0xAA;  // top row of the picture
  dib.row(2)[0] = 0xBB;  // bottom row
  dib.setDensity(3780, -5);
  HLOCAL header = nullptr, bits = nullptr;
  dib.handOver(&header, &bits);
  ASSERT_NE(header, nullptr);
  const auto* info = static_cast<const BITMAPINFOHEADER*>(header);
  EXPECT_EQ(info->biHeight, 3);
  EXPECT_EQ(info->biSizeImage, 48u);
  EXPECT_EQ(info->biXPelsPerMeter, 3780);
  EXPECT_EQ(info->biYPelsPerMeter, 0);
  ASSERT_EQ(LocalSize(bits), 48u);
  const auto* rows = static_cast<const uint8_t*>(bits);
  EXPECT_EQ(rows[0], 0xBB);
  EXPECT_EQ(rows[32], 0xAA);
  for (int r = 0; r < 3; ++r) EXPECT_EQ(rows[r * 16 + 15], 0) << "padding is zero";
  EXPECT_EQ(LocalFree(header), nullptr);
  EXPECT_EQ(LocalFree(bits), nullptr);
}

TEST(Dib, EightBitNeedsAColourTableThatFits) {
  spi::Dib dib;
  EXPECT_EQ(dib.allocate(4, 4, 8, 0), SPI_INTERNAL_ERROR);
  EXPECT_EQ(dib.allocate(4, 4, 8, 257), SPI_INTERNAL_ERROR);
  ASSERT_EQ(dib.allocate(4, 4, 8, 2), SPI_OK);
  HLOCAL header = nullptr, bits = nullptr;
  dib.handOver(&header, &bits);
  EXPECT_EQ(LocalSize(header), 40u + 2 * 4);
  EXPECT_EQ(static_cast<const BITMAPINFOHEADER*>(header)->biClrUsed, 2u);
  LocalFree(header);
  LocalFree(bits);
}

TEST(Progress, ReportsTheStartEveryBandAndTheEnd) {
  for (int32_t total : {1, 10, 640, 1000}) {
    spitest::ProgressLog log;
    spi::Progress progress(spitest::recordProgress, reinterpret_cast<intptr_t>(&log), total);
    for (int32_t done = 0; done <= total; ++done) ASSERT_FALSE(progress.cancelled(done));
    ASSERT_GE(log.calls.size(), 2u);
    EXPECT_LE(log.calls.size(), 66u) << total;
    EXPECT_EQ(log.calls.front().first, 0);
    EXPECT_EQ(log.calls.back().first, total);
  }
}

TEST(Density, DotsPerInchFromPixelsPerMetre) {
  EXPECT_EQ(spi::dotsPerInch(3780), 96);
  EXPECT_EQ(spi::dotsPerInch(2834.6), 72);
  EXPECT_EQ(spi::dotsPerInch(0), 0);
  EXPECT_EQ(spi::dotsPerInch(-3), 0);
  EXPECT_EQ(spi::dotsPerInch(1e12), 65535);
}

TEST(Orientation, ReadFromIfdZeroAndDamagedDataCountsAsUpright) {
  // Little-endian TIFF header, IFD0 at 8 with one entry: orientation SHORT 1 value 6.
  const std::vector<uint8_t> good = {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0, 6, 0, 0, 0,
                                     0, 0, 0, 0};
  auto changed = [&](size_t at, uint8_t value) {
    std::vector<uint8_t> bytes = good;
    bytes[at] = value;
    return bytes;
  };
  std::vector<uint8_t> prefixed = {'E', 'x', 'i', 'f', 0, 0};
  prefixed.insert(prefixed.end(), good.begin(), good.end());
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    int expected;
  };
  const Case cases[] = {
      {"plain", good, 6},
      {"after the EXIF prefix", prefixed, 6},
      {"cut inside the entry", std::vector<uint8_t>(good.begin(), good.begin() + 20), 1},
      {"IFD beyond the data", changed(4, 200), 1},
      {"IFD inside the header", changed(4, 2), 1},
      {"entry count beyond the data", changed(8, 250), 6},
      {"not a SHORT", changed(12, 4), 1},
      {"value 9", changed(18, 9), 1},
      {"value 0", changed(18, 0), 1},
      {"other byte order mark", changed(0, 'X'), 1},
      {"other tag", changed(10, 0x13), 1},
      {"empty", {}, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(spi::exifOrientation(c.bytes), c.expected) << c.what;
}

TEST(Orientation, PlacesBandsOfStoredRowsUpright) {
  // A 3 x 2 picture of 1-byte pixels, numbered in stored order, placed in two bands of one row.
  const uint8_t stored[2][3] = {{1, 2, 3}, {4, 5, 6}};
  struct Case {
    int orientation;
    std::vector<std::vector<uint8_t>> upright;  // rows top-down
  };
  const Case cases[] = {
      {1, {{1, 2, 3}, {4, 5, 6}}}, {2, {{3, 2, 1}, {6, 5, 4}}}, {3, {{6, 5, 4}, {3, 2, 1}}},
      {4, {{4, 5, 6}, {1, 2, 3}}}, {5, {{1, 4}, {2, 5}, {3, 6}}}, {6, {{4, 1}, {5, 2}, {6, 3}}},
      {7, {{6, 3}, {5, 2}, {4, 1}}}, {8, {{3, 6}, {2, 5}, {1, 4}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.orientation);
    const spi::Upright upright(c.orientation, 3, 2);
    ASSERT_EQ(upright.height(), static_cast<int32_t>(c.upright.size()));
    ASSERT_EQ(upright.width(), static_cast<int32_t>(c.upright[0].size()));
    spi::Dib dib;
    ASSERT_EQ(dib.allocate(upright.width(), upright.height(), 8, 256), SPI_OK);
    upright.place(dib, stored[1], 3, 1, 1);
    upright.place(dib, stored[0], 3, 0, 1);
    for (int32_t v = 0; v < upright.height(); ++v) {
      EXPECT_EQ(std::vector<uint8_t>(dib.row(v), dib.row(v) + upright.width()), c.upright[static_cast<size_t>(v)]);
    }
  }
}

TEST(Dib, TopDownSamplesWrittenIntoTheBlockBecomeItsOwnRows) {
  struct Case {
    int32_t width, height;
    int channels;
  };
  // Odd heights leave a middle row to turn on its own; the large case is shared out between
  // threads, each at the border of another's rows.
  for (const Case& c : {Case{3, 5, 3}, Case{5, 4, 4}, Case{1031, 1047, 3}, Case{1030, 1025, 4}}) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + "x" + std::to_string(c.channels));
    spi::Dib dib;
    ASSERT_EQ(dib.allocate(c.width, c.height, c.channels * 8), SPI_OK);
    const auto sample = [](int32_t x, int32_t y, int k) { return static_cast<uint8_t>(x * 7 + y * 13 + k * 101); };
    for (int32_t y = 0; y < c.height; ++y) {
      uint8_t* row = dib.bits() + dib.stride() * static_cast<size_t>(y);
      for (int32_t x = 0; x < c.width; ++x) {
        for (int k = 0; k < c.channels; ++k) row[x * c.channels + k] = sample(x, y, k);
      }
    }
    spi::rgbRowsToDibInPlace(dib, c.channels);
    size_t wrong = 0;
    for (int32_t y = 0; y < c.height; ++y) {
      const uint8_t* row = dib.row(y);
      for (int32_t x = 0; x < c.width; ++x) {
        const uint8_t* pixel = row + x * c.channels;
        wrong += pixel[0] != sample(x, y, 2) || pixel[1] != sample(x, y, 1) || pixel[2] != sample(x, y, 0) ||
                 (c.channels == 4 && pixel[3] != sample(x, y, 3));
      }
    }
    EXPECT_EQ(wrong, 0u);
  }
}
