#include "harness.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace spitest {

std::string fixture(const std::string& relative) {
  if (!relative.empty() && relative.front() == '/') return relative;  // a plug-in's own test data
  return std::string(VISTELLE_FIXTURES) + "/" + relative;
}

std::vector<uint8_t> seenUpright(const std::vector<uint8_t>& rgba, int& width, int& height, int orientation) {
  const int w = width, h = height;
  const bool swapped = orientation >= 5;
  width = swapped ? h : w;
  height = swapped ? w : h;
  std::vector<uint8_t> out(rgba.size());
  for (int v = 0; v < height; ++v) {
    for (int u = 0; u < width; ++u) {
      // Where the upright pixel (u, v) was stored.
      int x = u, y = v;
      switch (orientation) {
        case 2: x = w - 1 - u; break;
        case 3: x = w - 1 - u, y = h - 1 - v; break;
        case 4: y = h - 1 - v; break;
        case 5: x = v, y = u; break;
        case 6: x = v, y = h - 1 - u; break;
        case 7: x = w - 1 - v, y = h - 1 - u; break;
        case 8: x = w - 1 - v, y = u; break;
        default: break;
      }
      std::copy_n(rgba.begin() + (static_cast<long>(y) * w + x) * 4, 4, out.begin() + (static_cast<long>(v) * width + u) * 4);
    }
  }
  return out;
}

std::vector<uint8_t> readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

namespace {

// Removes the files the tests made when the test program ends.
struct TempFiles {
  std::vector<std::string> paths;
  ~TempFiles() {
    for (const std::string& path : paths) std::remove(path.c_str());
  }
};

}  // namespace

std::string tempPath(const std::string& name) {
  static TempFiles files;
  const std::string path = testing::TempDir() + "vistelle-" + std::to_string(getpid()) + "-" +
                           std::to_string(files.paths.size()) + "-" + name;
  files.paths.push_back(path);
  return path;
}

std::string writeTemp(const std::string& name, const std::vector<uint8_t>& bytes) {
  const std::string path = tempPath(name);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return path;
}

Refusal damagedFixture(const std::string& relative, int32_t picture, int32_t info) {
  return {relative, [relative] { return readBytes(fixture(relative)); }, picture, info};
}

std::string withHeader(const std::string& path) {
  std::vector<uint8_t> bytes(128);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 37 + 11);
  const std::vector<uint8_t> body = readBytes(path);
  bytes.insert(bytes.end(), body.begin(), body.end());
  return writeTemp("headed-" + path.substr(path.find_last_of('/') + 1), bytes);
}

std::vector<uint8_t> Picture::rgba() const {
  const int bytes_per_pixel = header.biBitCount / 8;
  std::vector<uint8_t> out;
  out.reserve(static_cast<size_t>(width()) * static_cast<size_t>(height()) * 4);
  for (int32_t y = 0; y < height(); ++y) {
    const uint8_t* row = bits.data() + stride() * static_cast<size_t>(height() - 1 - y);
    for (int32_t x = 0; x < width(); ++x) {
      const uint8_t* pixel = row + static_cast<size_t>(x) * static_cast<size_t>(bytes_per_pixel);
      if (bytes_per_pixel == 1) {
        const RGBQUAD colour = pixel[0] < colours.size() ? colours[pixel[0]] : RGBQUAD{0, 0, 0, 0};
        out.insert(out.end(), {colour.rgbRed, colour.rgbGreen, colour.rgbBlue, 255});
      } else {
        out.insert(out.end(), {pixel[2], pixel[1], pixel[0], bytes_per_pixel == 4 ? pixel[3] : uint8_t{255}});
      }
    }
  }
  return out;
}

std::vector<uint8_t> Picture::rgb() const {
  const std::vector<uint8_t> four = rgba();
  std::vector<uint8_t> out;
  out.reserve(four.size() / 4 * 3);
  for (size_t i = 0; i < four.size(); i += 4) out.insert(out.end(), {four[i], four[i + 1], four[i + 2]});
  return out;
}

int32_t WINAPI recordProgress(int32_t done, int32_t total, intptr_t user_value) {
  auto* log = reinterpret_cast<ProgressLog*>(user_value);
  log->calls.emplace_back(done, total);
  log->userSeen = user_value;
  return log->stopAt >= 0 && static_cast<int>(log->calls.size()) > log->stopAt ? 1 : 0;
}

Plugin::Plugin(const std::string& file_name) {
  const std::string path = std::string(VISTELLE_PLUGIN_DIR) + "/" + file_name;
  module_ = LoadLibrary(path.c_str());
  EXPECT_NE(module_, nullptr) << path;
  if (!module_) return;
  pluginInfo_ = reinterpret_cast<SpiGetPluginInfoFn>(GetProcAddress(module_, "GetPluginInfo"));
  isSupported_ = reinterpret_cast<SpiIsSupportedFn>(GetProcAddress(module_, "IsSupported"));
  pictureInfo_ = reinterpret_cast<SpiGetPictureInfoFn>(GetProcAddress(module_, "GetPictureInfo"));
  picture_ = reinterpret_cast<SpiGetPictureFn>(GetProcAddress(module_, "GetPicture"));
  preview_ = reinterpret_cast<SpiGetPreviewFn>(GetProcAddress(module_, "GetPreview"));
  EXPECT_TRUE(pluginInfo_ && isSupported_ && pictureInfo_ && picture_) << path;
}

Plugin::~Plugin() {
  if (module_) FreeLibrary(module_);
}

bool Plugin::callable(bool present) const {
  EXPECT_TRUE(present) << "the plug-in module did not load, or lacks this entry point";
  return present;
}

std::string Plugin::info(int32_t number, int32_t buffer_length) const {
  if (!callable(pluginInfo_ != nullptr)) return {};
  std::string buffer(static_cast<size_t>(buffer_length) + 1, '\x7F');
  const int32_t written = pluginInfo_(number, buffer.data(), buffer_length);
  EXPECT_GE(written, 0);
  EXPECT_LT(written, buffer_length == 0 ? 1 : buffer_length);
  if (written > 0) {
    EXPECT_EQ(buffer[static_cast<size_t>(written)], '\0');
  }
  EXPECT_EQ(buffer[static_cast<size_t>(buffer_length)], '\x7F') << "wrote past the buffer";
  return buffer.substr(0, static_cast<size_t>(written < 0 ? 0 : written));
}

int32_t Plugin::isSupported(const std::string& path, bool pass_head) const {
  if (!callable(isSupported_ != nullptr)) return 0;
  if (!pass_head) return isSupported_(path.c_str(), nullptr);
  std::vector<uint8_t> head = readBytes(path);
  head.resize(2048, 0);
  return isSupported_(path.c_str(), head.data());
}

int32_t Plugin::pictureInfo(const std::string& path, intptr_t offset, SpiPictureInfo& info) const {
  if (!callable(pictureInfo_ != nullptr)) return SPI_INTERNAL_ERROR;
  return pictureInfo_(path.c_str(), offset, SPI_SOURCE_FILE, &info);
}

int32_t Plugin::pictureInfo(const std::vector<uint8_t>& image, SpiPictureInfo& info) const {
  if (!callable(pictureInfo_ != nullptr)) return SPI_INTERNAL_ERROR;
  return pictureInfo_(reinterpret_cast<const char*>(image.data()), static_cast<intptr_t>(image.size()),
                      SPI_SOURCE_MEMORY, &info);
}

int32_t Plugin::getPicture(const char* buf, intptr_t len, uint32_t flag, HLOCAL& info, HLOCAL& bits,
                           ProgressLog* log) const {
  if (!callable(picture_ != nullptr)) {
    info = bits = nullptr;
    return SPI_INTERNAL_ERROR;
  }
  info = bits = reinterpret_cast<HLOCAL>(uintptr_t{1});
  return picture_(buf, len, flag, &info, &bits, log ? recordProgress : nullptr, reinterpret_cast<intptr_t>(log));
}

namespace {

int32_t collect(int32_t result, HLOCAL info, HLOCAL bits, Picture& out) {
  if (result != SPI_OK) {
    EXPECT_EQ(info, nullptr) << "a failed call hands back no header";
    EXPECT_EQ(bits, nullptr) << "a failed call hands back no pixels";
    return result;
  }
  const auto* header = static_cast<const BITMAPINFOHEADER*>(LocalLock(info));
  EXPECT_NE(header, nullptr);
  if (!header) return SPI_INTERNAL_ERROR;
  out.header = *header;
  const auto* table = reinterpret_cast<const RGBQUAD*>(header + 1);
  EXPECT_GE(LocalSize(info), sizeof(BITMAPINFOHEADER) + header->biClrUsed * sizeof(RGBQUAD));
  out.colours.assign(table, table + header->biClrUsed);
  out.localSize = LocalSize(bits);
  const auto* pixels = static_cast<const uint8_t*>(LocalLock(bits));
  EXPECT_GE(out.localSize, out.stride() * static_cast<size_t>(out.height()));
  out.bits.assign(pixels, pixels + out.localSize);
  LocalUnlock(info);
  LocalUnlock(bits);
  EXPECT_EQ(LocalFree(info), nullptr);
  EXPECT_EQ(LocalFree(bits), nullptr);
  return result;
}

}  // namespace

int32_t Plugin::decode(const std::string& path, intptr_t offset, Picture& out, ProgressLog* log) const {
  HLOCAL info = nullptr, bits = nullptr;
  const int32_t result = getPicture(path.c_str(), offset, SPI_SOURCE_FILE, info, bits, log);
  return collect(result, info, bits, out);
}

int32_t Plugin::preview(const std::string& path, Picture& out) const {
  EXPECT_NE(preview_, nullptr);
  if (!preview_) return SPI_INTERNAL_ERROR;
  HLOCAL info = nullptr, bits = nullptr;
  const int32_t result = preview_(path.c_str(), 0, SPI_SOURCE_FILE, &info, &bits, nullptr, 0);
  return collect(result, info, bits, out);
}

int32_t Plugin::decode(const std::vector<uint8_t>& image, Picture& out, ProgressLog* log) const {
  HLOCAL info = nullptr, bits = nullptr;
  const int32_t result = getPicture(reinterpret_cast<const char*>(image.data()),
                                    static_cast<intptr_t>(image.size()), SPI_SOURCE_MEMORY, info, bits, log);
  return collect(result, info, bits, out);
}

}  // namespace spitest
