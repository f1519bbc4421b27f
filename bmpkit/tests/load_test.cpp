#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "test_files.h"
#include "vistelle_platform.h"

namespace {

const SplitDib kUntouched{reinterpret_cast<void*>(0x1111), reinterpret_cast<void*>(0x2222)};

int32_t loadFile(const std::string& path, SplitDib* dib) {
  *dib = kUntouched;
  return LoadBITMAPFILE(path.c_str(), dib);
}

TEST(BmpLoad, ShortColourTableLeavesRestOfBlockZero) {
  ScratchDir dir;
  BmpRecipe recipe;
  recipe.bit_count = 8;
  recipe.table_entries = 3;
  recipe.width = 5;
  recipe.height = 3;
  const Bytes bytes = buildBmp(recipe);
  writeBytes(dir.file("a.bmp"), bytes);

  SplitDib dib;
  ASSERT_EQ(loadFile(dir.file("a.bmp"), &dib), BMPKIT_LOAD_OK);
  ASSERT_EQ(LocalSize(dib.header), 1064u);
  ASSERT_EQ(LocalSize(dib.bits), 8u * 3u);
  const auto* header = static_cast<const uint8_t*>(dib.header);
  EXPECT_EQ(0, std::memcmp(header, bytes.data() + 14, 40 + 12));
  for (size_t i = 52; i < 1064; ++i) ASSERT_EQ(header[i], 0) << "byte " << i;
  EXPECT_EQ(0, std::memcmp(dib.bits, bytes.data() + 66, 24));
  freeDib(dib);
}

TEST(BmpLoad, GapBeforePixelsIsSkippedAndNotStored) {
  ScratchDir dir;
  BmpRecipe recipe;
  recipe.width = 3;
  recipe.height = 2;
  recipe.gap = 100;
  const Bytes bytes = buildBmp(recipe);
  writeBytes(dir.file("a.bmp"), bytes);

  SplitDib dib;
  ASSERT_EQ(loadFile(dir.file("a.bmp"), &dib), BMPKIT_LOAD_OK);
  EXPECT_EQ(LocalSize(dib.header), 40u);
  ASSERT_EQ(LocalSize(dib.bits), 24u);
  EXPECT_EQ(0, std::memcmp(dib.bits, bytes.data() + 154, 24));
  freeDib(dib);
}

TEST(BmpLoad, LongerColourTableThanBlockIsCutToTheBlock) {
  ScratchDir dir;
  BmpRecipe recipe;
  recipe.bit_count = 1;
  recipe.table_entries = 256;  // offset 1078, block holds only 2 entries
  const Bytes bytes = buildBmp(recipe);
  writeBytes(dir.file("a.bmp"), bytes);

  SplitDib dib;
  ASSERT_EQ(loadFile(dir.file("a.bmp"), &dib), BMPKIT_LOAD_OK);
  ASSERT_EQ(LocalSize(dib.header), 48u);
  EXPECT_EQ(0, std::memcmp(dib.header, bytes.data() + 14, 48));
  EXPECT_EQ(0, std::memcmp(dib.bits, bytes.data() + 1078, 8));
  freeDib(dib);
}

struct RefusalCase {
  const char* name;
  BmpRecipe recipe;
  size_t cut;  // bytes dropped from the end of the built file
  int32_t expected;
};

// Test names print the case's name, not the bytes of the record.
void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

BmpRecipe with(void (*change)(BmpRecipe&)) {
  BmpRecipe recipe;
  change(recipe);
  return recipe;
}

const RefusalCase kRefusals[] = {
    {"top-down", with([](BmpRecipe& s) { s.height = -2; }), 0, BMPKIT_LOAD_NOT_LOADABLE},
    {"RLE8 with image size",
     with([](BmpRecipe& s) { s.bit_count = 8, s.compression = BI_RLE8, s.image_size = 8; }), 0,
     BMPKIT_LOAD_NOT_LOADABLE},
    {"124-byte header", with([](BmpRecipe& s) { s.info_size = 124; }), 0, BMPKIT_LOAD_NOT_LOADABLE},
    {"pixels inside the headers", with([](BmpRecipe& s) { s.offset = 50; }), 0, BMPKIT_LOAD_NOT_LOADABLE},
    {"last pixel bytes missing", BmpRecipe{}, 3, BMPKIT_LOAD_TRUNCATED},
    {"colour table cut", with([](BmpRecipe& s) { s.bit_count = 8, s.pixel_bytes = 0; }), 1000,
     BMPKIT_LOAD_TRUNCATED},
    {"offset beyond the end", with([](BmpRecipe& s) { s.offset = 0x7FFFFFF0; }), 0, BMPKIT_LOAD_TRUNCATED},
    {"offset at 4 GiB", with([](BmpRecipe& s) { s.offset = 0xFFFFFFFF; }), 0, BMPKIT_LOAD_TRUNCATED},
    {"row wider than the file",
     with([](BmpRecipe& s) { s.width = 1073741825, s.height = 1, s.bit_count = 32, s.pixel_bytes = 16; }), 0,
     BMPKIT_LOAD_TRUNCATED},
    {"largest picture a header can name",
     with([](BmpRecipe& s) { s.width = INT32_MAX, s.height = INT32_MAX, s.bit_count = 32, s.pixel_bytes = 16; }),
     0, BMPKIT_LOAD_TRUNCATED},
};

class BmpRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(BmpRefusal, HandsNothingOut) {
  ScratchDir dir;
  Bytes bytes = buildBmp(GetParam().recipe);
  bytes.resize(bytes.size() - GetParam().cut);
  writeBytes(dir.file("a.bmp"), bytes);
  SplitDib dib;
  EXPECT_EQ(loadFile(dir.file("a.bmp"), &dib), GetParam().expected);
  EXPECT_EQ(dib.header, kUntouched.header);
  EXPECT_EQ(dib.bits, kUntouched.bits);
}

INSTANTIATE_TEST_SUITE_P(Files, BmpRefusal, ::testing::ValuesIn(kRefusals), [](const auto& info) {
  std::string name = info.param.name;
  for (char& c : name)
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
});

TEST(BmpLoad, MissingFileOrNoSplitDibIsNotLoadable) {
  ScratchDir dir;
  SplitDib dib;
  EXPECT_EQ(loadFile(dir.file("missing.bmp"), &dib), BMPKIT_LOAD_NOT_LOADABLE);
  EXPECT_EQ(LoadBITMAPFILE(nullptr, &dib), BMPKIT_LOAD_NOT_LOADABLE);
  writeBytes(dir.file("a.bmp"), buildBmp(BmpRecipe{}));
  EXPECT_EQ(LoadBITMAPFILE(dir.file("a.bmp").c_str(), nullptr), BMPKIT_LOAD_NOT_LOADABLE);
}

// A named pipe without a writer would block the open for good; the alarm ends a process that
// hangs, so a hang fails the test instead of stalling the run.
TEST(BmpLoad, NamedPipeOrFolderIsRefusedAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ScratchDir dir;
  const std::string pipe = dir.file("pipe.bmp");
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  const auto probe = [&](const std::string& path) {
    alarm(10);
    SplitDib dib{};
    BITMAPINFOHEADER info{};
    const bool refused = IsRealBITMAPFILE(path.c_str()) == BMPKIT_NOT_REAL &&
                         LoadBITMAPFILE(path.c_str(), &dib) == BMPKIT_LOAD_NOT_LOADABLE &&
                         LoadBITMAPFILEHeader(path.c_str(), &info) == BMPKIT_HEADER_UNREADABLE;
    _exit(refused ? 0 : 1);
  };
  EXPECT_EXIT(probe(pipe), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(probe(dir.file("")), ::testing::ExitedWithCode(0), "");
}

}  // namespace
