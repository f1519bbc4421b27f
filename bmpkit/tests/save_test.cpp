#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "test_files.h"
#include "vistelle_platform.h"

namespace {

uint32_t le32(const Bytes& bytes, size_t at) {
  return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | uint32_t{bytes[at + 3]} << 24;
}

// A picture held in test-owned buffers: info header, colour table and rows of a known pattern.
struct Picture {
  std::vector<uint8_t> header;
  std::vector<uint8_t> bits;
  SplitDib dib() { return SplitDib{header.data(), bits.data()}; }
};

Picture makePicture(int32_t width, int32_t height, uint16_t bit_count, uint32_t colors_used = 0) {
  const uint32_t entries = bit_count == 1 ? 2 : bit_count == 4 ? 16 : bit_count == 8 ? 256 : 0;
  Picture picture;
  picture.header.resize(40 + 4 * entries);
  BITMAPINFOHEADER info{};
  info.biSize = 40;
  info.biWidth = width;
  info.biHeight = height;
  info.biPlanes = 1;
  info.biBitCount = bit_count;
  info.biSizeImage = 12345;  // kept as given, whatever the real size
  info.biClrUsed = colors_used;
  std::memcpy(picture.header.data(), &info, sizeof info);
  for (size_t i = 40; i < picture.header.size(); ++i) picture.header[i] = static_cast<uint8_t>(i * 13);
  picture.bits.resize(size_t{strideOf(width, bit_count)} * height);
  for (size_t i = 0; i < picture.bits.size(); ++i) picture.bits[i] = static_cast<uint8_t>(i * 31 + 5);
  return picture;
}

TEST(BmpSave, TwentyFourBitThreeByTwoIs78Bytes) {
  ScratchDir dir;
  Picture picture = makePicture(3, 2, 24);
  const SplitDib dib = picture.dib();
  ASSERT_EQ(SaveBITMAPFILE(dir.file("a.bmp").c_str(), &dib), BMPKIT_SAVE_OK);
  const Bytes file = readBytes(dir.file("a.bmp"));
  ASSERT_EQ(file.size(), 78u);
  EXPECT_EQ(file[0], 'B');
  EXPECT_EQ(file[1], 'M');
  EXPECT_EQ(le32(file, 2), 78u);
  EXPECT_EQ(le32(file, 6), 0u) << "reserved words";
  EXPECT_EQ(le32(file, 10), 54u);
  EXPECT_EQ(0, std::memcmp(file.data() + 14, picture.header.data(), 40)) << "info header as given";
  EXPECT_EQ(0, std::memcmp(file.data() + 54, picture.bits.data(), 24));
}

TEST(BmpSave, EightBitWritesAll256EntriesWhateverColoursUsedSays) {
  ScratchDir dir;
  Picture picture = makePicture(5, 3, 8, 2);
  const SplitDib dib = picture.dib();
  ASSERT_EQ(SaveBITMAPFILE(dir.file("a.bmp").c_str(), &dib), BMPKIT_SAVE_OK);
  const Bytes file = readBytes(dir.file("a.bmp"));
  ASSERT_EQ(file.size(), 1078u + 8u * 3u);
  EXPECT_EQ(le32(file, 2), file.size());
  EXPECT_EQ(le32(file, 10), 1078u);
  EXPECT_EQ(0, std::memcmp(file.data() + 14, picture.header.data(), 1064));
  EXPECT_EQ(0, std::memcmp(file.data() + 1078, picture.bits.data(), 24));
}

TEST(BmpSave, RefusesMissingBlocksAndPicturesNoFileCanHold) {
  ScratchDir dir;
  Picture picture = makePicture(3, 2, 24);
  const std::string path = dir.file("a.bmp");
  const SplitDib no_header{nullptr, picture.bits.data()};
  const SplitDib no_bits{picture.header.data(), nullptr};
  EXPECT_EQ(SaveBITMAPFILE(path.c_str(), &no_header), BMPKIT_SAVE_NO_PICTURE);
  EXPECT_EQ(SaveBITMAPFILE(path.c_str(), &no_bits), BMPKIT_SAVE_NO_PICTURE);
  EXPECT_EQ(SaveBITMAPFILE(path.c_str(), nullptr), BMPKIT_SAVE_NO_PICTURE);

  const int32_t bad_sizes[][2] = {{3, -2}, {-3, 2}, {INT32_MAX, INT32_MAX}, {65536, 65536}};
  for (const auto& size : bad_sizes) {
    Picture shape = makePicture(1, 1, 24);
    reinterpret_cast<BITMAPINFOHEADER*>(shape.header.data())->biWidth = size[0];
    reinterpret_cast<BITMAPINFOHEADER*>(shape.header.data())->biHeight = size[1];
    const SplitDib dib = shape.dib();
    EXPECT_EQ(SaveBITMAPFILE(path.c_str(), &dib), BMPKIT_SAVE_NO_PICTURE) << size[0] << " x " << size[1];
  }
  EXPECT_FALSE(std::filesystem::exists(path)) << "a refused picture creates no file";
}

TEST(BmpSave, ReportsCreateAndWriteFailures) {
  ScratchDir dir;
  Picture picture = makePicture(3, 2, 24);
  const SplitDib dib = picture.dib();
  EXPECT_EQ(SaveBITMAPFILE(dir.file("no/such/folder/a.bmp").c_str(), &dib), BMPKIT_SAVE_CANNOT_CREATE);
  EXPECT_EQ(SaveBITMAPFILE(nullptr, &dib), BMPKIT_SAVE_CANNOT_CREATE);
  if (std::filesystem::exists("/dev/full")) {
    EXPECT_EQ(SaveBITMAPFILE("/dev/full", &dib), BMPKIT_SAVE_WRITE_FAILED);
  }
}

class BmpRoundTrip : public ::testing::TestWithParam<uint16_t> {};

TEST_P(BmpRoundTrip, LoadGivesBackWhatWasSaved) {
  ScratchDir dir;
  const uint16_t bits = GetParam();
  // Odd sizes so that every row carries padding and a partial last byte.
  Picture picture = makePicture(13, 7, bits);
  const SplitDib saved = picture.dib();
  const std::string path = dir.file("a.bmp");
  ASSERT_EQ(SaveBITMAPFILE(path.c_str(), &saved), BMPKIT_SAVE_OK);
  EXPECT_EQ(IsRealBITMAPFILE(path.c_str()), bits);

  SplitDib loaded{};
  ASSERT_EQ(LoadBITMAPFILE(path.c_str(), &loaded), BMPKIT_LOAD_OK);
  ASSERT_EQ(LocalSize(loaded.header), picture.header.size());
  ASSERT_EQ(LocalSize(loaded.bits), picture.bits.size());
  EXPECT_EQ(0, std::memcmp(loaded.header, picture.header.data(), picture.header.size()));
  EXPECT_EQ(0, std::memcmp(loaded.bits, picture.bits.data(), picture.bits.size()));
  freeDib(loaded);
}

INSTANTIATE_TEST_SUITE_P(BitCounts, BmpRoundTrip, ::testing::Values(1, 4, 8, 16, 24, 32),
                         [](const auto& info) { return std::to_string(info.param) + "bits"; });

}  // namespace
