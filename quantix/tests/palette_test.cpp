// The three palettes: the adaptive boxes and their means, the fixed halftone table and the
// grey levels.
#include <gtest/gtest.h>

#include <set>

#include "support.h"

namespace {

using qt::Picture;
using qt::Reduced;
using qt::Rgb;

Rgb Entry(const Reduced& out, int i) {
  const RGBQUAD& q = out.Header().colors[i];
  return Rgb{q.rgbRed, q.rgbGreen, q.rgbBlue};
}

void ExpectBlackFrom(const Reduced& out, int first) {
  for (int i = first; i < 256; ++i) {
    const RGBQUAD& q = out.Header().colors[i];
    EXPECT_EQ(q.rgbRed | q.rgbGreen | q.rgbBlue | q.rgbReserved, 0) << "entry " << i;
  }
}

Rgb Flat(Rgb color, uint32_t flags, Reduced& out, int width = 5, int height = 4) {
  const Picture picture(width, height, [&](int, int) { return color; });
  EXPECT_EQ(QuantixM(picture.Dib(), &out.dib, flags), QUANTIX_OK);
  return Entry(out, 0);
}

TEST(AdaptivePalette, OneColourGivesTheColourOnTheGridAndBlackElsewhere) {
  struct Case {
    Rgb color;
    uint32_t flags;
    Rgb entry;
  };
  const Case cases[] = {
      {{100, 150, 200}, 0x0000, {100, 152, 200}},
      {{255, 255, 255}, 0x0000, {255, 255, 255}},  // level 64 is worth 255, not 256
      {{255, 255, 255}, 0x0800, {255, 255, 255}},
      {{1, 2, 254}, 0x0000, {0, 4, 255}},
      {{100, 150, 200}, 0x0800, {96, 144, 208}},
      {{7, 8, 9}, 0x0400, {8, 8, 8}},
  };
  for (const Case& c : cases) {
    Reduced out;
    EXPECT_EQ(Flat(c.color, c.flags, out), c.entry) << std::hex << c.flags;
    ExpectBlackFrom(out, 1);
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 5; ++x) EXPECT_EQ(out.Index(x, y), 0);
  }
}

TEST(AdaptivePalette, BlackAndWhiteInTheOrderOfTheirCounts) {
  for (int whiteColumns : {1, 4}) {
    const Picture picture(5, 3, [&](int x, int) { return x < whiteColumns ? Rgb{255, 255, 255} : Rgb{0, 0, 0}; });
    Reduced out;
    ASSERT_EQ(QuantixM(picture.Dib(), &out.dib, 2), QUANTIX_OK);
    const Rgb black{0, 0, 0}, white{255, 255, 255};
    EXPECT_EQ(Entry(out, 0), whiteColumns > 2 ? white : black);
    EXPECT_EQ(Entry(out, 1), whiteColumns > 2 ? black : white);
    ExpectBlackFrom(out, 2);
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 5; ++x) EXPECT_EQ(out.Color(x, y), picture.At(x, y));
  }
}

TEST(AdaptivePalette, EqualCountsKeepTheirBoxOrder) {
  // Four colours of one pixel each; the stable sort keeps the order the splits made.
  const Rgb colors[] = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
  const Picture picture(4, 1, [&](int x, int) { return colors[x]; });
  Reduced out;
  ASSERT_EQ(QuantixM(picture.Dib(), &out.dib, 4), QUANTIX_OK);
  // Box 0 is halved on green (ties go to green), then on blue, then on red, which leaves
  // black, green, blue and red in boxes 0 to 3; with equal counts the sort keeps that order.
  EXPECT_EQ(Entry(out, 0), (Rgb{0, 0, 0}));
  EXPECT_EQ(Entry(out, 1), (Rgb{0, 255, 0}));
  EXPECT_EQ(Entry(out, 2), (Rgb{0, 0, 255}));
  EXPECT_EQ(Entry(out, 3), (Rgb{255, 0, 0}));
}

// The mean of V(L(c)) over the pixels, each cell weighing its count saturated at 65535.
Rgb ExpectedMean(const std::vector<std::pair<Rgb, uint32_t>>& cells) {
  auto v = [](int c) { return std::min(255, ((c + 2) >> 2) << 2); };
  uint64_t n = 0, r = 0, g = 0, b = 0;
  for (const auto& [color, count] : cells) {
    const uint64_t weight = std::min<uint32_t>(count, 65535);
    n += weight;
    r += weight * v(color.red);
    g += weight * v(color.green);
    b += weight * v(color.blue);
  }
  return Rgb{static_cast<uint8_t>((r + n / 2) / n), static_cast<uint8_t>((g + n / 2) / n),
             static_cast<uint8_t>((b + n / 2) / n)};
}

TEST(AdaptivePalette, OneColourIsThePixelWeightedMeanWithSaturatedCounts) {
  struct Case {
    int width, height, splitColumn;
  };
  // 70,000 pixels of one colour weigh only 65,535 against the 10,000 of the other.
  for (const Case c : {Case{7, 3, 5}, Case{400, 200, 350}, Case{400, 200, 50}}) {
    const Rgb a{10, 200, 30}, b{250, 20, 130};
    const Picture picture(c.width, c.height, [&](int x, int) { return x < c.splitColumn ? a : b; });
    Reduced out;
    ASSERT_EQ(QuantixM(picture.Dib(), &out.dib, 1), QUANTIX_OK);
    const uint32_t countA = static_cast<uint32_t>(c.splitColumn * c.height);
    const uint32_t countB = static_cast<uint32_t>((c.width - c.splitColumn) * c.height);
    EXPECT_EQ(Entry(out, 0), ExpectedMean({{a, countA}, {b, countB}})) << c.width;
    ExpectBlackFrom(out, 1);
  }
}

TEST(AdaptivePalette, ColoursOnTheGridAreKeptExactly) {
  const Rgb colors[] = {{0, 0, 0}, {255, 255, 255}, {128, 64, 192}, {4, 252, 100}, {255, 0, 36}, {60, 60, 60}};
  const Picture picture(6, 5, [&](int x, int y) { return colors[(x + y) % 6]; });
  for (uint32_t count : {6u, 7u, 0u}) {
    Reduced out;
    ASSERT_EQ(QuantixM(picture.Dib(), &out.dib, count), QUANTIX_OK);
    std::set<uint8_t> used;
    for (int y = 0; y < 5; ++y) {
      for (int x = 0; x < 6; ++x) {
        EXPECT_EQ(out.Color(x, y), picture.At(x, y));
        used.insert(out.Index(x, y));
      }
    }
    EXPECT_EQ(used.size(), 6u);
    ExpectBlackFrom(out, 6);
  }
}

TEST(AdaptivePalette, NeverHoldsMoreColoursThanAsked) {
  const Picture picture(64, 64, [](int x, int y) {
    return Rgb{static_cast<uint8_t>(x * 4), static_cast<uint8_t>(y * 4), static_cast<uint8_t>((x ^ y) * 4)};
  });
  for (uint32_t count : {1u, 2u, 3u, 5u, 17u, 128u, 200u, 255u}) {
    Reduced out;
    ASSERT_EQ(QuantixM(picture.Dib(), &out.dib, count), QUANTIX_OK);
    std::set<uint8_t> used;
    for (int y = 0; y < 64; ++y)
      for (int x = 0; x < 64; ++x) used.insert(out.Index(x, y));
    EXPECT_LT(*used.rbegin(), count);
    ExpectBlackFrom(out, static_cast<int>(count));
  }
}

TEST(HalftonePalette, IsCopiedWholeAndMapsItsOwnColoursToThemselves) {
  Reduced first;
  const Picture grey(2, 2, [](int, int) { return Rgb{90, 90, 90}; });
  ASSERT_EQ(QuantixM(grey.Dib(), &first.dib, QUANTIX_STYLE_HALFTONE | 3), QUANTIX_OK);
  std::set<uint32_t> distinct;
  for (int i = 0; i < 256; ++i) {
    const Rgb c = Entry(first, i);
    distinct.insert(c.red << 16 | c.green << 8 | c.blue);
    EXPECT_EQ(first.Header().colors[i].rgbReserved, 0);
  }
  EXPECT_EQ(distinct.size(), 256u);
  EXPECT_EQ(Entry(first, 0), (Rgb{0, 0, 0}));
  EXPECT_EQ(Entry(first, 9), (Rgb{0xA6, 0xCA, 0xF0}));
  EXPECT_EQ(Entry(first, 22), (Rgb{0xFF, 0x7C, 0x80}));
  EXPECT_EQ(Entry(first, 127), (Rgb{0xFF, 0x00, 0xCC}));
  EXPECT_EQ(Entry(first, 233), (Rgb{0xA5, 0x00, 0x21}));
  EXPECT_EQ(Entry(first, 246), (Rgb{0xFF, 0xFB, 0xF0}));
  EXPECT_EQ(Entry(first, 255), (Rgb{0xFF, 0xFF, 0xFF}));
  // Alone in a picture, every colour of the table finds itself.
  for (uint32_t quality : {0x0000u, 0x0800u}) {
    for (int i = 0; i < 256; ++i) {
      const Picture one(1, 1, [&](int, int) { return Entry(first, i); });
      Reduced out;
      ASSERT_EQ(QuantixM(one.Dib(), &out.dib, QUANTIX_STYLE_HALFTONE | quality), QUANTIX_OK);
      EXPECT_EQ(out.Index(0, 0), i);
    }
  }
}

TEST(GreyPalette, TableIsTheGreyLevelsAndPixelsTakeTheirLuminance) {
  struct Case {
    Rgb color;
    uint8_t index;
  };
  const Case cases[] = {{{255, 255, 255}, 255}, {{255, 0, 0}, 76},   {{0, 255, 0}, 149},
                        {{0, 0, 255}, 29},      {{0, 0, 0}, 0},      {{10, 20, 30}, 18},
                        {{1, 1, 1}, 1},         {{254, 255, 255}, 254}};
  const Picture picture(8, 1, [&](int x, int) { return cases[x].color; });
  Reduced out;
  ASSERT_EQ(QuantixM(picture.Dib(), &out.dib, QUANTIX_STYLE_GREY | 0x0C), QUANTIX_OK);
  for (int i = 0; i < 256; ++i) EXPECT_EQ(Entry(out, i), (Rgb{uint8_t(i), uint8_t(i), uint8_t(i)}));
  for (int x = 0; x < 8; ++x) EXPECT_EQ(out.Index(x, 0), cases[x].index) << x;
}

}  // namespace
