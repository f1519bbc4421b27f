#include <QImage>
#include <QImageReader>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "contract.h"
#include "harness.h"

using spitest::Picture;
using spitest::Plugin;

namespace {

std::string data(const std::string& name) { return std::string(QTIMAGE_DATA) + "/" + name; }

std::vector<std::string> split(const std::string& patterns) {
  std::vector<std::string> out;
  std::stringstream in(patterns);
  for (std::string pattern; std::getline(in, pattern, ';');) out.push_back(pattern);
  return out;
}

// Qt's own decode of the largest picture of the file, as top-down RGBA.
std::vector<uint8_t> referenceRgba(const std::string& path, int& width, int& height) {
  QImageReader reader(QString::fromStdString(path));
  int best = 0;
  qint64 best_area = -1;
  for (int i = 0; i < std::max(reader.imageCount(), 1); ++i) {
    if (i > 0 && !reader.jumpToImage(i)) break;
    const qint64 area = qint64{reader.size().width()} * reader.size().height();
    if (area > best_area) best_area = area, best = i;
  }
  reader.jumpToImage(best);
  const QImage image = reader.read().convertToFormat(QImage::Format_RGBA8888);
  width = image.width();
  height = image.height();
  std::vector<uint8_t> out;
  for (int y = 0; y < height; ++y) out.insert(out.end(), image.constScanLine(y), image.constScanLine(y) + width * 4);
  return out;
}

std::vector<uint8_t> bytesOf(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

std::vector<spitest::Refusal> refusals() {
  return {
      // Within Qt's limits but beyond ours: refused by the size in the header, before any pixel.
      {"P6 of 20000 x 20000", [] { return bytesOf("P6\n20000 20000\n255\n"); }, SPI_NO_MEMORY, SPI_NO_MEMORY},
      {"P6 beyond Qt's limits", [] { return bytesOf("P6\n70000 10\n255\n"); }, spitest::kAnyFailure},
      {"icon with a damaged directory",
       [] {
         std::vector<uint8_t> icon = spitest::readBytes(data("tux-16-32-48.ico"));
         for (size_t i = 6; i < 6 + 3 * 16; i += 5) icon[i] ^= 0xA5;
         return icon;
       },
       spitest::kAnyFailure},
      {"XPM cut short",
       [] {
         const std::vector<uint8_t> xpm = spitest::readBytes(data("chelsea-60x40.xpm"));
         return std::vector<uint8_t>(xpm.begin(), xpm.begin() + 200);
       },
       spitest::kAnyFailure},
  };
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(QtImage, PluginContract,
                         testing::Values(spitest::ContractCase{"qtimage.spi", data("chelsea-60x40.ppm"),
                                                               "png/skimage-chelsea.png", "*.ppm", {0.01, 0.5, 0.95},
                                                               false, refusals()}));

TEST(QtImagePlugin, PixelsMatchQtsOwnReader) {
  struct Case {
    const char* file;
    int bits;
  };
  const Case cases[] = {
      {"chelsea-60x40.ppm", 24}, {"chelsea-60x40.pgm", 8},     {"chelsea-60x40.pbm", 8},  {"chelsea-60x40.xbm", 8},
      {"chelsea-60x40.wbmp", 8}, {"chelsea-60x40.xpm", 8},     {"chelsea-60x40.tga", 24}, {"tux-40x41-rgba.tga", 32},
      {"chelsea-60x40.mng", 24}, {"tux-16-32-48.ico", 32},     {"tux-48.cur", 32},        {"tux-48.icns", 32},
  };
  Plugin plugin("qtimage.spi");
  ASSERT_TRUE(plugin.loaded());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Picture picture;
    ASSERT_EQ(plugin.decode(data(c.file), 0, picture), SPI_OK);
    int width = 0, height = 0;
    const std::vector<uint8_t> expected = referenceRgba(data(c.file), width, height);
    EXPECT_EQ(picture.width(), width);
    EXPECT_EQ(picture.height(), height);
    EXPECT_EQ(picture.header.biBitCount, c.bits);
    EXPECT_TRUE(picture.rgba() == expected);
    SpiPictureInfo info{};
    ASSERT_EQ(plugin.pictureInfo(data(c.file), 0, info), SPI_OK);
    EXPECT_EQ(info.width, width);
    EXPECT_EQ(info.color_depth, c.bits);
  }
  for (const char* netpbm : {"chelsea-60x40.pbm", "chelsea-60x40.pgm", "chelsea-60x40.ppm"}) {
    const std::string named_pnm = spitest::writeTemp("netpbm.pnm", spitest::readBytes(data(netpbm)));
    EXPECT_EQ(plugin.isSupported(named_pnm), 1) << netpbm;
    Picture picture;
    EXPECT_EQ(plugin.decode(named_pnm, 0, picture), SPI_OK) << netpbm;
  }
  Picture icon;
  ASSERT_EQ(plugin.decode(data("tux-16-32-48.ico"), 0, icon), SPI_OK);
  EXPECT_EQ(icon.height(), 48) << "the largest of the icon's pictures";
}

TEST(QtImagePlugin, PatternsAreWhatQtReadsAndNoOtherShippedPluginClaims) {
  Plugin plugin("qtimage.spi");
  ASSERT_TRUE(plugin.loaded());
  const std::vector<std::string> ours = split(plugin.info(2, 1024));
  std::set<std::string> others;
  for (const char* module : {"bmp.spi", "gif.spi", "jpeg.spi", "png.spi", "tiff.spi", "webp.spi"}) {
    Plugin other(module);
    ASSERT_TRUE(other.loaded()) << module;
    for (const std::string& pattern : split(other.info(2, 1024))) others.insert(pattern);
  }
  const bool netpbm = QImageReader::supportedImageFormats().contains("ppm");
  for (const std::string& pattern : ours) {
    EXPECT_EQ(others.count(pattern), 0u) << pattern;
    if (pattern == "*.pnm") continue;
    EXPECT_TRUE(QImageReader::supportedImageFormats().contains(QByteArray::fromStdString(pattern.substr(2)))) << pattern;
  }
  EXPECT_EQ(std::count(ours.begin(), ours.end(), "*.pnm"), netpbm ? 1 : 0) << "Qt's ppm reader reads every .pnm file";
  for (const QByteArray& format : QImageReader::supportedImageFormats()) {
    const std::string pattern = "*." + format.toStdString();
    const bool claimed = std::find(ours.begin(), ours.end(), pattern) != ours.end() || others.count(pattern);
    EXPECT_TRUE(claimed) << pattern << " is read by Qt but no shipped plug-in names it";
  }
}

bool QtImagePluginsMapped() {
  FILE* maps = std::fopen("/proc/self/maps", "r");
  if (!maps) return true;
  char line[4096];
  bool mapped = false;
  while (!mapped && std::fgets(line, sizeof line, maps)) mapped = std::strstr(line, "/imageformats/") != nullptr;
  std::fclose(maps);
  return mapped;
}

TEST(QtImagePlugin, NamingItsPatternsLoadsNoneOfQtsImagePlugins) {
  // In a process of its own: other cases here let Qt load its image plug-ins.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Plugin plugin("qtimage.spi");
        const bool named = plugin.loaded() && !plugin.info(2, 1024).empty();
        std::exit(named && !QtImagePluginsMapped() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(QtImagePlugin, FormatsWithoutSignatureNeedTheirName) {
  Plugin plugin("qtimage.spi");
  ASSERT_TRUE(plugin.loaded());
  for (const char* file : {"chelsea-60x40.ppm", "chelsea-60x40.pbm", "chelsea-60x40.xpm", "chelsea-60x40.xbm",
                           "chelsea-60x40.mng", "tux-16-32-48.ico", "tux-48.cur", "tux-48.icns"}) {
    EXPECT_EQ(plugin.isSupported(spitest::writeTemp("renamed.bin", spitest::readBytes(data(file)))), 1) << file;
  }
  for (const char* file : {"chelsea-60x40.tga", "chelsea-60x40.wbmp"}) {
    const std::vector<uint8_t> bytes = spitest::readBytes(data(file));
    EXPECT_EQ(plugin.isSupported(data(file)), 1) << file;
    EXPECT_EQ(plugin.isSupported(data(file), false), 1) << file;
    EXPECT_EQ(plugin.isSupported(spitest::writeTemp("renamed.bin", bytes)), 0) << file;
    Picture picture;
    EXPECT_EQ(plugin.decode(bytes, picture), SPI_OK) << "a memory image has no name to go by: " << file;
  }
}

