#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include "test_files.h"
#include "vistelle_platform.h"

namespace {

std::set<std::string> listing(const ScratchDir& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(dir.file("")).parent_path())) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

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

// The picture's blocks as the platform layer hands them out, each of exactly the given size.
struct BlockPicture {
  HGLOBAL header;
  HGLOBAL bits;
  BlockPicture(const Picture& picture, size_t header_bytes)
      : header(GlobalAlloc(GMEM_FIXED, header_bytes)), bits(GlobalAlloc(GMEM_FIXED, picture.bits.size())) {
    std::memcpy(header, picture.header.data(), std::min(header_bytes, picture.header.size()));
    std::memcpy(bits, picture.bits.data(), picture.bits.size());
  }
  ~BlockPicture() {
    GlobalFree(header);
    GlobalFree(bits);
  }
  SplitDib dib() const { return SplitDib{header, bits}; }
};

TEST(BmpSave, EightBitWritesAll256EntriesWhateverColoursUsedSays) {
  ScratchDir dir;
  Picture picture = makePicture(5, 3, 8, 2);
  const BlockPicture blocks(picture, picture.header.size());
  const SplitDib dib = blocks.dib();
  ASSERT_EQ(SaveBITMAPFILE(dir.file("a.bmp").c_str(), &dib), BMPKIT_SAVE_OK);
  const Bytes file = readBytes(dir.file("a.bmp"));
  ASSERT_EQ(file.size(), 1078u + 8u * 3u);
  EXPECT_EQ(le32(file, 2), file.size());
  EXPECT_EQ(le32(file, 10), 1078u);
  EXPECT_EQ(0, std::memcmp(file.data() + 14, picture.header.data(), 1064));
  EXPECT_EQ(0, std::memcmp(file.data() + 1078, picture.bits.data(), 24));
}

// Plug-ins hand back colour tables of biClrUsed entries. The file still carries the full
// table, with zeros for what the block does not hold, and nothing from beyond the block.
TEST(BmpSave, ShortColourTableIsReadOnlyAsFarAsTheBlockHoldsIt) {
  struct Case {
    uint16_t bits;
    uint32_t entries_held;
    uint32_t colors_used;
    bool platform_block;
  };
  const Case cases[] = {
      {1, 1, 1, true},  {4, 3, 3, true},    {8, 2, 2, true},   {8, 200, 0, true},
      {8, 5, 5, false}, {4, 16, 300, false}, {8, 0, 0, true},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bits << " bits, " << c.entries_held << " entries held, biClrUsed "
                                    << c.colors_used << (c.platform_block ? ", platform block" : ", other memory"));
    Picture picture = makePicture(7, 3, c.bits, c.colors_used);
    const size_t table = (size_t{1} << c.bits) * 4;
    const size_t held = 4 * size_t{c.entries_held};
    Bytes expected(picture.header.begin(), picture.header.begin() + 40 + held);
    expected.resize(40 + table, 0);

    const BlockPicture blocks(picture, 40 + held);
    // Memory the library cannot size: a test buffer of exactly the held length.
    Bytes other(picture.header.begin(), picture.header.begin() + 40 + held);
    const SplitDib dib = c.platform_block ? blocks.dib() : SplitDib{other.data(), picture.bits.data()};
    ASSERT_EQ(SaveBITMAPFILE(dir.file("a.bmp").c_str(), &dib), BMPKIT_SAVE_OK);
    ASSERT_EQ(SaveBITMAPFILE(dir.file("b.bmp").c_str(), &dib), BMPKIT_SAVE_OK);
    const Bytes file = readBytes(dir.file("a.bmp"));
    ASSERT_EQ(file.size(), 54 + table + picture.bits.size());
    EXPECT_EQ(le32(file, 10), 54 + table);
    EXPECT_EQ(Bytes(file.begin() + 14, file.begin() + 54 + table), expected);
    EXPECT_EQ(readBytes(dir.file("b.bmp")), file) << "the same picture gives the same file";
  }
}

TEST(BmpSave, BlocksSmallerThanTheHeaderSaysAreRefused) {
  ScratchDir dir;
  Picture picture = makePicture(7, 3, 24);
  HGLOBAL short_header = GlobalAlloc(GPTR, 39);
  HGLOBAL short_bits = GlobalAlloc(GPTR, picture.bits.size() - 1);
  std::memcpy(short_bits, picture.bits.data(), picture.bits.size() - 1);
  const SplitDib cut_header{short_header, picture.bits.data()};
  const SplitDib cut_rows{picture.header.data(), short_bits};
  EXPECT_EQ(SaveBITMAPFILE(dir.file("a.bmp").c_str(), &cut_header), BMPKIT_SAVE_NO_PICTURE);
  EXPECT_EQ(SaveBITMAPFILE(dir.file("a.bmp").c_str(), &cut_rows), BMPKIT_SAVE_NO_PICTURE);
  EXPECT_FALSE(std::filesystem::exists(dir.file("a.bmp")));
  GlobalFree(short_header);
  GlobalFree(short_bits);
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

TEST(BmpSave, ReportsCreateFailuresAndCreatesNothing) {
  ScratchDir dir;
  Picture picture = makePicture(3, 2, 24);
  const SplitDib dib = picture.dib();
  EXPECT_EQ(SaveBITMAPFILE(dir.file("no/such/folder/a.bmp").c_str(), &dib), BMPKIT_SAVE_CANNOT_CREATE);
  EXPECT_EQ(SaveBITMAPFILE(nullptr, &dib), BMPKIT_SAVE_CANNOT_CREATE);
  std::filesystem::create_directory(dir.file("folder.bmp"));
  EXPECT_EQ(SaveBITMAPFILE(dir.file("folder.bmp").c_str(), &dib), BMPKIT_SAVE_CANNOT_CREATE);
  ASSERT_EQ(mkfifo(dir.file("pipe.bmp").c_str(), 0600), 0);
  EXPECT_EQ(SaveBITMAPFILE(dir.file("pipe.bmp").c_str(), &dib), BMPKIT_SAVE_CANNOT_CREATE);
  EXPECT_EQ(listing(dir), (std::set<std::string>{"folder.bmp", "pipe.bmp"}));
}

// A disk that fills part way (a file-size limit here) fails the save; the file that was
// there before stays as it was and no partial file is left under any name.
TEST(BmpSave, FullDiskKeepsTheExistingFileWhole) {
  ScratchDir dir;
  writeBytes(dir.file("a.bmp"), Bytes{'o', 'l', 'd'});
  Picture picture = makePicture(200, 100, 24);
  const SplitDib dib = picture.dib();
  signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  small.rlim_cur = 16 * 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const int32_t result = SaveBITMAPFILE(dir.file("a.bmp").c_str(), &dib);
  setrlimit(RLIMIT_FSIZE, &saved);
  EXPECT_EQ(result, BMPKIT_SAVE_WRITE_FAILED);
  EXPECT_EQ(readBytes(dir.file("a.bmp")), (Bytes{'o', 'l', 'd'}));
  EXPECT_EQ(listing(dir), std::set<std::string>{"a.bmp"});
  if (std::filesystem::exists("/dev/full")) {
    EXPECT_EQ(SaveBITMAPFILE("/dev/full", &dib), BMPKIT_SAVE_WRITE_FAILED);
  }
}

TEST(BmpSave, LinkAtTheTargetIsReplacedNotWrittenThrough) {
  ScratchDir dir;
  writeBytes(dir.file("other.bmp"), Bytes{'k', 'e', 'e', 'p'});
  Picture picture = makePicture(3, 2, 24);
  const SplitDib dib = picture.dib();
  for (const char* pointee : {"other.bmp", "missing.bmp"}) {
    SCOPED_TRACE(pointee);
    std::filesystem::remove(dir.file("a.bmp"));
    std::filesystem::create_symlink(dir.file(pointee), dir.file("a.bmp"));
    ASSERT_EQ(SaveBITMAPFILE(dir.file("a.bmp").c_str(), &dib), BMPKIT_SAVE_OK);
    EXPECT_FALSE(std::filesystem::is_symlink(dir.file("a.bmp")));
    EXPECT_EQ(readBytes(dir.file("a.bmp")).size(), 78u);
    EXPECT_EQ(readBytes(dir.file("other.bmp")), (Bytes{'k', 'e', 'e', 'p'}));
    EXPECT_EQ(listing(dir), (std::set<std::string>{"a.bmp", "other.bmp"}));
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
