// Real BMP files written by other programs, the malformed ones among them.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>

#include "test_files.h"
#include "vistelle_platform.h"

namespace {

struct Expected {
  int32_t validation;
  int32_t load;
};

constexpr int32_t kNotReal = BMPKIT_NOT_REAL;

const std::map<std::string, Expected> kFixtures = {
    {"bmp/afl-not_kitty.bmp", {4, BMPKIT_LOAD_OK}},
    {"bmp/gdk-valid.1.bmp", {24, BMPKIT_LOAD_OK}},
    {"bmp/generated/egret-win-v3-1bit.bmp", {1, BMPKIT_LOAD_OK}},
    {"bmp/generated/egret-win-v3-4bit.bmp", {4, BMPKIT_LOAD_OK}},
    {"bmp/generated/egret-win-v3-8bit.bmp", {8, BMPKIT_LOAD_OK}},
    {"bmp24/chelsea-451x300.bmp", {24, BMPKIT_LOAD_OK}},
    {"bmp24/friends-320x480.bmp", {24, BMPKIT_LOAD_OK}},
    {"bmp/generated/egret-gimp-rle4.bmp", {0x00020004, BMPKIT_LOAD_NOT_LOADABLE}},
    {"bmp/generated/egret-gimp-rle8.bmp", {0x00010008, BMPKIT_LOAD_NOT_LOADABLE}},
    {"bmp/generated/egret-win-rle8.bmp", {0x00010008, BMPKIT_LOAD_NOT_LOADABLE}},
    {"bmp/generated/egret-win-24bit-topdown.bmp", {kNotReal, BMPKIT_LOAD_NOT_LOADABLE}},
    {"bmp/generated/egret-gimp-16bit-r5g6b5.bmp", {kNotReal, BMPKIT_LOAD_NOT_LOADABLE}},
    {"bmp/generated/egret-os2v1-1bit.bmp", {kNotReal, BMPKIT_LOAD_NOT_LOADABLE}},
    {"bmp/generated/egret-os2v1-4bit.bmp", {kNotReal, BMPKIT_LOAD_NOT_LOADABLE}},
    {"bmp/generated/egret-os2v1-8bit.bmp", {kNotReal, BMPKIT_LOAD_NOT_LOADABLE}},
    {"bmp/generated/egret-os2v1-24bit.bmp", {kNotReal, BMPKIT_LOAD_NOT_LOADABLE}},
    {"bmp/generated/egret-win-v5-rgb555.bmp", {kNotReal, BMPKIT_LOAD_NOT_LOADABLE}},
    {"bmp/generated/egret-win-v5-rgb565.bmp", {kNotReal, BMPKIT_LOAD_NOT_LOADABLE}},
    {"bmp/generated/tux-win-v5-32bit-alpha.bmp", {kNotReal, BMPKIT_LOAD_NOT_LOADABLE}},
    {"bmp/sdl2-controllermap.bmp", {kNotReal, BMPKIT_LOAD_NOT_LOADABLE}},
    {"bmp/sdl2-testgles2_sdf_img_sdf.bmp", {kNotReal, BMPKIT_LOAD_NOT_LOADABLE}},
    {"bmp/sdl2image-palette.bmp", {kNotReal, BMPKIT_LOAD_NOT_LOADABLE}},
    {"bmp/sdl2image-sample.bmp", {kNotReal, BMPKIT_LOAD_NOT_LOADABLE}},
    {"bmp/sdl2image-svg-class.bmp", {kNotReal, BMPKIT_LOAD_NOT_LOADABLE}},
    {"bmp/sdl2image-svg.bmp", {kNotReal, BMPKIT_LOAD_NOT_LOADABLE}},
    {"bmp/sdl2image-svg64.bmp", {kNotReal, BMPKIT_LOAD_NOT_LOADABLE}},
    {"bmp/sixel-snake.bmp", {kNotReal, BMPKIT_LOAD_NOT_LOADABLE}},
    {"bmp/corrupt/afl-not_kitty-truncated-header.bmp", {kNotReal, BMPKIT_LOAD_NOT_LOADABLE}},
    {"bmp/corrupt/egret-rle8-truncated.bmp", {0x00010008, BMPKIT_LOAD_NOT_LOADABLE}},
    {"bmp/corrupt/gdk-bmp-line-overflow.bmp", {kNotReal, BMPKIT_LOAD_NOT_LOADABLE}},
    {"bmp/corrupt/gdk-decodecolormap.bmp", {4, BMPKIT_LOAD_TRUNCATED}},
    {"bmp/corrupt/gdk-valid.1-bad-bitcount.bmp", {kNotReal, BMPKIT_LOAD_NOT_LOADABLE}},
    {"bmp/corrupt/gdk-valid.1-bad-magic.bmp", {kNotReal, BMPKIT_LOAD_NOT_LOADABLE}},
    {"bmp/corrupt/gdk-valid.1-bad-offset.bmp", {24, BMPKIT_LOAD_TRUNCATED}},
    {"bmp/corrupt/sdl2image-sample-truncated-half.bmp", {kNotReal, BMPKIT_LOAD_NOT_LOADABLE}},
};

std::filesystem::path fixtureRoot() { return VISTELLE_FIXTURES; }

TEST(BmpFixtures, EveryBmpFileHasAnExpectation) {
  for (const char* folder : {"bmp", "bmp24"}) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(fixtureRoot() / folder)) {
      if (!entry.is_regular_file()) continue;
      const std::string name = std::filesystem::relative(entry.path(), fixtureRoot()).string();
      EXPECT_TRUE(kFixtures.contains(name)) << name << " is not in the table";
    }
  }
}

// The header block is the file's info header and colour table, the bits its pixel rows.
void expectBlocksMatchFile(const SplitDib& dib, const Bytes& file) {
  const auto* info = static_cast<const BITMAPINFOHEADER*>(dib.header);
  const size_t header_size = LocalSize(dib.header);
  const size_t offset = file[10] | file[11] << 8 | file[12] << 16 | size_t{file[13]} << 24;
  const size_t pixel_size = size_t{strideOf(info->biWidth, info->biBitCount)} * info->biHeight;
  EXPECT_EQ(header_size, info->biBitCount == 1   ? 48u
                         : info->biBitCount == 4 ? 104u
                         : info->biBitCount == 8 ? 1064u
                                                 : 40u);
  ASSERT_EQ(LocalSize(dib.bits), pixel_size);
  ASSERT_LE(offset + pixel_size, file.size());
  EXPECT_EQ(0, std::memcmp(dib.header, file.data() + 14, std::min(header_size, offset - 14)));
  EXPECT_EQ(0, std::memcmp(dib.bits, file.data() + offset, pixel_size));
}

TEST(BmpFixtures, ValidateAndLoadAsExpected) {
  for (const auto& [name, expected] : kFixtures) {
    SCOPED_TRACE(name);
    const std::string path = (fixtureRoot() / name).string();
    ASSERT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(IsRealBITMAPFILE(path.c_str()), expected.validation);
    SplitDib dib{};
    ASSERT_EQ(LoadBITMAPFILE(path.c_str(), &dib), expected.load);
    if (expected.load != BMPKIT_LOAD_OK) {
      EXPECT_EQ(dib.header, nullptr);
      EXPECT_EQ(dib.bits, nullptr);
      continue;
    }
    expectBlocksMatchFile(dib, readBytes(path));
    freeDib(dib);
  }
}

}  // namespace
