#include <gtest/gtest.h>

#include <QGuiApplication>

#include <cstring>
#include <functional>
#include <vector>

#include "display_conversion.h"
#include "viewer_test_support.h"
#include "vistelle_platform.h"

using vistelle::CreateDibBitmap;
using vistelle::DibToPicture;

namespace {

// A SplitDib in platform blocks, released with the object.
struct TestDib {
  SplitDib dib{};
  TestDib(int bits, int width, int height, const std::vector<QRgb>& table, uint32_t compression = BI_RGB,
          size_t extra_bytes = SIZE_MAX) {
    const size_t table_bytes = extra_bytes != SIZE_MAX ? extra_bytes : table.size() * 4;
    dib.header = LocalAlloc(LPTR, sizeof(BITMAPINFOHEADER) + table_bytes);
    auto* header = static_cast<BITMAPINFOHEADER*>(dib.header);
    header->biSize = 40;
    header->biWidth = width;
    header->biHeight = height;
    header->biPlanes = 1;
    header->biBitCount = static_cast<uint16_t>(bits);
    header->biCompression = compression;
    auto* quads = reinterpret_cast<uint8_t*>(header + 1);
    for (size_t i = 0; i < table.size() && 4 * i + 4 <= table_bytes; ++i) {
      quads[4 * i] = static_cast<uint8_t>(qBlue(table[i]));
      quads[4 * i + 1] = static_cast<uint8_t>(qGreen(table[i]));
      quads[4 * i + 2] = static_cast<uint8_t>(qRed(table[i]));
    }
    stride = (width * bits + 31) / 32 * 4;
    dib.bits = LocalAlloc(LPTR, static_cast<size_t>(stride) * (height < 0 ? -height : height));
  }
  ~TestDib() {
    LocalFree(dib.header);
    LocalFree(dib.bits);
  }
  uint8_t* row(int stored) { return static_cast<uint8_t*>(dib.bits) + stored * stride; }
  int stride = 0;
};

const std::vector<QRgb> kFour = {qRgb(10, 20, 30), qRgb(200, 100, 50), qRgb(0, 255, 0), qRgb(1, 2, 3)};

struct DepthCase {
  int bits;
  std::function<void(TestDib&)> fill;  // writes the bottom stored row = picture's last row
  QRgb expected_bottom_left;
  QRgb expected_bottom_second;
  qsizetype palette_entries;
};

}  // namespace

class DisplayConversion : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { EnsureGuiApplication(); }
};

TEST_F(DisplayConversion, EveryDepthShowsTheDibsOwnPixels) {
  const DepthCase cases[] = {
      {1, [](TestDib& d) { d.row(0)[0] = 0x40; }, kFour[0], kFour[1], 0},
      {4, [](TestDib& d) { d.row(0)[0] = 0x31; }, kFour[3], kFour[1], 16},
      {8, [](TestDib& d) { d.row(0)[0] = 2; d.row(0)[1] = 1; }, kFour[2], kFour[1], 256},
      {16, [](TestDib& d) { uint16_t p[2] = {0x7C00, 0x001F}; std::memcpy(d.row(0), p, 4); },
       qRgb(255, 0, 0), qRgb(0, 0, 255), 0},
      {24, [](TestDib& d) { uint8_t p[6] = {1, 2, 3, 4, 5, 6}; std::memcpy(d.row(0), p, 6); },
       qRgb(3, 2, 1), qRgb(6, 5, 4), 0},
      {32, [](TestDib& d) { uint8_t p[8] = {1, 2, 3, 0, 4, 5, 6, 0x80}; std::memcpy(d.row(0), p, 8); },
       qRgb(3, 2, 1), qRgb(6, 5, 4), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bits);
    // 3 x 2 with a padded stride; the top row stays zero.
    TestDib dib(c.bits, 3, 2, c.bits <= 8 ? kFour : std::vector<QRgb>{});
    c.fill(dib);
    QList<QRgb> palette;
    const QImage image = CreateDibBitmap(dib.dib, palette);
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.size(), QSize(3, 2));
    EXPECT_EQ(image.pixel(0, 1), c.expected_bottom_left);
    EXPECT_EQ(image.pixel(1, 1), c.expected_bottom_second);
    EXPECT_EQ(palette.size(), c.palette_entries);
    if (c.palette_entries) {
      EXPECT_EQ(palette.mid(0, 4), QList<QRgb>(kFour.begin(), kFour.end()));
    }
    QPixmap picture;
    DibToPicture(dib.dib, picture);
    ASSERT_FALSE(picture.isNull());
    EXPECT_EQ(picture.toImage().pixel(1, 1) | 0xFF000000u, c.expected_bottom_second);
  }
}

TEST_F(DisplayConversion, TopDownRowsAndBitFields) {
  TestDib top_down(24, 1, -2, {});
  top_down.row(0)[2] = 255;  // first stored row is the top row
  QList<QRgb> palette;
  EXPECT_EQ(CreateDibBitmap(top_down.dib, palette).pixel(0, 0), qRgb(255, 0, 0));

  TestDib rgb565(16, 1, 1, {}, BI_BITFIELDS, 12);
  const uint32_t masks[3] = {0xF800, 0x07E0, 0x001F};
  std::memcpy(static_cast<uint8_t*>(rgb565.dib.header) + 40, masks, sizeof masks);
  const uint16_t green = 0x07E0;
  std::memcpy(rgb565.row(0), &green, 2);
  EXPECT_EQ(CreateDibBitmap(rgb565.dib, palette).pixel(0, 0), qRgb(0, 255, 0));
}

TEST_F(DisplayConversion, ShortColourTableIsReadOnlyAsFarAsItGoes) {
  // Two entries in a block made for two, while the picture claims 256 colours.
  TestDib dib(8, 2, 1, kFour, BI_RGB, 8);
  dib.row(0)[0] = 1;
  dib.row(0)[1] = 200;
  QList<QRgb> palette;
  const QImage image = CreateDibBitmap(dib.dib, palette);
  ASSERT_FALSE(image.isNull());
  EXPECT_EQ(image.pixel(0, 0), kFour[1]);
  EXPECT_EQ(image.pixel(1, 0), qRgb(0, 0, 0));
  EXPECT_EQ(palette.size(), 256);
}

TEST_F(DisplayConversion, LockedMoveableBlocksBoundTheTableToo) {
  // Plug-ins may hand back moveable blocks; the viewer shows them through the locked addresses.
  HLOCAL header_handle = LocalAlloc(LHND, sizeof(BITMAPINFOHEADER) + 8);
  HLOCAL bits_handle = LocalAlloc(LHND, 4);
  auto* header = static_cast<BITMAPINFOHEADER*>(LocalLock(header_handle));
  header->biSize = 40;
  header->biWidth = 2;
  header->biHeight = 1;
  header->biPlanes = 1;
  header->biBitCount = 8;
  auto* quads = reinterpret_cast<uint8_t*>(header + 1);
  quads[4] = 50, quads[5] = 100, quads[6] = 200;
  auto* bits = static_cast<uint8_t*>(LocalLock(bits_handle));
  bits[0] = 1;
  bits[1] = 2;
  QList<QRgb> palette;
  const QImage image = CreateDibBitmap(SplitDib{header, bits}, palette);
  ASSERT_FALSE(image.isNull());
  EXPECT_EQ(image.pixel(0, 0), qRgb(200, 100, 50));
  EXPECT_EQ(image.pixel(1, 0), qRgb(0, 0, 0)) << "an entry the block does not hold is black";
  LocalUnlock(header_handle);
  LocalUnlock(bits_handle);
  LocalFree(header_handle);
  LocalFree(bits_handle);
}

TEST_F(DisplayConversion, NoPictureLeavesTheCallersVariableAlone) {
  QPixmap picture(5, 5);
  picture.fill(Qt::red);
  const qint64 before = picture.cacheKey();

  TestDib dib(24, 4, 4, {});
  SplitDib missing_bits{dib.dib.header, nullptr};
  SplitDib missing_header{nullptr, dib.dib.bits};
  EXPECT_EQ(DibToPicture(missing_bits, picture), 0);
  DibToPicture(missing_header, picture);

  auto* header = static_cast<BITMAPINFOHEADER*>(dib.dib.header);
  for (auto spoil : std::vector<std::function<void()>>{
           [&] { header->biHeight = 5; },           // more rows than the pixel block holds
           [&] { header->biHeight = 4; header->biBitCount = 3; },
           [&] { header->biBitCount = 24; header->biWidth = 0; },
           [&] { header->biWidth = 1 << 20; header->biHeight = 1 << 20; },
           [&] { header->biWidth = 4; header->biCompression = BI_RLE8; }}) {
    spoil();
    DibToPicture(dib.dib, picture);
  }
  EXPECT_EQ(picture.cacheKey(), before);
}

// A moveable copy of a block, as a plug-in may hand one over.
HLOCAL MoveableCopy(const void* block) {
  const size_t bytes = LocalSize(const_cast<void*>(block));
  HLOCAL copy = LocalAlloc(LHND, bytes);
  std::memcpy(LocalLock(copy), block, bytes);
  return copy;
}

TEST_F(DisplayConversion, AdoptedBlocksShowWhatTheCopyShows) {
  struct AdoptCase {
    int bits;
    int height;
    int width = 3;
  };
  // The last case is turned upright by several threads.
  for (const AdoptCase c : {AdoptCase{24, 3}, AdoptCase{24, 4}, AdoptCase{24, -3}, AdoptCase{8, 3}, AdoptCase{32, 2},
                            AdoptCase{24, 1001, 1500}}) {
    SCOPED_TRACE(testing::Message() << c.bits << " bits, height " << c.height);
    TestDib dib(c.bits, c.width, c.height, c.bits <= 8 ? kFour : std::vector<QRgb>{});
    auto* bytes = static_cast<uint8_t*>(dib.dib.bits);
    for (size_t i = 0; i < LocalSize(dib.dib.bits); ++i) bytes[i] = static_cast<uint8_t>(c.bits <= 8 ? i % 4 : i * 37);
    QList<QRgb> copiedPalette, adoptedPalette;
    const QImage copied = CreateDibBitmap(dib.dib, copiedPalette);

    SplitDib handles{MoveableCopy(dib.dib.header), MoveableCopy(dib.dib.bits)};
    const SplitDib given = handles;
    QImage adopted = vistelle::AdoptDibBitmap(handles, adoptedPalette);
    EXPECT_EQ(handles.header, nullptr);
    EXPECT_EQ(handles.bits, nullptr);
    EXPECT_EQ(LocalFlags(given.header), LMEM_INVALID_HANDLE);
    ASSERT_FALSE(adopted.isNull());
    EXPECT_EQ(adopted.convertToFormat(QImage::Format_RGB32), copied.convertToFormat(QImage::Format_RGB32));
    EXPECT_EQ(adoptedPalette, copiedPalette);
    const QImage drawn = vistelle::CreatePictureObject(adopted).toImage().convertToFormat(QImage::Format_RGB32);
    EXPECT_EQ(drawn, copied.convertToFormat(QImage::Format_RGB32));

    adopted = QImage();
    EXPECT_EQ(LocalFlags(given.bits), LMEM_INVALID_HANDLE);
  }
}

TEST_F(DisplayConversion, TurningTopDownKeepsThePictureAndLeavesOtherDepthsAlone) {
  struct TurnCase {
    int bits;
    int height;
    bool turned;
  };
  for (const TurnCase c : {TurnCase{24, 5, true}, TurnCase{24, 1001, true}, TurnCase{24, -3, false},
                           TurnCase{8, 3, false}, TurnCase{32, 2, false}}) {
    SCOPED_TRACE(testing::Message() << c.bits << " bits, height " << c.height);
    TestDib dib(c.bits, 7, c.height, c.bits <= 8 ? kFour : std::vector<QRgb>{});
    auto* bytes = static_cast<uint8_t*>(dib.dib.bits);
    for (size_t i = 0; i < LocalSize(dib.dib.bits); ++i) bytes[i] = static_cast<uint8_t>(c.bits <= 8 ? i % 4 : i * 37);
    QList<QRgb> palette;
    const QImage before = CreateDibBitmap(dib.dib, palette);
    const std::vector<uint8_t> bitsBefore(bytes, bytes + LocalSize(dib.dib.bits));
    EXPECT_EQ(vistelle::TurnTopDown(dib.dib), c.turned);
    const auto* header = static_cast<const BITMAPINFOHEADER*>(dib.dib.header);
    EXPECT_EQ(header->biHeight, c.turned ? -c.height : c.height);
    if (!c.turned) EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + LocalSize(dib.dib.bits)), bitsBefore);
    EXPECT_EQ(CreateDibBitmap(dib.dib, palette), before);
  }
}

TEST_F(DisplayConversion, ScreenDepthIsKnownWithAScreen) { EXPECT_GT(vistelle::GetScreenColorBits(), 0); }
