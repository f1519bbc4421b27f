#include "misbehaving.h"

#include <string>

#include "plugin_support.h"

namespace {

int32_t Info(int32_t number, char* buffer, int32_t length) {
  const std::string kind(kMisbehaviour);
  const std::string product = "Vistelle test plug-in: " + kind;
  const std::string pattern = "*." + kind;
  const std::string description = kind + " test files";
  const char* const table[4] = {"00IN", product.c_str(), pattern.c_str(), description.c_str()};
  return testplugin::InfoFromTable(table, number, buffer, length);
}

}  // namespace

extern "C" {

SPI_EXPORT int32_t WINAPI GetPluginInfo(int32_t info_number, char* buffer, int32_t buffer_length) {
  return Info(info_number, buffer, buffer_length);
}

SPI_EXPORT int32_t WINAPI IsSupported(const char*, void*) { return 1; }

SPI_EXPORT int32_t WINAPI GetPictureInfo(const char*, intptr_t, uint32_t, SpiPictureInfo* info) {
  *info = SpiPictureInfo{};
  info->width = 1;
  info->height = 1;
  info->color_depth = 24;
  return SPI_OK;
}

SPI_EXPORT int32_t WINAPI GetPreview(const char*, intptr_t, uint32_t, HLOCAL*, HLOCAL*, SpiProgressCallback,
                                     intptr_t) {
  Misbehave();
}

}  // extern "C"
