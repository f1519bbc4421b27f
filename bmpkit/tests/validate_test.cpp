#include <gtest/gtest.h>

#include <cstring>

#include "test_files.h"

namespace {

struct ValidationCase {
  const char* name;
  BmpRecipe recipe;
  int32_t expected;
};

// Test names print the case's name, not the bytes of the record.
void PrintTo(const ValidationCase& c, std::ostream* out) { *out << c.name; }

BmpRecipe with(void (*change)(BmpRecipe&)) {
  BmpRecipe recipe;
  change(recipe);
  return recipe;
}

const ValidationCase kValidationCases[] = {
    {"1 bit", with([](BmpRecipe& s) { s.bit_count = 1; }), 1},
    {"4 bits", with([](BmpRecipe& s) { s.bit_count = 4; }), 4},
    {"8 bits", with([](BmpRecipe& s) { s.bit_count = 8; }), 8},
    {"16 bits", with([](BmpRecipe& s) { s.bit_count = 16; }), 16},
    {"24 bits", BmpRecipe{}, 24},
    {"32 bits", with([](BmpRecipe& s) { s.bit_count = 32; }), 32},
    {"2 bits", with([](BmpRecipe& s) { s.bit_count = 2; }), BMPKIT_NOT_REAL},
    {"top-down", with([](BmpRecipe& s) { s.height = -2; }), BMPKIT_NOT_REAL},
    {"height 0", with([](BmpRecipe& s) { s.height = 0; }), BMPKIT_NOT_REAL},
    {"width 0", with([](BmpRecipe& s) { s.width = 0; }), BMPKIT_NOT_REAL},
    {"negative width", with([](BmpRecipe& s) { s.width = -2; }), BMPKIT_NOT_REAL},
    {"two planes", with([](BmpRecipe& s) { s.planes = 2; }), BMPKIT_NOT_REAL},
    {"type MB", with([](BmpRecipe& s) { s.type = 0x424D; }), BMPKIT_NOT_REAL},
    {"108-byte header", with([](BmpRecipe& s) { s.info_size = 108; }), BMPKIT_NOT_REAL},
    {"124-byte header", with([](BmpRecipe& s) { s.info_size = 124; }), BMPKIT_NOT_REAL},
    {"RLE8 with image size", with([](BmpRecipe& s) { s.bit_count = 8, s.compression = BI_RLE8, s.image_size = 6; }),
     0x00010008},
    {"RLE8 without image size", with([](BmpRecipe& s) { s.bit_count = 8, s.compression = BI_RLE8; }),
     BMPKIT_NOT_REAL},
    {"bit fields with image size", with([](BmpRecipe& s) { s.bit_count = 32, s.compression = BI_BITFIELDS, s.image_size = 16; }),
     0x00030020},
    // A code the high half of the result cannot carry would otherwise read as uncompressed.
    {"compression 0x10000", with([](BmpRecipe& s) { s.compression = 0x10000, s.image_size = 16; }), BMPKIT_NOT_REAL},
};

class BmpValidation : public ::testing::TestWithParam<ValidationCase> {};

TEST_P(BmpValidation, GivesCompressionAndBitCountOrNotReal) {
  ScratchDir dir;
  const std::string path = dir.file("case.bmp");
  writeBytes(path, buildBmp(GetParam().recipe));
  EXPECT_EQ(IsRealBITMAPFILE(path.c_str()), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Headers, BmpValidation, ::testing::ValuesIn(kValidationCases),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           for (char& c : name)
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

TEST(BmpHeaders, FileShorterThanBothHeadersOrMissingIsNotReal) {
  ScratchDir dir;
  Bytes bytes = buildBmp(BmpRecipe{});
  bytes.resize(53);
  writeBytes(dir.file("short.bmp"), bytes);
  EXPECT_EQ(IsRealBITMAPFILE(dir.file("short.bmp").c_str()), BMPKIT_NOT_REAL);
  EXPECT_EQ(IsRealBITMAPFILE(dir.file("missing.bmp").c_str()), BMPKIT_NOT_REAL);
  EXPECT_EQ(IsRealBITMAPFILE(nullptr), BMPKIT_NOT_REAL);
}

TEST(BmpHeaders, PlainFormReadsInfoHeaderUncheckedAndNeeds54Bytes) {
  ScratchDir dir;
  BmpRecipe recipe;
  recipe.width = 77;
  recipe.height = -5;  // not real, but the header is read all the same
  Bytes bytes = buildBmp(recipe);
  writeBytes(dir.file("a.bmp"), bytes);
  BITMAPINFOHEADER info{};
  ASSERT_EQ(LoadBITMAPFILEHeader(dir.file("a.bmp").c_str(), &info), BMPKIT_HEADER_OK);
  EXPECT_EQ(info.biWidth, 77);
  EXPECT_EQ(info.biHeight, -5);
  EXPECT_EQ(0, std::memcmp(&info, bytes.data() + 14, 40));

  bytes.resize(53);
  writeBytes(dir.file("short.bmp"), bytes);
  BITMAPINFOHEADER untouched;
  std::memset(&untouched, 0x5A, sizeof untouched);
  BITMAPINFOHEADER target = untouched;
  EXPECT_EQ(LoadBITMAPFILEHeader(dir.file("short.bmp").c_str(), &target), BMPKIT_HEADER_UNREADABLE);
  EXPECT_EQ(0, std::memcmp(&target, &untouched, sizeof target));
  EXPECT_EQ(LoadBITMAPFILEHeader(dir.file("missing.bmp").c_str(), &target), BMPKIT_HEADER_UNREADABLE);
  EXPECT_EQ(LoadBITMAPFILEHeader(dir.file("a.bmp").c_str(), nullptr), BMPKIT_HEADER_UNREADABLE);
}

TEST(BmpHeaders, ExtendedFormFillsTableAsFarAsTheFileGoes) {
  ScratchDir dir;
  BmpRecipe recipe;
  recipe.bit_count = 8;
  recipe.table_entries = 3;
  recipe.width = 1;
  recipe.height = 1;  // 12 table bytes then 4 pixel bytes: 16 bytes after the headers
  const Bytes bytes = buildBmp(recipe);
  writeBytes(dir.file("a.bmp"), bytes);

  BITMAPFILEHEADER file_header{};
  BITMAPINFOHEADER info{};
  uint8_t table[1024];
  std::memset(table, 0xAB, sizeof table);
  ASSERT_EQ(IsRealBITMAPFILEEx(dir.file("a.bmp").c_str(), &file_header, &info,
                               reinterpret_cast<RGBQUAD*>(table)),
            8);
  EXPECT_EQ(uint16_t{file_header.bfType}, 0x4D42);
  EXPECT_EQ(uint32_t{file_header.bfOffBits}, 54u + 12u);
  EXPECT_EQ(info.biClrUsed, 3u);
  EXPECT_EQ(0, std::memcmp(table, bytes.data() + 54, 16)) << "table and first pixel bytes";
  for (size_t i = 16; i < sizeof table; ++i) ASSERT_EQ(table[i], 0xAB) << "byte " << i << " was changed";
}

TEST(BmpHeaders, ExtendedFormFailsOnShortFileOrNullBuffer) {
  ScratchDir dir;
  Bytes bytes = buildBmp(BmpRecipe{});
  writeBytes(dir.file("a.bmp"), bytes);
  bytes.resize(20);
  writeBytes(dir.file("short.bmp"), bytes);
  BITMAPFILEHEADER file_header{};
  BITMAPINFOHEADER info{};
  RGBQUAD table[256];
  EXPECT_EQ(LoadBITMAPFILEHeaderEx(dir.file("short.bmp").c_str(), &file_header, &info, table),
            BMPKIT_HEADER_EX_UNREADABLE);
  EXPECT_EQ(uint16_t{file_header.bfType}, 0) << "a failed read leaves the caller's header as it was";
  EXPECT_EQ(LoadBITMAPFILEHeaderEx(dir.file("a.bmp").c_str(), &file_header, &info, nullptr),
            BMPKIT_HEADER_EX_UNREADABLE);
  EXPECT_EQ(IsRealBITMAPFILEEx(dir.file("a.bmp").c_str(), nullptr, &info, table), BMPKIT_NOT_REAL);
}

}  // namespace
