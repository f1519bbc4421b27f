// A test plug-in loaded through the bridge, with its entry points, and builders of the tiny
// formats that the well-behaved test plug-ins read.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "spibridge.h"
#include "test_support.h"

namespace spitest {

class LoadedPlugin {
 public:
  explicit LoadedPlugin(const std::string& name) : module_(SPILoadLibrary(TestPlugin(name).c_str())) {}
  ~LoadedPlugin() { SPIFreeLibrary(module_); }
  LoadedPlugin(const LoadedPlugin&) = delete;
  LoadedPlugin& operator=(const LoadedPlugin&) = delete;

  bool loaded() const { return module_ != nullptr; }
  template <class Fn>
  Fn Entry(const char* name) const {
    return reinterpret_cast<Fn>(GetProcAddress(module_, name));
  }
  SpiGetPluginInfoFn plugin_info() const { return Entry<SpiGetPluginInfoFn>("GetPluginInfo"); }
  SpiIsSupportedFn is_supported() const { return Entry<SpiIsSupportedFn>("IsSupported"); }
  SpiGetPictureInfoFn picture_info() const { return Entry<SpiGetPictureInfoFn>("GetPictureInfo"); }
  SpiGetPictureFn picture() const { return Entry<SpiGetPictureFn>("GetPicture"); }
  SpiGetPreviewFn preview() const { return Entry<SpiGetPreviewFn>("GetPreview"); }
  SpiGetArchiveInfoFn archive_info() const { return Entry<SpiGetArchiveInfoFn>("GetArchiveInfo"); }
  SpiGetFileInfoFn file_info() const { return Entry<SpiGetFileInfoFn>("GetFileInfo"); }
  SpiGetFileFn file() const { return Entry<SpiGetFileFn>("GetFile"); }

 private:
  HMODULE module_;
};

inline void PutU16(std::string& out, uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
inline void PutU32(std::string& out, uint32_t v) {
  PutU16(out, v & 0xFFFF);
  PutU16(out, v >> 16);
}

// A VTPX picture: `rgb` holds width * height RGB triplets, top row first.
inline std::string MakePicture(uint32_t width, uint32_t height, const std::string& rgb) {
  std::string out = "VTPX";
  PutU16(out, width);
  PutU16(out, height);
  return out + rgb;
}

// A VTAR archive of (name, data) members, in order.
inline std::string MakeArchive(const std::vector<std::pair<std::string, std::string>>& members) {
  std::string out = "VTAR";
  for (const auto& [name, data] : members) {
    out += "VTEN";
    PutU16(out, static_cast<uint32_t>(name.size()));
    PutU32(out, static_cast<uint32_t>(data.size()));
    out += name + data;
  }
  return out;
}

inline std::string Decimal(const void* address) { return std::to_string(reinterpret_cast<uintptr_t>(address)); }

}  // namespace spitest
