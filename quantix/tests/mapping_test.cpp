// The mapping pass: serpentine order, the grid cache and the shares of the diffused error,
// seen through the fixed halftone palette, whose entries are known.
#include <gtest/gtest.h>

#include "support.h"

namespace {

using qt::Picture;
using qt::Reduced;
using qt::Rgb;

Rgb Grey(uint8_t v) { return Rgb{v, v, v}; }

// Halftone entries used below: 0 black, 109 = 66 (102), 235 = 77 (119), 248 = 80 (128),
// 236 = 86 (134), 237 = 96 (150), 146 = 99 (153), 188 = CC, 238 = CB, 12 = 0C.
std::vector<std::vector<uint8_t>> MapHalftone(const std::vector<std::vector<Rgb>>& rows) {
  const int height = static_cast<int>(rows.size());
  const int width = static_cast<int>(rows[0].size());
  const Picture picture(width, height, [&](int x, int y) { return rows[y][x]; });
  Reduced out;
  EXPECT_EQ(QuantixM(picture.Dib(), &out.dib, QUANTIX_STYLE_HALFTONE), QUANTIX_OK);
  std::vector<std::vector<uint8_t>> indices(height, std::vector<uint8_t>(width));
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) indices[y][x] = out.Index(x, y);
  return indices;
}

TEST(Mapping, FirstPixelInSerpentineOrderDecidesTheIndexOfItsCell) {
  // 999999 and 969696 share a grid cell: odd lines run right to left, even lines left to right.
  const Rgb a{0x99, 0x99, 0x99}, b{0x96, 0x96, 0x96}, black{0, 0, 0};
  EXPECT_EQ(MapHalftone({{a, b}}), (std::vector<std::vector<uint8_t>>{{237, 237}}));
  EXPECT_EQ(MapHalftone({{b, a}}), (std::vector<std::vector<uint8_t>>{{146, 146}}));
  EXPECT_EQ(MapHalftone({{black, black}, {a, b}}), (std::vector<std::vector<uint8_t>>{{0, 0}, {146, 146}}));
}

TEST(Mapping, SharesAreTruncatedSixteenths) {
  struct Case {
    const char* what;
    std::vector<std::vector<Rgb>> rows;
    std::vector<std::vector<uint8_t>> indices;
  };
  const Case cases[] = {
      // One pixel wide, so the sideways and ahead shares go to the margins.
      // 109 maps to 102 (e = 7): 4/16 of it, 1, lifts 123 below to 124, nearer to 128.
      {"below, e = 7", {{Grey(109)}, {Grey(123)}}, {{109}, {248}}},
      // 11 maps to 12 (e = -1): every share is 0, so 124 below stays nearer to 128.
      {"below, e = -1", {{Grey(11)}, {Grey(124)}}, {{12}, {248}}},
      // Line 1 runs right to left: 8/16 of 7, 3, lifts 121 ahead to 124.
      {"ahead, e = 7", {{Grey(121), Grey(109)}}, {{248, 109}}},
      // The sideways shares of e = 7 below are 0 (2/16 and 1/16 truncated): 123 and 142 keep
      // their entries. The black pixel under the 109 takes 1 from above and 2 (8/16 of 123's
      // e = 4) from the left on its even line, which makes 3 and the entry 040404.
      {"sideways, e = 7",
       {{Grey(102), Grey(109), Grey(102)}, {Grey(123), Grey(0), Grey(142)}},
       {{109, 109, 109}, {235, 10, 236}}},
  };
  for (const Case& c : cases) EXPECT_EQ(MapHalftone(c.rows), c.indices) << c.what;
}

TEST(Mapping, TableColoursMapToThemselvesExceptWhereTwoShareACell) {
  std::vector<std::vector<Rgb>> rows(16, std::vector<Rgb>(16));
  Reduced palette;
  const Picture one(1, 1, [](int, int) { return Rgb{0, 0, 0}; });
  ASSERT_EQ(QuantixM(one.Dib(), &palette.dib, QUANTIX_STYLE_HALFTONE), QUANTIX_OK);
  for (int i = 0; i < 256; ++i) {
    const RGBQUAD& q = palette.Header().colors[i];
    rows[i / 16][i % 16] = Rgb{q.rgbRed, q.rgbGreen, q.rgbBlue};
  }
  const auto indices = MapHalftone(rows);
  for (int i = 0; i < 256; ++i) {
    // 969696 (237) meets the cell of 999999 (146) later, CBCBCB (238) that of CCCCCC (188).
    const int expected = i == 237 ? 146 : i == 238 ? 188 : i;
    EXPECT_EQ(indices[i / 16][i % 16], expected) << "entry " << i;
  }
}

TEST(Mapping, LargestErrorsStayInRange) {
  // Noise against one or two colours gives the largest errors the diffusion can carry: every
  // work value must stay within what the lookups are built for (a sanitizer build checks the
  // reads), and every index within the palette.
  uint32_t seed = 12345;
  auto next = [&seed] { return static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 23); };
  const Picture noise(97, 61, [&](int, int) { return Rgb{next(), next(), next()}; });
  const Picture extremes(64, 48, [](int x, int y) { return (x + y) % 2 ? Rgb{255, 255, 255} : Rgb{0, 0, 0}; });
  for (const Picture* picture : {&noise, &extremes}) {
    for (uint32_t flags : {0x0001u, 0x0002u, 0x0401u, 0x0802u, 0x0100u, 0x0900u}) {
      Reduced out;
      ASSERT_EQ(QuantixM(picture->Dib(), &out.dib, flags), QUANTIX_OK);
      const int count = (flags & QUANTIX_STYLE_MASK) ? 256 : static_cast<int>(flags & 0xFF);
      for (int y = 0; y < picture->Height(); ++y)
        for (int x = 0; x < picture->Width(); ++x) ASSERT_LT(out.Index(x, y), count);
    }
  }
}

}  // namespace
