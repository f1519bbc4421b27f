// Pictures written by EncodeJPEGFile2 are read back with libjpeg and compared with the DIB.
#include <gtest/gtest.h>

#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "kestrel.h"
#include "vistelle_dib.h"
#include "vistelle_platform.h"
#include "writer_test_files.h"

namespace fs = std::filesystem;

namespace {

using writers_test::ReadBytes;
using writers_test::TempFolder;

// A 24-bit SplitDib in two vectors sized exactly, so that a read past either block is caught
// by AddressSanitizer.
struct TestDib {
  std::vector<uint8_t> header = std::vector<uint8_t>(sizeof(BITMAPINFOHEADER));
  std::vector<uint8_t> bits;
  int width, height;
  size_t stride;

  // Ramps that differ per channel, so a swapped channel shows as a large error; the row
  // padding holds noise.
  TestDib(int w, int h, int bitCount = 24) : width(w), height(h) {
    stride = (size_t(w) * bitCount + 31) / 32 * 4;
    bits.assign(stride * h, 0xA5);
    BITMAPINFOHEADER info{};
    info.biSize = sizeof info;
    info.biWidth = w;
    info.biHeight = h;
    info.biPlanes = 1;
    info.biBitCount = uint16_t(bitCount);
    SetInfo(info);
    if (bitCount != 24) return;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        uint8_t* bgr = Row(y) + 3 * x;
        bgr[2] = uint8_t(x * 255 / w);
        bgr[1] = uint8_t(y * 255 / h);
        bgr[0] = uint8_t(255 - x * 255 / w);
      }
    }
  }
  BITMAPINFOHEADER Info() const {
    BITMAPINFOHEADER info;
    std::memcpy(&info, header.data(), sizeof info);
    return info;
  }
  void SetInfo(const BITMAPINFOHEADER& info) { std::memcpy(header.data(), &info, sizeof info); }
  uint8_t* Row(int fromTop) { return bits.data() + size_t(height - 1 - fromTop) * stride; }
  const uint8_t* Row(int fromTop) const { return bits.data() + size_t(height - 1 - fromTop) * stride; }
  int32_t Write(const fs::path& target, int32_t word) const {
    return EncodeJPEGFile2(header.data(), bits.data(), target.c_str(), word);
  }
};

struct DecodedJpeg {
  bool ok = false;
  uint32_t width = 0, height = 0;
  bool progressive = false;
  std::vector<uint8_t> rgb;
};

struct DecodeTrap {
  jpeg_error_mgr manager;
  jmp_buf jump;
};

DecodedJpeg Decode(const std::vector<uint8_t>& file) {
  DecodedJpeg decoded;
  jpeg_decompress_struct codec{};
  DecodeTrap trap{};
  codec.err = jpeg_std_error(&trap.manager);
  trap.manager.error_exit = [](j_common_ptr c) { longjmp(reinterpret_cast<DecodeTrap*>(c->err)->jump, 1); };
  if (setjmp(trap.jump)) {
    jpeg_destroy_decompress(&codec);
    return DecodedJpeg{};
  }
  jpeg_create_decompress(&codec);
  jpeg_mem_src(&codec, file.data(), file.size());
  jpeg_read_header(&codec, TRUE);
  decoded.progressive = jpeg_has_multiple_scans(&codec);
  codec.out_color_space = JCS_RGB;
  jpeg_start_decompress(&codec);
  decoded.width = codec.output_width;
  decoded.height = codec.output_height;
  decoded.rgb.resize(size_t(decoded.width) * decoded.height * 3);
  while (codec.output_scanline < codec.output_height) {
    JSAMPROW row = decoded.rgb.data() + size_t(codec.output_scanline) * decoded.width * 3;
    jpeg_read_scanlines(&codec, &row, 1);
  }
  jpeg_finish_decompress(&codec);
  jpeg_destroy_decompress(&codec);
  decoded.ok = true;
  return decoded;
}

// Mean absolute difference per channel value between the DIB and the decoded picture.
double MeanAbsoluteError(const TestDib& dib, const DecodedJpeg& jpeg) {
  double total = 0;
  for (int y = 0; y < dib.height; ++y) {
    for (int x = 0; x < dib.width; ++x) {
      const uint8_t* bgr = dib.Row(y) + 3 * x;
      const uint8_t* rgb = &jpeg.rgb[(size_t(y) * dib.width + x) * 3];
      total += std::abs(rgb[0] - bgr[2]) + std::abs(rgb[1] - bgr[1]) + std::abs(rgb[2] - bgr[0]);
    }
  }
  return total / (3.0 * dib.width * dib.height);
}

// ---- decoding back ----

TEST(JpegRoundTrip, EveryOptionDecodesCloseToTheDib) {
  const int32_t words[] = {80, 80 | KESTREL_WORD_OPTIMIZE, 80 | KESTREL_WORD_PROGRESSIVE,
                           80 | KESTREL_WORD_OPTIMIZE | KESTREL_WORD_PROGRESSIVE, 100};
  const TestDib dib(61, 47);  // 183 bytes of pixels in a 184-byte row
  TempFolder folder;
  for (const int32_t word : words) {
    SCOPED_TRACE(word);
    ASSERT_EQ(dib.Write(folder.path() / "a.jpg", word), KESTREL_OK);
    const DecodedJpeg jpeg = Decode(ReadBytes(folder.path() / "a.jpg"));
    ASSERT_TRUE(jpeg.ok);
    EXPECT_EQ(jpeg.width, 61u);
    EXPECT_EQ(jpeg.height, 47u);
    EXPECT_EQ(jpeg.progressive, (word & KESTREL_WORD_PROGRESSIVE) != 0);
    EXPECT_LT(MeanAbsoluteError(dib, jpeg), 2.5);
  }
  EXPECT_EQ(folder.Names(), std::set<std::string>{"a.jpg"});
}

// ---- the quality word ----

TEST(JpegWord, QualityAndHuffmanOptimisationChangeTheSize) {
  TestDib dib(128, 96);
  std::mt19937 random(3);
  for (int y = 0; y < dib.height; ++y) {
    for (int x = 0; x < 3 * dib.width; ++x) dib.Row(y)[x] = uint8_t(dib.Row(y)[x] + random() % 24);
  }
  TempFolder folder;
  const auto size_of = [&](int32_t word) {
    EXPECT_EQ(dib.Write(folder.path() / "a.jpg", word), KESTREL_OK);
    return fs::file_size(folder.path() / "a.jpg");
  };
  EXPECT_LT(size_of(30), size_of(95));
  EXPECT_LT(size_of(80 | KESTREL_WORD_OPTIMIZE), size_of(80));
}

TEST(JpegWord, QualityIsClampedAndUnusedBitsAreIgnored) {
  struct Pair {
    int32_t word, same_as;
  };
  const Pair pairs[] = {{0, 1}, {255, 100}, {101, 100}, {int32_t(0xFFFFFC00u | 80), 80}};
  const TestDib dib(33, 20);
  TempFolder folder;
  for (const Pair& pair : pairs) {
    ASSERT_EQ(dib.Write(folder.path() / "a.jpg", pair.word), KESTREL_OK);
    ASSERT_EQ(dib.Write(folder.path() / "b.jpg", pair.same_as), KESTREL_OK);
    EXPECT_EQ(ReadBytes(folder.path() / "a.jpg"), ReadBytes(folder.path() / "b.jpg")) << pair.word;
  }
}

// ---- refused pictures ----

TEST(JpegRefused, OtherDepthsAndBadHeadersGiveTheirCodeAndNoFile) {
  struct Case {
    const char* what;
    void (*change)(BITMAPINFOHEADER&);
    int32_t result;
  };
  const Case cases[] = {
      {"biSize 39", [](BITMAPINFOHEADER& h) { h.biSize = 39; }, KESTREL_ERR_HEADER},
      {"biSize 125", [](BITMAPINFOHEADER& h) { h.biSize = 125; }, KESTREL_ERR_HEADER},
      {"width 0", [](BITMAPINFOHEADER& h) { h.biWidth = 0; }, KESTREL_ERR_HEADER},
      {"height 0", [](BITMAPINFOHEADER& h) { h.biHeight = 0; }, KESTREL_ERR_HEADER},
      {"top-down", [](BITMAPINFOHEADER& h) { h.biHeight = -4; }, KESTREL_ERR_HEADER},
      {"1 bit", [](BITMAPINFOHEADER& h) { h.biBitCount = 1; }, KESTREL_ERR_FORMAT},
      {"8 bits", [](BITMAPINFOHEADER& h) { h.biBitCount = 8; }, KESTREL_ERR_FORMAT},
      {"16 bits", [](BITMAPINFOHEADER& h) { h.biBitCount = 16; }, KESTREL_ERR_FORMAT},
      {"32 bits", [](BITMAPINFOHEADER& h) { h.biBitCount = 32; }, KESTREL_ERR_FORMAT},
      {"RLE8", [](BITMAPINFOHEADER& h) { h.biCompression = BI_RLE8; }, KESTREL_ERR_FORMAT},
      {"wide", [](BITMAPINFOHEADER& h) { h.biWidth = KESTREL_MAX_DIMENSION + 1; }, KESTREL_ERR_TOO_LARGE},
      {"tall", [](BITMAPINFOHEADER& h) { h.biHeight = 0x7FFFFFFF; }, KESTREL_ERR_TOO_LARGE},
  };
  TempFolder folder;
  const fs::path target = folder.path() / "bad.jpg";
  for (const Case& c : cases) {
    TestDib dib(4, 4);
    BITMAPINFOHEADER info = dib.Info();
    c.change(info);
    dib.SetInfo(info);
    EXPECT_EQ(dib.Write(target, 80), c.result) << c.what;
  }
  const TestDib dib(4, 4);
  EXPECT_EQ(EncodeJPEGFile2(nullptr, dib.bits.data(), target.c_str(), 80), KESTREL_ERR_ARGUMENT);
  EXPECT_EQ(EncodeJPEGFile2(dib.header.data(), nullptr, target.c_str(), 80), KESTREL_ERR_ARGUMENT);
  EXPECT_EQ(EncodeJPEGFile2(dib.header.data(), dib.bits.data(), nullptr, 80), KESTREL_ERR_ARGUMENT);
  EXPECT_EQ(EncodeJPEGFile2(dib.header.data(), dib.bits.data(), "", 80), KESTREL_ERR_ARGUMENT);
  EXPECT_TRUE(folder.Names().empty());
}

// ---- blocks of the platform layer ----

TEST(JpegRefused, PlatformBlocksSmallerThanTheHeaderSaysAreNotReadPast) {
  const TestDib picture(9, 5);
  HLOCAL header = LocalAlloc(LPTR, picture.header.size());
  HLOCAL short_header = LocalAlloc(LPTR, 39);
  HLOCAL short_bits = LocalAlloc(LPTR, picture.bits.size() - 1);
  std::memcpy(header, picture.header.data(), picture.header.size());
  std::memcpy(short_header, picture.header.data(), 39);
  TempFolder folder;
  const auto target = folder.path() / "a.jpg";
  EXPECT_EQ(EncodeJPEGFile2(short_header, picture.bits.data(), target.c_str(), 80), KESTREL_ERR_HEADER);
  EXPECT_EQ(EncodeJPEGFile2(header, short_bits, target.c_str(), 80), KESTREL_ERR_HEADER);
  EXPECT_TRUE(folder.Names().empty());
  for (HLOCAL block : {header, short_header, short_bits}) LocalFree(block);
}

}  // namespace
