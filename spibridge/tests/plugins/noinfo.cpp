// A picture plug-in without GetPluginInfo, which makes it no valid plug-in at all.
#include "plugin_support.h"

extern "C" {

SPI_EXPORT int32_t WINAPI IsSupported(const char*, void*) { return 1; }
SPI_EXPORT int32_t WINAPI GetPictureInfo(const char*, intptr_t, uint32_t, SpiPictureInfo*) {
  return SPI_UNKNOWN_FORMAT;
}
SPI_EXPORT int32_t WINAPI GetPicture(const char*, intptr_t, uint32_t, HLOCAL*, HLOCAL*, SpiProgressCallback,
                                     intptr_t) {
  return SPI_UNKNOWN_FORMAT;
}

}  // extern "C"
