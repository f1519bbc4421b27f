#include <gtest/gtest.h>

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
