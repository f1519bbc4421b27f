// Pictures written by EncodePNGFile2 are read back with libpng and compared pixel by pixel
// with what the DIB itself says.
#include <gtest/gtest.h>
#include <png.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "plover.h"
#include "vistelle_dib.h"
#include "vistelle_platform.h"
#include "writer_test_files.h"

namespace fs = std::filesystem;

namespace {

using writers_test::ReadBytes;
using writers_test::TempFolder;

struct Rgba {
  uint8_t r, g, b, a;
  bool operator==(const Rgba&) const = default;
};

// A SplitDib in two vectors sized exactly, so that a read past either block is caught by
// AddressSanitizer.
struct TestDib {
  std::vector<uint8_t> header;
  std::vector<uint8_t> bits;
  int width, height, bitCount;
  size_t stride;

  TestDib(int w, int h, int depth, unsigned tableEntries, uint32_t clrUsed = 0)
      : header(sizeof(BITMAPINFOHEADER) + 4 * tableEntries), width(w), height(h), bitCount(depth) {
    stride = (size_t(w) * depth + 31) / 32 * 4;
    bits.resize(stride * h);
    BITMAPINFOHEADER info{};
    info.biSize = sizeof info;
    info.biWidth = w;
    info.biHeight = h;
    info.biPlanes = 1;
    info.biBitCount = uint16_t(depth);
    info.biClrUsed = clrUsed;
    SetInfo(info);
    // Random colours and pixels; the row padding holds noise too.
    std::mt19937 random(uint32_t(w * 131 + h * 7 + depth));
    for (size_t i = sizeof info; i < header.size(); ++i) header[i] = uint8_t(random());
    for (auto& byte : bits) byte = uint8_t(random());
  }
  BITMAPINFOHEADER Info() const {
    BITMAPINFOHEADER info;
    std::memcpy(&info, header.data(), sizeof info);
    return info;
  }
  void SetInfo(const BITMAPINFOHEADER& info) { std::memcpy(header.data(), &info, sizeof info); }
  uint8_t* Row(int fromTop) { return bits.data() + size_t(height - 1 - fromTop) * stride; }
  const uint8_t* Row(int fromTop) const { return bits.data() + size_t(height - 1 - fromTop) * stride; }
  unsigned TableEntries() const { return unsigned((header.size() - sizeof(BITMAPINFOHEADER)) / 4); }

  unsigned Index(int x, int y) const {
    const unsigned bit = unsigned(x) * bitCount;
    return (Row(y)[bit / 8] >> (8 - bitCount - bit % 8)) & ((1u << bitCount) - 1);
  }
  void SetIndex(int x, int y, unsigned value) {
    const unsigned bit = unsigned(x) * bitCount, mask = (1u << bitCount) - 1;
    const unsigned shift = 8 - bitCount - bit % 8;
    uint8_t& byte = Row(y)[bit / 8];
    byte = uint8_t((byte & ~(mask << shift)) | (value << shift));
  }
  int32_t Write(const fs::path& target, int32_t mode) const {
    return EncodePNGFile2(header.data(), bits.data(), target.c_str(), mode);
  }
};

// Five bits widen by repeating their top bits, as Qt shows such pictures: 0 -> 0, 31 -> 255.
uint8_t Scale5(unsigned v) { return uint8_t(v << 3 | v >> 2); }

// What the DIB shows at (x, y), counted from the top; `opaque` for a 32-bit picture whose
// fourth byte is padding.
Rgba ExpectedPixel(const TestDib& dib, int x, int y, bool opaque) {
  const uint8_t* row = dib.Row(y);
  switch (dib.bitCount) {
    case 16: {
      const unsigned v = row[2 * x] | row[2 * x + 1] << 8;
      return {Scale5(v >> 10 & 31), Scale5(v >> 5 & 31), Scale5(v & 31), 255};
    }
    case 24: return {row[3 * x + 2], row[3 * x + 1], row[3 * x], 255};
    case 32: return {row[4 * x + 2], row[4 * x + 1], row[4 * x], opaque ? uint8_t(255) : row[4 * x + 3]};
    default: {
      const unsigned index = dib.Index(x, y);
      if (index >= dib.TableEntries()) return {0, 0, 0, 255};
      const uint8_t* quad = dib.header.data() + sizeof(BITMAPINFOHEADER) + 4 * index;
      return {quad[2], quad[1], quad[0], 255};
    }
  }
}

struct DecodedPng {
  uint32_t width = 0, height = 0;
  std::vector<Rgba> pixels;
};

DecodedPng Decode(const std::vector<uint8_t>& file) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  DecodedPng decoded;
  if (!png_image_begin_read_from_memory(&image, file.data(), file.size())) return decoded;
  image.format = PNG_FORMAT_RGBA;
  decoded.pixels.resize(size_t(image.width) * image.height);
  if (!png_image_finish_read(&image, nullptr, decoded.pixels.data(), 0, nullptr)) {
    decoded.pixels.clear();
    return decoded;
  }
  decoded.width = image.width;
  decoded.height = image.height;
  return decoded;
}

uint32_t BigEndian32(const uint8_t* p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

// The IHDR fields that tell how the picture was stored.
struct PngHeader {
  int bitDepth, colorType, interlace;
};
PngHeader HeaderOf(const std::vector<uint8_t>& file) {
  EXPECT_GE(file.size(), 33u);
  EXPECT_EQ(0, std::memcmp(file.data() + 12, "IHDR", 4));
  return {file[24], file[25], file[28]};
}

// The data length of the first chunk of this type, or -1 when the file has none.
long ChunkLength(const std::vector<uint8_t>& file, const char* type) {
  for (size_t at = 8; at + 8 <= file.size();) {
    const uint32_t length = BigEndian32(&file[at]);
    if (std::memcmp(&file[at + 4], type, 4) == 0) return long(length);
    at += 12 + size_t(length);
  }
  return -1;
}

// pngcheck, a checker apart from libpng, reads the whole file without a complaint.
bool PngcheckAccepts(const fs::path& file) {
  const std::string command = "pngcheck -q '" + file.string() + "' >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

void ExpectPixelsMatch(const TestDib& dib, const DecodedPng& png, bool opaque) {
  ASSERT_EQ(png.width, uint32_t(dib.width));
  ASSERT_EQ(png.height, uint32_t(dib.height));
  int mismatches = 0;
  for (int y = 0; y < dib.height; ++y) {
    for (int x = 0; x < dib.width; ++x) {
      const Rgba want = ExpectedPixel(dib, x, y, opaque), got = png.pixels[size_t(y) * dib.width + x];
      if (want == got || ++mismatches > 3) continue;
      ADD_FAILURE() << "pixel " << x << "," << y << ": want " << int(want.r) << " " << int(want.g) << " "
                    << int(want.b) << " " << int(want.a) << ", got " << int(got.r) << " " << int(got.g)
                    << " " << int(got.b) << " " << int(got.a);
    }
  }
  EXPECT_EQ(mismatches, 0);
}

// ---- every depth, with and without interlacing ----

struct DepthCase {
  int bitCount;
  int colorType;
};

void PrintTo(const DepthCase& c, std::ostream* out) { *out << c.bitCount << " bits"; }

class PngRoundTrip : public testing::TestWithParam<std::tuple<DepthCase, int32_t>> {};

TEST_P(PngRoundTrip, DecodesToTheDibsOwnPixels) {
  const auto [depth, mode] = GetParam();
  // An odd width leaves padding bits and bytes in every row; they hold noise.
  const TestDib dib(37, 19, depth.bitCount, depth.bitCount <= 8 ? 1u << depth.bitCount : 0);
  TempFolder folder;
  const fs::path target = folder.path() / "out.png";
  ASSERT_EQ(dib.Write(target, mode), PLOVER_OK);

  const auto file = ReadBytes(target);
  const PngHeader header = HeaderOf(file);
  EXPECT_EQ(header.colorType, depth.colorType);
  EXPECT_EQ(header.bitDepth, depth.colorType == PNG_COLOR_TYPE_PALETTE ? depth.bitCount : 8);
  EXPECT_EQ(header.interlace, (mode & PLOVER_MODE_INTERLACE) ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE);
  EXPECT_EQ(ChunkLength(file, "sBIT") > 0, depth.bitCount == 16);
  ExpectPixelsMatch(dib, Decode(file), false);
  EXPECT_TRUE(PngcheckAccepts(target));
  EXPECT_EQ(folder.Names(), std::set<std::string>{"out.png"});
}

INSTANTIATE_TEST_SUITE_P(
    EveryDepth, PngRoundTrip,
    testing::Combine(testing::Values(DepthCase{1, PNG_COLOR_TYPE_PALETTE}, DepthCase{4, PNG_COLOR_TYPE_PALETTE},
                                     DepthCase{8, PNG_COLOR_TYPE_PALETTE}, DepthCase{16, PNG_COLOR_TYPE_RGB},
                                     DepthCase{24, PNG_COLOR_TYPE_RGB}, DepthCase{32, PNG_COLOR_TYPE_RGB_ALPHA}),
                     testing::Values(int32_t{2}, int32_t{PLOVER_MODE_INTERLACE | 3})),
    [](const auto& info) {
      return std::to_string(std::get<0>(info.param).bitCount) + "bit_mode" + std::to_string(std::get<1>(info.param));
    });

// ---- colour tables ----

TEST(PngPalette, ShortTableIsReadOnlyAsFarAsItGoesAndCoversEveryUsedIndex) {
  // Two entries in the table, pixels using indices up to 3, noise in the padding nibble.
  TestDib dib(5, 4, 4, 2, 2);
  std::mt19937 random(5);
  for (int y = 0; y < dib.height; ++y) {
    std::memset(dib.Row(y), 0xFF, dib.stride);
    for (int x = 0; x < dib.width; ++x) dib.SetIndex(x, y, random() % 4);
  }
  dib.SetIndex(0, 0, 3);
  TempFolder folder;
  ASSERT_EQ(dib.Write(folder.path() / "a.png", 2), PLOVER_OK);
  const auto file = ReadBytes(folder.path() / "a.png");
  EXPECT_EQ(ChunkLength(file, "PLTE"), 3 * 4);
  ExpectPixelsMatch(dib, Decode(file), false);
}

TEST(PngPalette, ClrUsedAboveTheDepthReadsOnlyTheDepthsEntries) {
  const TestDib dib(9, 3, 1, 2, 300);
  TempFolder folder;
  ASSERT_EQ(dib.Write(folder.path() / "a.png", 2), PLOVER_OK);
  const auto file = ReadBytes(folder.path() / "a.png");
  EXPECT_EQ(ChunkLength(file, "PLTE"), 3 * 2);
  ExpectPixelsMatch(dib, Decode(file), false);
}

// The blocks a plug-in hands back: the header block holds biClrUsed entries, or fewer than the
// header claims. Nothing past either block is read, locked moveable blocks included.
TEST(PngPalette, PlatformBlocksBoundTheTableAndTheRows) {
  TestDib dib(6, 3, 8, 2, 0);  // two entries held, biClrUsed 0 claims 256
  for (int y = 0; y < dib.height; ++y) {
    for (int x = 0; x < dib.width; ++x) dib.SetIndex(x, y, unsigned(x % 3));
  }
  TempFolder folder;
  for (const uint32_t flags : {LPTR, LHND}) {
    SCOPED_TRACE(flags == LHND ? "moveable" : "fixed");
    HLOCAL header = LocalAlloc(flags, dib.header.size());
    HLOCAL bits = LocalAlloc(flags, dib.bits.size());
    HLOCAL short_bits = LocalAlloc(flags, dib.bits.size() - 1);
    std::memcpy(LocalLock(header), dib.header.data(), dib.header.size());
    std::memcpy(LocalLock(bits), dib.bits.data(), dib.bits.size());
    const auto target = folder.path() / "a.png";
    ASSERT_EQ(EncodePNGFile2(LocalLock(header), LocalLock(bits), target.c_str(), 2), PLOVER_OK);
    const auto file = ReadBytes(target);
    EXPECT_EQ(ChunkLength(file, "PLTE"), 3 * 3) << "two held entries and black for index 2";
    ExpectPixelsMatch(dib, Decode(file), false);
    EXPECT_EQ(EncodePNGFile2(LocalLock(header), LocalLock(short_bits), target.c_str(), 2), PLOVER_ERR_HEADER);
    for (HLOCAL block : {header, bits, short_bits}) {
      while (LocalUnlock(block)) {}
      LocalFree(block);
    }
  }
}

// ---- the fourth byte of 32-bit pictures ----

TEST(PngAlpha, UniformFourthByteIsWrittenAsOpaqueRgb) {
  for (const uint8_t fourth : {uint8_t{0}, uint8_t{255}}) {
    TestDib dib(6, 5, 32, 0);
    for (size_t i = 3; i < dib.bits.size(); i += 4) dib.bits[i] = fourth;
    TempFolder folder;
    ASSERT_EQ(dib.Write(folder.path() / "a.png", 2), PLOVER_OK);
    const auto file = ReadBytes(folder.path() / "a.png");
    EXPECT_EQ(HeaderOf(file).colorType, PNG_COLOR_TYPE_RGB) << int(fourth);
    ExpectPixelsMatch(dib, Decode(file), true);
  }
}

// ---- the mode word ----

TEST(PngMode, StrongestCompressesBetterThanFastest) {
  // Smooth ramps with a little noise: something zlib's levels tell apart.
  TestDib dib(256, 128, 24, 0);
  std::mt19937 random(1);
  for (int y = 0; y < dib.height; ++y) {
    for (int x = 0; x < dib.width; ++x) {
      uint8_t* p = dib.Row(y) + 3 * x;
      p[0] = uint8_t(x + random() % 3);
      p[1] = uint8_t(y * 2);
      p[2] = uint8_t((x ^ y) & 0xF0);
    }
  }
  TempFolder folder;
  ASSERT_EQ(dib.Write(folder.path() / "strong.png", 3), PLOVER_OK);
  ASSERT_EQ(dib.Write(folder.path() / "fast.png", 1), PLOVER_OK);
  EXPECT_LT(fs::file_size(folder.path() / "strong.png"), fs::file_size(folder.path() / "fast.png"));
}

TEST(PngMode, LevelZeroAndUnusedBitsWriteTheNormalFile) {
  const TestDib dib(40, 30, 24, 0);
  TempFolder folder;
  ASSERT_EQ(dib.Write(folder.path() / "normal.png", 2), PLOVER_OK);
  const auto normal = ReadBytes(folder.path() / "normal.png");
  for (const int32_t mode : {int32_t{0}, int32_t(0xFFFFFFF8u | 2)}) {
    ASSERT_EQ(dib.Write(folder.path() / "other.png", mode), PLOVER_OK);
    EXPECT_EQ(ReadBytes(folder.path() / "other.png"), normal) << mode;
  }
}

// ---- picture data compressed in slices on several threads ----

// The 451 x 300 photograph tiled 3 x 3, every other tile mirrored so that the seams are smooth:
// 3.6 MB of rows, so the picture data is compressed in many slices.
TestDib TiledPhoto() {
  const auto file = ReadBytes(fs::path(VISTELLE_FIXTURES) / "bmp24/chelsea-451x300.bmp");
  BITMAPINFOHEADER photo;
  std::memcpy(&photo, file.data() + 14, sizeof photo);
  const uint32_t offset = file[10] | file[11] << 8 | file[12] << 16 | uint32_t(file[13]) << 24;
  const int w = photo.biWidth, h = photo.biHeight;
  const size_t stride = (size_t(w) * 3 + 3) / 4 * 4;
  TestDib dib(3 * w, 3 * h, 24, 0);
  for (int y = 0; y < dib.height; ++y) {
    const int tileY = y / h, inY = tileY % 2 ? h - 1 - y % h : y % h;
    const uint8_t* source = file.data() + offset + size_t(h - 1 - inY) * stride;
    for (int x = 0; x < dib.width; ++x) {
      const int tileX = x / w, inX = tileX % 2 ? w - 1 - x % w : x % w;
      std::memcpy(dib.Row(y) + 3 * x, source + 3 * inX, 3);
    }
  }
  return dib;
}

// The same picture as libpng writes it on its own at a zlib level.
size_t LibpngSize(const TestDib& dib, int level, bool interlaced) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  size_t size = 0;
  png_set_write_fn(
      png, &size, [](png_structp p, png_bytep, png_size_t n) { *static_cast<size_t*>(png_get_io_ptr(p)) += n; },
      nullptr);
  png_set_IHDR(png, info, dib.width, dib.height, 8, PNG_COLOR_TYPE_RGB,
               interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, level);
  png_write_info(png, info);
  png_set_bgr(png);
  const int passes = png_set_interlace_handling(png);
  for (int pass = 0; pass < passes; ++pass) {
    for (int y = 0; y < dib.height; ++y) png_write_row(png, dib.Row(y));
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return size;
}

// Sets VISTELLE_PNG_THREADS for the life of the object.
class WriterThreads {
 public:
  explicit WriterThreads(const char* count) { setenv("VISTELLE_PNG_THREADS", count, 1); }
  ~WriterThreads() { unsetenv("VISTELLE_PNG_THREADS"); }
};

TEST(PngSlices, PhotoIsValidExactAndAsSmallAsLibpngsOwnAtEveryLevelAndInterlaced) {
  const TestDib dib = TiledPhoto();
  TempFolder folder;
  const std::pair<int32_t, int> cases[] = {{1, 1}, {2, 6}, {3, 9}, {PLOVER_MODE_INTERLACE | 2, 6}};
  for (const auto& [mode, level] : cases) {
    const bool interlaced = mode & PLOVER_MODE_INTERLACE;
    const fs::path target = folder.path() / ("mode" + std::to_string(mode) + ".png");
    ASSERT_EQ(dib.Write(target, mode), PLOVER_OK);
    const auto file = ReadBytes(target);
    EXPECT_TRUE(PngcheckAccepts(target)) << mode;
    ExpectPixelsMatch(dib, Decode(file), false);
    EXPECT_LE(double(file.size()), 1.01 * double(LibpngSize(dib, level, interlaced))) << mode;
  }
}

TEST(PngSlices, BytesDoNotDependOnTheThreadCount) {
  const TestDib dib = TiledPhoto();
  TempFolder folder;
  std::vector<std::vector<uint8_t>> files;
  for (const char* threads : {"1", "3", "16", "not a number"}) {
    const WriterThreads setting(threads);
    ASSERT_EQ(dib.Write(folder.path() / "a.png", 2), PLOVER_OK) << threads;
    files.push_back(ReadBytes(folder.path() / "a.png"));
  }
  for (size_t i = 1; i < files.size(); ++i) EXPECT_EQ(files[i], files[0]) << i;
}

// ---- refused pictures ----

TEST(PngRefused, BadArgumentsAndHeadersGiveTheirCodeAndNoFile) {
  struct Case {
    const char* what;
    void (*change)(BITMAPINFOHEADER&);
    int32_t result;
  };
  const Case cases[] = {
      {"biSize 39", [](BITMAPINFOHEADER& h) { h.biSize = 39; }, PLOVER_ERR_HEADER},
      {"biSize 125", [](BITMAPINFOHEADER& h) { h.biSize = 125; }, PLOVER_ERR_HEADER},
      {"width 0", [](BITMAPINFOHEADER& h) { h.biWidth = 0; }, PLOVER_ERR_HEADER},
      {"width -3", [](BITMAPINFOHEADER& h) { h.biWidth = -3; }, PLOVER_ERR_HEADER},
      {"top-down", [](BITMAPINFOHEADER& h) { h.biHeight = -4; }, PLOVER_ERR_HEADER},
      {"RLE8", [](BITMAPINFOHEADER& h) { h.biCompression = BI_RLE8; }, PLOVER_ERR_FORMAT},
      {"bitfields", [](BITMAPINFOHEADER& h) { h.biCompression = BI_BITFIELDS; }, PLOVER_ERR_FORMAT},
      {"2 bits", [](BITMAPINFOHEADER& h) { h.biBitCount = 2; }, PLOVER_ERR_FORMAT},
      {"0 bits", [](BITMAPINFOHEADER& h) { h.biBitCount = 0; }, PLOVER_ERR_FORMAT},
      {"64 bits", [](BITMAPINFOHEADER& h) { h.biBitCount = 64; }, PLOVER_ERR_FORMAT},
      {"wide", [](BITMAPINFOHEADER& h) { h.biWidth = PLOVER_MAX_DIMENSION + 1; }, PLOVER_ERR_TOO_LARGE},
      {"tall", [](BITMAPINFOHEADER& h) { h.biHeight = 0x7FFFFFFF; }, PLOVER_ERR_TOO_LARGE},
  };
  TempFolder folder;
  const fs::path target = folder.path() / "bad.png";
  for (const Case& c : cases) {
    TestDib dib(4, 4, 24, 0);
    BITMAPINFOHEADER info = dib.Info();
    c.change(info);
    dib.SetInfo(info);
    EXPECT_EQ(dib.Write(target, 2), c.result) << c.what;
  }
  const TestDib dib(4, 4, 24, 0);
  EXPECT_EQ(EncodePNGFile2(nullptr, dib.bits.data(), target.c_str(), 2), PLOVER_ERR_ARGUMENT);
  EXPECT_EQ(EncodePNGFile2(dib.header.data(), nullptr, target.c_str(), 2), PLOVER_ERR_ARGUMENT);
  EXPECT_EQ(EncodePNGFile2(dib.header.data(), dib.bits.data(), nullptr, 2), PLOVER_ERR_ARGUMENT);
  EXPECT_EQ(EncodePNGFile2(dib.header.data(), dib.bits.data(), "", 2), PLOVER_ERR_ARGUMENT);
  EXPECT_TRUE(folder.Names().empty());
}

}  // namespace
