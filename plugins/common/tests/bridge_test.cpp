// The shipped picture plug-ins as the viewer reaches them: loaded and called through the
// bridge, the head read by the bridge, memory images named by their address in decimal.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "harness.h"
#include "spibridge.h"

namespace {

struct Shipped {
  const char* module;
  const char* picture;
};

class BridgedPlugin {
 public:
  explicit BridgedPlugin(const std::string& file_name)
      : module_(SPILoadLibrary((std::string(VISTELLE_PLUGIN_DIR) + "/" + file_name).c_str())) {}
  ~BridgedPlugin() { SPIFreeLibrary(module_); }
  template <class Fn>
  Fn entry(const char* name) const {
    return reinterpret_cast<Fn>(GetProcAddress(module_, name));
  }
  bool loaded() const { return module_ != nullptr; }

 private:
  HMODULE module_;
};

}  // namespace

TEST(ShippedPluginsThroughTheBridge, DescribeAndDecodeFilesAndMemoryImages) {
  const Shipped shipped[] = {{"png.spi", "png/sixel-snake-palette.png"},
                             {"jpeg.spi", "jpeg/sixel-snake-progressive.jpg"},
                             {"gif.spi", "gif/sixel-seq2gif-animated.gif"},
                             {"tiff.spi", "tiff/afl-not_kitty.tiff"},
                             {"webp.spi", "webp/afl-not_kitty.webp"},
                             {"bmp.spi", "bmp/generated/egret-win-rle8.bmp"},
                             {"qtimage.spi", "../../plugins/qtimage/tests/data/tux-40x41-rgba.tga"},
                             {"avif.spi", "../../plugins/avif/tests/data/chelsea-irot1.avif"},
                             {"heif.spi", "../../plugins/heif/tests/data/chelsea-orientation-6.heic"},
                             {"jxl.spi", "../../plugins/jxl/tests/data/chelsea-animated.jxl"}};
  for (const Shipped& s : shipped) {
    SCOPED_TRACE(s.module);
    BridgedPlugin plugin(s.module);
    ASSERT_TRUE(plugin.loaded());
    const std::string path = spitest::fixture(s.picture);
    EXPECT_EQ(IsSupported(plugin.entry<SpiIsSupportedFn>("IsSupported"), path.c_str(), 0), 1);

    const std::vector<uint8_t> image = spitest::readBytes(path);
    const std::string address = std::to_string(reinterpret_cast<uintptr_t>(image.data()));
    SpiPictureInfo info{};
    ASSERT_EQ(GetPictureInfo(plugin.entry<SpiGetPictureInfoFn>("GetPictureInfo"), address.c_str(),
                             static_cast<intptr_t>(image.size()), SPI_SOURCE_MEMORY, &info),
              SPI_OK);
    HLOCAL header = nullptr, bits = nullptr;
    ASSERT_EQ(GetPicture(plugin.entry<SpiGetPictureFn>("GetPicture"), address.c_str(),
                         static_cast<intptr_t>(image.size()), SPI_SOURCE_MEMORY, &header, &bits, nullptr, 0),
              SPI_OK);
    const auto* dib = static_cast<const BITMAPINFOHEADER*>(LocalLock(header));
    EXPECT_EQ(dib->biWidth, info.width);
    EXPECT_EQ(dib->biHeight, info.height);
    EXPECT_EQ(dib->biBitCount, info.color_depth);
    LocalUnlock(header);
    LocalFree(header);
    LocalFree(bits);
    EXPECT_EQ(GetPreview(plugin.entry<SpiGetPreviewFn>("GetPreview"), path.c_str(), 0, SPI_SOURCE_FILE, &header, &bits,
                         nullptr, 0),
              SPIBRIDGE_NO_ENTRY);
  }
}
